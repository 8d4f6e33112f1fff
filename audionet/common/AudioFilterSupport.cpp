/*
 * Helpers the filters share. One checks that a chunk's data covers its frames and logs an error
 * line when it does not. One tests whether a 64-bit byte count fits a chunk's 32-bit count and
 * warns of memory when it does not. One makes a pooled copy that holds no data when the requested
 * size is 0.
 */
#include "audionet/common/AudioFilterSupport.h"

#include <cstring>

#include "kit/support/Log.h"

namespace audionet {

kit::Status CheckChunkHoldsItsFrames(const AudioChunk& chunk, const char* functionName) {
  if (chunk.HasDataForAllFrames()) return kit::StatusOK;
  // The line reads like the filters' own lines, which name the class without the namespace.
  const char* const kNamespacePrefix = "audionet::";
  const size_t prefixLength = std::strlen(kNamespacePrefix);
  // A qualified name such as "audionet::ChunkSizeLimiterFilter::FilterAudio" shows as
  // "ChunkSizeLimiterFilter::FilterAudio" in the text, while the full name still goes to the log
  // call as the function argument.
  const char* shortName = std::strncmp(functionName, kNamespacePrefix, prefixLength) == 0
                              ? functionName + prefixLength
                              : functionName;
  kit::LogMessage(kit::LogLevel::Error, functionName, __LINE__,
                  "%s():  Chunk data of %u bytes is too short for %u frames of %u bytes!\n",
                  shortName, chunk.GetNumDataBytes(), chunk.GetNumAudioFrames(),
                  static_cast<unsigned>(chunk.GetFormat().GetBytesPerFrame()));
  return kit::BadData;
}

bool FitsInChunk(uint64_t numBytes, const char* sourceFile, int sourceLine) {
  // UINT32_MAX itself still fits; 4294967296 is the first count refused.
  if (numBytes <= UINT32_MAX) return true;
  kit::WarnOutOfMemory(sourceFile, sourceLine, static_cast<size_t>(numBytes));
  return false;
}

AudioChunkRef CopyChunkWithNewData(const AudioChunk& input, uint32_t numBytes,
                                   const char* sourceFile, int sourceLine) {
  AudioChunkRef copy = GetAudioChunkFromPool(input, numBytes, sourceFile, sourceLine);
  // Only a copy that succeeded is changed; an empty reference from the pool goes straight back to
  // the caller as the failure.
  if (copy && numBytes == 0) copy->SetData(kit::ByteBufferRef());
  return copy;
}

}  // namespace audionet
