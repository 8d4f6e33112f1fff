#ifndef ORVANE_TESTING_PLUGIN_BUSESLAYOUTS_H
#define ORVANE_TESTING_PLUGIN_BUSESLAYOUTS_H

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvane {
namespace testing {

// A layout of one main input bus and one main output bus, as hosts offer them to a plug-in.
inline juce::AudioProcessor::BusesLayout LayoutOf(const juce::AudioChannelSet& in,
                                                  const juce::AudioChannelSet& out) {
  juce::AudioProcessor::BusesLayout layout;
  layout.inputBuses.add(in);
  layout.outputBuses.add(out);
  return layout;
}

}  // namespace testing
}  // namespace orvane

#endif  // ORVANE_TESTING_PLUGIN_BUSESLAYOUTS_H
