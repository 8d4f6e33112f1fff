#ifndef AUDIONET_COMMON_SAMPLEFORMATCONVERTERFILTER_H
#define AUDIONET_COMMON_SAMPLEFORMATCONVERTERFILTER_H

#include <cstdint>

#include "audionet/common/IAudioFilter.h"

namespace audionet {

// Converts every chunk to one target sample type ('BYTE', 'SHRT', 'LONG', 'LLNG', 'FLOT' or
// 'DBLE') by the value rules of SampleConversion.h. A chunk that already has the target type is
// passed on as the very same reference: no chunk, no buffer, no byte copied (the plug-in's whole
// audio path relies on that). Stateless apart from the target.
class SampleFormatConverterFilter : public IAudioFilter {
 public:
  explicit SampleFormatConverterFilter(uint32_t targetSampleType) : targetSampleType_(targetSampleType) {}

  uint32_t GetTargetSampleType() const { return targetSampleType_; }

  // Forwards to FilterAudioAux.
  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;

  // Same type: the input itself. A target that is no sample type: "Bad Object"; a source that is
  // none: "Bad Data"; data shorter than the frames: "Bad Data" (each with an error line). Else a
  // converted pooled chunk. Nothing is appended on failure.
  kit::Status FilterAudioAux(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                             kit::Queue<ConstAudioChunkRef>& outputChunks);

 private:
  uint32_t targetSampleType_;
};

// Appends a copy of inputChunk converted to targetSampleType; both types must be sample types
// and differ. "Bad Data" for data shorter than the frames, "Out of Memory" when no chunk, buffer
// or queue slot can be had.
kit::Status ConvertSampleFormat(const AudioChunk& inputChunk, kit::Queue<ConstAudioChunkRef>& outputChunks,
                                uint32_t targetSampleType);

}  // namespace audionet

#endif
