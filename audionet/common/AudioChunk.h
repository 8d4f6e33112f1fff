#ifndef AUDIONET_COMMON_AUDIOCHUNK_H
#define AUDIONET_COMMON_AUDIOCHUNK_H

#include <cstdint>

#include "audionet/common/AudioNetFormat.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Flattenable.h"
#include "kit/support/ObjectPool.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace audionet {

// The Message item type of a chunk carried by reference: 'achk'.
inline constexpr uint32_t TYPE_AUDIO_CHUNK = 0x6163686B;

// One block of audio frames, always from the chunk pool (GetAudioChunkFromPool); it returns there,
// reset, when its last reference goes. For a structured format the data holds the frames one
// after another, the samples of a frame in channel order, each in the machine's (little-endian)
// byte order. For an unstructured format (0 bytes per frame) the data is opaque and the frame
// count says how many frames it stands for.
//
// A chunk comes from a peer when it was unflattened, so nothing guarantees that its data covers
// its frames: code that reads samples asks HasDataForAllFrames() first. A chunk is not changed
// once it has been handed to another thread.
//
// Byte form: the format (9 bytes), numAudioFrames (uint32), burstCounter (uint8), then the data.
class AudioChunk : public kit::FlatCountable {
 public:
  static constexpr uint32_t kHeaderSize = AudioNetFormat::kFlattenedSize + 4 + 1;

  AudioChunk() = default;
  AudioChunk(const AudioChunk&) = delete;
  AudioChunk& operator=(const AudioChunk&) = delete;

  const AudioNetFormat& GetFormat() const { return format_; }
  void SetFormat(const AudioNetFormat& format) { format_ = format; }
  uint32_t GetNumAudioFrames() const { return numAudioFrames_; }
  void SetNumAudioFrames(uint32_t numAudioFrames) { numAudioFrames_ = numAudioFrames; }
  // The pickup cycle that cut the chunk; wraps from 255 to 0.
  uint8_t GetBurstCounter() const { return burstCounter_; }
  void SetBurstCounter(uint8_t burstCounter) { burstCounter_ = burstCounter; }
  // May be empty.
  const kit::ByteBufferRef& GetData() const { return data_; }
  void SetData(const kit::ByteBufferRef& data) { data_ = data; }

  // Bytes of data (0 without data) and a pointer to them (null without data).
  uint32_t GetNumDataBytes() const { return data_ ? data_->GetNumBytes() : 0; }
  const uint8_t* GetDataBytes() const { return data_ ? data_->GetBuffer() : nullptr; }

  // Bytes that numAudioFrames frames of the format take: 0 for an unstructured format. 64-bit,
  // since a peer's frame count times the frame size can pass 4 GiB.
  uint64_t GetNumFrameBytes() const {
    return static_cast<uint64_t>(numAudioFrames_) * format_.GetBytesPerFrame();
  }
  // False for a malformed chunk whose data is shorter than its frames need.
  bool HasDataForAllFrames() const { return GetNumDataBytes() >= GetNumFrameBytes(); }

  // "AudioChunk: <format> NumAudioFrames=%1 BurstCounter=%2 NumBytes=%3"
  kit::String ToString() const;

  // Called by the pool when the last reference goes: default format, 0 frames, burst 0, no data.
  void ResetForPool();

  bool IsFixedSize() const override { return false; }
  uint32_t TypeCode() const override { return TYPE_AUDIO_CHUNK; }
  uint32_t FlattenedSize() const override { return kHeaderSize + GetNumDataBytes(); }
  void Flatten(kit::ByteWriter& writer) const override;
  // Short input gives "Bad Data" (members not read become 0, no data); every byte after the
  // header becomes the data (none: no data); "Out of Memory" when no buffer can be had.
  kit::Status Unflatten(kit::ByteReader& reader) override;

 private:
  AudioNetFormat format_;
  uint32_t numAudioFrames_ = 0;
  uint8_t burstCounter_ = 0;
  kit::ByteBufferRef data_;
};

using AudioChunkRef = kit::Ref<AudioChunk>;
using ConstAudioChunkRef = kit::ConstRef<AudioChunk>;

// The process-wide chunk pool (for statistics and tests).
kit::ObjectPool<AudioChunk>& GetAudioChunkPool();

// Every form returns an empty reference carrying "Out of Memory" when no chunk or no buffer can
// be had; the out-of-memory line then names the caller's location.

// An empty chunk: default format, 0 frames, burst 0, no data.
AudioChunkRef GetAudioChunkFromPool(const char* sourceFile = __builtin_FILE(),
                                    int sourceLine = __builtin_LINE());

// A chunk of that format and frame count with a new buffer of numBytes bytes, or of
// numFrames x bytes-per-frame bytes when numBytes is -1 (zeroed; the caller fills it).
AudioChunkRef GetAudioChunkFromPool(const AudioNetFormat& format, uint32_t numFrames,
                                    int64_t numBytes = -1,
                                    const char* sourceFile = __builtin_FILE(),
                                    int sourceLine = __builtin_LINE());

// A chunk that shares the given buffer.
AudioChunkRef GetAudioChunkFromPool(const AudioNetFormat& format, uint32_t numFrames,
                                    const kit::ByteBufferRef& data,
                                    const char* sourceFile = __builtin_FILE(),
                                    int sourceLine = __builtin_LINE());

// The pool copy: the source's format, frame count and burst counter, and a new buffer of
// numBytes bytes (the source's count when -1) whose first min(source bytes, numBytes) bytes are
// the source's and the rest zero. With numBytes 0, or -1 and a source without data bytes, the
// copy shares the source's data reference instead.
AudioChunkRef GetAudioChunkFromPool(const AudioChunk& source, int64_t numBytes = -1,
                                    const char* sourceFile = __builtin_FILE(),
                                    int sourceLine = __builtin_LINE());

}  // namespace audionet

#endif
