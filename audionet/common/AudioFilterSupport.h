#ifndef AUDIONET_COMMON_AUDIOFILTERSUPPORT_H
#define AUDIONET_COMMON_AUDIOFILTERSUPPORT_H

#include <cstdint>

#include "audionet/common/AudioChunk.h"
#include "kit/support/Status.h"

namespace audionet {

// "Bad Data" with an error line under functionName when the chunk's data is shorter than its
// frames need (a malformed chunk, usually from a peer); success otherwise. Every filter asks
// this before it reads a sample.
kit::Status CheckChunkHoldsItsFrames(const AudioChunk& chunk, const char* functionName);

// True when numBytes fits a chunk's uint32 byte count; otherwise logs the out-of-memory line
// with the caller's location (no buffer that large can be had).
bool FitsInChunk(uint64_t numBytes, const char* sourceFile = __builtin_FILE(),
                 int sourceLine = __builtin_LINE());

// The filters' copy of a chunk: a new pooled chunk with the input's format, frame count and burst
// counter and a new buffer of numBytes bytes whose first min(numBytes, input bytes) bytes are the
// input's. Unlike the plain pool copy, 0 bytes gives no data rather than the input's buffer, so
// a filter never hands on bytes it did not mean to. Empty ("Out of Memory") on failure.
AudioChunkRef CopyChunkWithNewData(const AudioChunk& input, uint32_t numBytes,
                                   const char* sourceFile = __builtin_FILE(),
                                   int sourceLine = __builtin_LINE());

// The bytes of a chunk the filter has just made (null without data).
inline uint8_t* GetWritableDataBytes(AudioChunk& chunk) {
  return chunk.GetData() ? chunk.GetData()->GetBuffer() : nullptr;
}

}  // namespace audionet

#endif
