#ifndef KIT_SUPPORT_BYTEBUFFER_H
#define KIT_SUPPORT_BYTEBUFFER_H

#include <cstdint>

#include "kit/support/Flattenable.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace kit {

// A reference-counted, growable byte array. Its flattened form ('RAWT') is its bytes as they
// stand, and Unflatten takes every byte left in the reader. Allocation failures give
// "Out of Memory" (after the out-of-memory line) and leave the buffer as it was.
class ByteBuffer : public FlatCountable {
 public:
  // Buffers coming back to the pool keep an allocation up to this size for reuse; larger ones
  // are released so that spare buffers do not pin memory.
  static constexpr uint32_t kMaxBytesKeptWhenPooled = 4096;

  ByteBuffer() = default;
  ~ByteBuffer() override;

  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Resizes to numBytes. With retainData the first min(old, new) bytes are kept; new bytes are
  // zero. Without it the content afterwards is unspecified (only the size is set).
  Status SetNumBytes(uint32_t numBytes, bool retainData);
  // Resizes to numBytes keeping the first min(old, new) bytes, like SetNumBytes with retainData,
  // but bytes beyond the old size are left unwritten: for a caller that fills them itself, so
  // that growing by megabytes does not first write megabytes of zeros.
  Status SetNumBytesUnfilled(uint32_t numBytes);
  // Replaces the content with a copy of numBytes bytes (zeros when bytes is null).
  Status SetBuffer(const uint8_t* bytes, uint32_t numBytes);
  // Adds numBytes at the end (zeros when bytes is null); the allocation grows by doubling.
  Status AppendBytes(const uint8_t* bytes, uint32_t numBytes);
  // Empties the buffer; with releaseMemory its allocation is freed as well.
  void Clear(bool releaseMemory = false);

  // Null while nothing was ever allocated; GetNumBytes() bytes are valid.
  uint8_t* GetBuffer() { return bytes_; }
  const uint8_t* GetBuffer() const { return bytes_; }
  uint32_t GetNumBytes() const { return numBytes_; }
  uint32_t GetNumAllocatedBytes() const { return numAllocatedBytes_; }

  // Same length and same bytes.
  bool operator==(const ByteBuffer& other) const;
  bool operator!=(const ByteBuffer& other) const { return !(*this == other); }

  // Called by the buffer pool on return: empty, big allocations released.
  void ResetForPool();

  bool IsFixedSize() const override { return false; }
  uint32_t TypeCode() const override { return TYPE_RAW_DATA_CODE; }
  uint32_t FlattenedSize() const override { return numBytes_; }
  void Flatten(ByteWriter& writer) const override;
  Status Unflatten(ByteReader& reader) override;

 protected:
  // Another ByteBuffer is copied directly; other objects through the generic flattened copy.
  Status CopyFromImplementation(const Flattenable& source) override;

 private:
  Status Reserve(uint32_t numBytes, bool retainData);

  uint8_t* bytes_ = nullptr;
  uint32_t numBytes_ = 0;
  uint32_t numAllocatedBytes_ = 0;
};

// A buffer from the process-wide buffer pool holding numBytes bytes (a copy of
// optInitialBytes when given, else zeros). An empty reference carrying "Out of Memory" when no
// buffer or no storage can be had; the out-of-memory line then names the caller's location.
ByteBufferRef GetPooledByteBuffer(uint32_t numBytes, const uint8_t* optInitialBytes = nullptr,
                                  const char* sourceFile = __builtin_FILE(),
                                  int sourceLine = __builtin_LINE());

}  // namespace kit

#endif
