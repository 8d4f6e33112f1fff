#ifndef PLUGIN_UI_WEBPAGES_H
#define PLUGIN_UI_WEBPAGES_H

#include <functional>

#include <juce_core/juce_core.h>

// The maker's web pages that the editor opens in the user's browser, and the one way they are
// opened. Every page is a path under one base address. Opening goes through a replaceable
// opener (by default the system's browser), so tests see the address and no browser starts.
// Message thread only.
namespace WebPages {

// The maker's web site; every page below is a path on it.
inline constexpr const char* kMakerBaseAddress = "https://www.quenlow.com";
inline constexpr const char* kSupportPath = "/support/";
inline constexpr const char* kDataReportingPath = "/data-reporting/";

juce::URL supportPage();
juce::URL dataReportingPage();

// Opens the page; true when the opener reports success.
using Opener = std::function<bool(const juce::URL&)>;
bool open(const juce::URL& page);

// Replaces the opener while it lives, then restores the one before it.
class ScopedOpener {
 public:
  explicit ScopedOpener(Opener opener);
  ~ScopedOpener();
  ScopedOpener(const ScopedOpener&) = delete;
  ScopedOpener& operator=(const ScopedOpener&) = delete;

 private:
  Opener previous_;
};

}  // namespace WebPages

#endif
