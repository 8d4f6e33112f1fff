#ifndef AUDIONET_COMMON_CHUNKSIZELIMITERFILTER_H
#define AUDIONET_COMMON_CHUNKSIZELIMITERFILTER_H

#include <cstdint>

#include "audionet/common/IAudioFilter.h"

namespace audionet {

// Cuts chunks into pieces of whole frames that carry fewer than, or at most, maxBytesPerChunk
// data bytes: a chunk below the limit passes as it is; a larger one (or one of exactly the limit)
// becomes copies of the largest whole number of frames within the limit, the last piece holding
// the rest. Every piece keeps the input's format and burst counter.
class ChunkSizeLimiterFilter : public IAudioFilter {
 public:
  explicit ChunkSizeLimiterFilter(uint32_t maxBytesPerChunk) : maxBytesPerChunk_(maxBytesPerChunk) {}

  uint32_t GetMaxBytesPerChunk() const { return maxBytesPerChunk_; }

  // "Bad Argument" (error line) when a chunk must be cut but the limit holds no whole frame;
  // "Out of Memory" on exhaustion, with the pieces appended before it left in outputChunks.
  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;

 private:
  uint32_t maxBytesPerChunk_;
};

}  // namespace audionet

#endif
