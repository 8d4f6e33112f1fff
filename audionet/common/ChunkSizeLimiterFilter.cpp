#include "audionet/common/ChunkSizeLimiterFilter.h"

#include <algorithm>
#include <cstring>

#include "audionet/common/AudioFilterSupport.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

const char* const kFunctionName = "audionet::ChunkSizeLimiterFilter::FilterAudio";

}  // namespace

kit::Status ChunkSizeLimiterFilter::FilterAudio(const kit::String& /*streamName*/,
                                                const ConstAudioChunkRef& inputChunk,
                                                kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const AudioChunk& input = *inputChunk;
  const uint32_t bytesPerFrame = input.GetFormat().GetBytesPerFrame();
  // 64-bit: a peer's frame count must not wrap into a small total that passes the limit.
  const uint64_t totalBytes = input.GetNumFrameBytes();
  if (totalBytes < maxBytesPerChunk_) return outputChunks.AddTail(inputChunk);

  // A piece must hold at least one whole frame, or the cutting below would never move on.
  if (bytesPerFrame == 0 || maxBytesPerChunk_ < bytesPerFrame) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "ChunkSizeLimiterFilter::FilterAudio():  A limit of %u bytes can't hold a whole frame of %u bytes!\n",
                    maxBytesPerChunk_, bytesPerFrame);
    return kit::BadArgument;
  }
  const kit::Status dataStatus = CheckChunkHoldsItsFrames(input, kFunctionName);
  if (dataStatus.IsError()) return dataStatus;

  const uint32_t pieceSize = maxBytesPerChunk_ - (maxBytesPerChunk_ % bytesPerFrame);
  const uint32_t numBytes = static_cast<uint32_t>(totalBytes);  // within the data, so below 4 GiB
  const uint8_t* bytes = input.GetDataBytes();
  for (uint32_t offset = 0; offset < numBytes;) {
    const uint32_t length = std::min(pieceSize, numBytes - offset);
    AudioChunkRef piece = CopyChunkWithNewData(input, length);
    if (!piece) return kit::OutOfMemory;
    piece->SetNumAudioFrames(length / bytesPerFrame);
    std::memcpy(GetWritableDataBytes(*piece), bytes + offset, length);
    const kit::Status status = outputChunks.AddTail(ConstAudioChunkRef(piece));
    if (status.IsError()) return status;
    offset += length;
  }
  return kit::StatusOK;
}

}  // namespace audionet
