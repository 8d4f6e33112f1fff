/*
 * Implements the chunk's byte form and the factory functions around one process-wide ObjectPool.
 * The factories differ only in the data: a new pooled buffer sized from a byte count or from
 * frames times bytes per frame, a buffer the caller shares, or a copy of another chunk's bytes
 * padded with zeros. Requested sizes are checked against the uint32 byte count before a chunk is
 * taken from the pool, and each failure returns an empty reference carrying a status.
 */
#include "audionet/common/AudioChunk.h"

#include <algorithm>
#include <cstring>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

// An unfilled pooled buffer of numBytes bytes: the callers write every byte, so the pool's zero
// fill would be a wasted pass over the audio.
kit::ByteBufferRef GetUnfilledBuffer(uint32_t numBytes, const char* sourceFile, int sourceLine) {
  // Asking for 0 bytes leaves the pool nothing to fill; SetNumBytes then grows the buffer, passing
  // false so the new bytes are left as they are.
  kit::ByteBufferRef buffer = kit::GetPooledByteBuffer(0, nullptr, sourceFile, sourceLine);
  if (!buffer) return buffer;
  const kit::Status status = buffer->SetNumBytes(numBytes, false);
  if (status.IsError()) return kit::ByteBufferRef(status);
  return buffer;
}

// A chunk counts in bytes with uint32; a larger request cannot be met.
bool FitsInBuffer(uint64_t numBytes) { return numBytes <= UINT32_MAX; }

}  // namespace

kit::String AudioChunk::ToString() const {
  return kit::String("AudioChunk: %1 NumAudioFrames=%2 BurstCounter=%3 NumBytes=%4")
      .Arg(format_.ToString())
      .Arg(numAudioFrames_)
      .Arg(static_cast<uint32_t>(burstCounter_))
      .Arg(GetNumDataBytes());
}

void AudioChunk::ResetForPool() {
  format_ = AudioNetFormat();
  numAudioFrames_ = 0;
  burstCounter_ = 0;
  data_.Reset();
}

void AudioChunk::Flatten(kit::ByteWriter& writer) const {
  format_.Flatten(writer);
  writer.WriteUint32(numAudioFrames_);
  writer.WriteUint8(burstCounter_);
  // Without data nothing follows the header, and Unflatten reads that back as a chunk without
  // data.
  if (data_) writer.WriteBytes(data_->GetBuffer(), data_->GetNumBytes());
}

kit::Status AudioChunk::Unflatten(kit::ByteReader& reader) {
  // Cleared first so that an early return leaves 0 frames, burst 0 and no data instead of the
  // previous values.
  data_.Reset();
  numAudioFrames_ = 0;
  burstCounter_ = 0;
  const kit::Status formatStatus = format_.Unflatten(reader);
  if (formatStatus.IsError()) return formatStatus;
  numAudioFrames_ = reader.ReadUint32();
  // Read only while the reader is still good, so a short frame count leaves the burst at 0.
  burstCounter_ = reader.IsOK() ? reader.ReadUint8() : 0;
  if (!reader.IsOK()) return reader.GetStatus();

  // Every remaining byte is taken as data, so nothing may follow a chunk in the same reader.
  const uint32_t numDataBytes = reader.GetNumBytesAvailable();
  if (numDataBytes == 0) return kit::StatusOK;
  kit::ByteBufferRef data = kit::GetPooledByteBuffer(numDataBytes, reader.PeekPointer());
  if (!data) return kit::OutOfMemory;
  // Skipped only after the buffer was obtained, so an out-of-memory return leaves the data bytes
  // unread.
  const kit::Status skipStatus = reader.SkipBytes(numDataBytes);
  if (skipStatus.IsError()) return skipStatus;
  data_ = data;
  return kit::StatusOK;
}

kit::ObjectPool<AudioChunk>& GetAudioChunkPool() {
  static kit::ObjectPool<AudioChunk> pool;
  return pool;
}

