#ifndef AUDIONET_COMMON_CHANNELCOUNTCONVERTERFILTER_H
#define AUDIONET_COMMON_CHANNELCOUNTCONVERTERFILTER_H

#include <cstdint>

#include "audionet/common/IAudioFilter.h"

namespace audionet {

// Changes the channel count: output channel i carries input channel (i modulo the input's
// channel count), so mono becomes duplicated stereo, stereo to mono keeps the first channel and
// 2 to 5 channels gives L R L R L. A chunk that already has the target count is passed on as it is.
class ChannelCountConverterFilter : public IAudioFilter {
 public:
  // The refusal of input without whole samples to repeat (no channels, or a sample type without
  // a fixed size).
  static constexpr kit::Status kUnstructuredInput{
      "ChannelCountConverterFilter can't handle unstructured audio as input!"};

  // targetNumChannels 0 is taken as 1.
  explicit ChannelCountConverterFilter(uint8_t targetNumChannels)
      : targetNumChannels_(targetNumChannels == 0 ? 1u : targetNumChannels) {}

  uint32_t GetTargetNumChannels() const { return targetNumChannels_; }

  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;

 private:
  uint32_t targetNumChannels_;  // 1..255
};

}  // namespace audionet

#endif
