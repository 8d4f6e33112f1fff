#ifndef AUDIONET_COMMON_SIMULATEDAUDIODATACOMPRESSIONFILTER_H
#define AUDIONET_COMMON_SIMULATEDAUDIODATACOMPRESSIONFILTER_H

#include <cstdint>

#include "audionet/common/IAudioFilter.h"

namespace audionet {

// Stands in for a real codec when testing unstructured streams: makes a 'FLOT' chunk of F frames
// and C channels smaller by storing its last k frames (k random, 0 <= k < F) as 16-bit samples.
// The output has sample type 'RAWT' (0 bytes per frame), the input's frame count, channel count,
// rate and burst counter, and these data bytes in machine order:
//   (F - k) x C float samples | k x C int16 samples | k as uint16
// SimulatedAudioDataDecompressionFilter reverses it.
class SimulatedAudioDataCompressionFilter : public IAudioFilter {
 public:
  // k is stored in 16 bits, so it is drawn below min(F, kMaxShrunkenFrames + 1).
  static constexpr uint32_t kMaxShrunkenFrames = 0xFFFF;

  SimulatedAudioDataCompressionFilter() = default;

  // "Type Mismatch" for a sample type other than 'FLOT'; "Bad Argument" for a chunk without
  // frames; "Bad Data" for data that is not exactly F x C floats. Each with an error line.
  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;
};

}  // namespace audionet

#endif
