/*
 * Builds page addresses from the base address and opens them through one stored opener, which
 * ScopedOpener swaps out and later restores.
 */
#include "plugin/ui/WebPages.h"

#include <utility>

namespace WebPages {
namespace {

Opener& currentOpener() {
  static Opener opener = [](const juce::URL& page) { return page.launchInDefaultBrowser(); };
  return opener;
}

juce::URL page(const char* path) { return juce::URL(juce::String(kMakerBaseAddress) + path); }

}  // namespace

juce::URL supportPage() { return page(kSupportPath); }

juce::URL dataReportingPage() { return page(kDataReportingPath); }

bool open(const juce::URL& page) {
  // A copy runs, so replacing the opener during the call leaves the running one intact.
  const Opener opener = currentOpener();
  return opener ? opener(page) : false;
}

ScopedOpener::ScopedOpener(Opener opener) : previous_(std::move(currentOpener())) {
  currentOpener() = std::move(opener);
}

ScopedOpener::~ScopedOpener() { currentOpener() = std::move(previous_); }

}  // namespace WebPages
