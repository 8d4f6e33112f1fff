#ifndef AUDIONET_COMMON_SIMULATEDAUDIODATADECOMPRESSIONFILTER_H
#define AUDIONET_COMMON_SIMULATEDAUDIODATADECOMPRESSIONFILTER_H

#include "audionet/common/IAudioFilter.h"

namespace audionet {

// Reverses SimulatedAudioDataCompressionFilter: a 'RAWT' chunk of F frames and C channels whose
// data is (F - k) x C floats, k x C int16 samples and k (uint16) becomes a 'FLOT' chunk of
// F x C floats; the first F - k frames come back bit-exact, the last k with 16-bit precision.
class SimulatedAudioDataDecompressionFilter : public IAudioFilter {
 public:
  SimulatedAudioDataDecompressionFilter() = default;

  // "Type Mismatch" for a sample type other than 'RAWT'; "Bad Data" for fewer than 2 data bytes,
  // a k above F, or a data size that does not match F, C and k. Each with an error line.
  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;
};

}  // namespace audionet

#endif