AudioChunkRef GetAudioChunkFromPool(const char* sourceFile, int sourceLine) {
  return GetAudioChunkPool().ObtainRef(sourceFile, sourceLine);
}

AudioChunkRef GetAudioChunkFromPool(const AudioNetFormat& format, uint32_t numFrames,
                                    int64_t numBytes, const char* sourceFile, int sourceLine) {
  // The frame product is widened to 64 bits before FitsInBuffer checks it; for example, 480 frames
  // at 8 bytes per frame with numBytes -1 asks for 3840 bytes.
  const uint64_t wanted = numBytes >= 0
                              ? static_cast<uint64_t>(numBytes)
                              : static_cast<uint64_t>(numFrames) * format.GetBytesPerFrame();
  if (!FitsInBuffer(wanted)) {
    kit::WarnOutOfMemory(sourceFile, sourceLine, static_cast<size_t>(wanted));
    return AudioChunkRef(kit::OutOfMemory);
  }
  AudioChunkRef chunk = GetAudioChunkFromPool(sourceFile, sourceLine);
  if (!chunk) return chunk;
  kit::ByteBufferRef data = kit::GetPooledByteBuffer(static_cast<uint32_t>(wanted), nullptr,
                                                     sourceFile, sourceLine);
  // The chunk already taken goes back to the pool when this reference drops.
  if (!data) return AudioChunkRef(kit::OutOfMemory);
  chunk->SetFormat(format);
  chunk->SetNumAudioFrames(numFrames);
  chunk->SetData(data);
  return chunk;
}

AudioChunkRef GetAudioChunkFromPool(const AudioNetFormat& format, uint32_t numFrames,
                                    const kit::ByteBufferRef& data, const char* sourceFile,
                                    int sourceLine) {
  AudioChunkRef chunk = GetAudioChunkFromPool(sourceFile, sourceLine);
  if (!chunk) return chunk;
  chunk->SetFormat(format);
  chunk->SetNumAudioFrames(numFrames);
  chunk->SetData(data);
  return chunk;
}

AudioChunkRef GetAudioChunkFromPool(const AudioChunk& source, int64_t numBytes,
                                    const char* sourceFile, int sourceLine) {
  const uint32_t sourceBytes = source.GetNumDataBytes();
  // With 256 source bytes, numBytes 0 shares the source's data, -1 copies all 256, 100 copies the
  // first 100, and 300 copies 256 and zeroes the last 44; -1 with a source holding no bytes shares
  // too.
  const bool shareData = numBytes == 0 || (numBytes < 0 && sourceBytes == 0);
  const uint64_t wanted = numBytes >= 0 ? static_cast<uint64_t>(numBytes) : sourceBytes;
  if (!FitsInBuffer(wanted)) {
    kit::WarnOutOfMemory(sourceFile, sourceLine, static_cast<size_t>(wanted));
    return AudioChunkRef(kit::OutOfMemory);
  }
  AudioChunkRef chunk = GetAudioChunkFromPool(sourceFile, sourceLine);
  if (!chunk) return chunk;
  chunk->SetFormat(source.GetFormat());
  chunk->SetNumAudioFrames(source.GetNumAudioFrames());
  chunk->SetBurstCounter(source.GetBurstCounter());
  if (shareData) {
    chunk->SetData(source.GetData());
    return chunk;
  }
  const uint32_t numNewBytes = static_cast<uint32_t>(wanted);
  kit::ByteBufferRef data = GetUnfilledBuffer(numNewBytes, sourceFile, sourceLine);
  if (!data) return AudioChunkRef(kit::OutOfMemory);
  const uint32_t numCopied = std::min(sourceBytes, numNewBytes);
  uint8_t* bytes = data->GetBuffer();
  if (numCopied > 0) std::memcpy(bytes, source.GetDataBytes(), numCopied);
  if (numNewBytes > numCopied) std::memset(bytes + numCopied, 0, numNewBytes - numCopied);
  chunk->SetData(data);
  return chunk;
}

}  // namespace audionet
