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
//
// Blocks of kMinSpareBlockSize bytes or more that a buffer lets go of (on its return to the pool
// for those above kMaxBytesKeptWhenPooled, else when it moves to a larger block or is destroyed)
// are kept in one process-wide spare store (at most kMaxSpareBlockBytes in all, none above kMaxSpareBlockSize,
// the oldest given back to the system first) and handed to the next buffer that needs a block of
// about that size: a steady flow of large frames then neither allocates nor makes the system
// map and unmap pages. A reused block holds old bytes only where the buffer's own contract
// already leaves them unspecified (SetNumBytes without retainData, SetNumBytesUnfilled). The
// store is thread-safe (one mutex, held for a short scan). Blocks larger than kMaxSpareBlockSize
// are the system's pages, given back to it the moment the buffer lets them go (and moved, not
// copied, as they grow where the system can), so that a burst of large frames leaves no memory
// behind with the C library's allocator.
class ByteBuffer : public FlatCountable {
 public:
  // Buffers coming back to the pool keep an allocation up to this size for reuse; larger ones
  // give their block to the spare store, so that an idle buffer does not pin a large block.
  static constexpr uint32_t kMaxBytesKeptWhenPooled = 4096;
  static constexpr uint32_t kMinSpareBlockSize = 2048;
  // The spare store's bounds: bytes in all, largest block kept, number of blocks.
  static constexpr uint32_t kMaxSpareBlockBytes = 4 * 1024 * 1024;
  static constexpr uint32_t kMaxSpareBlockSize = 1024 * 1024;
  static constexpr uint32_t kMaxSpareBlocks = 64;
  // A spare block is handed out for a request of n bytes when it holds at most n + n / this
  // many bytes: no buffer pins much more than it asked for.
  static constexpr uint32_t kSpareBlockSlackDivisor = 4;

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
  // Makes room for at least numBytes without changing the content or the size. When the spare
  // store keeps a block for wantedBytes (at least numBytes), that block is taken and the room is
  // wantedBytes (GetNumAllocatedBytes tells which): a buffer that will likely grow to wantedBytes
  // then grows in place, yet nothing beyond numBytes is ever newly allocated for it.
  Status ReserveRoom(uint32_t numBytes, uint32_t wantedBytes);
  // Replaces the content with a copy of numBytes bytes (zeros when bytes is null).
  Status SetBuffer(const uint8_t* bytes, uint32_t numBytes);
  // Adds numBytes at the end (zeros when bytes is null); the allocation grows by doubling.
  Status AppendBytes(const uint8_t* bytes, uint32_t numBytes);
  // Exchanges bytes, size and allocation with another buffer.
  void SwapContents(ByteBuffer& other);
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

  // Called by the buffer pool on return: empty, big allocations released (to the spare store).
  void ResetForPool();

  // The spare store's current content (for tests and diagnostics).
  static uint32_t GetNumSpareBlocks();
  static uint64_t GetNumSpareBlockBytes();
  // Gives every spare block back to the system.
  static void ReleaseSpareBlocks();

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
  void ReleaseBlock();
  // Moves the buffer onto a kept spare block for numBytes (carrying its bytes over when asked);
  // false, the buffer unchanged, when the store has none of that size.
  bool MoveToSpareBlock(uint32_t numBytes, bool retainData);

  uint8_t* bytes_ = nullptr;
  uint32_t numBytes_ = 0;
  uint32_t numAllocatedBytes_ = 0;  // what the buffer asked for
  uint32_t blockBytes_ = 0;         // the size of the block behind bytes_ (a spare may be larger)
};

// A buffer from the process-wide buffer pool holding numBytes bytes (a copy of
// optInitialBytes when given, else zeros). An empty reference carrying "Out of Memory" when no
// buffer or no storage can be had; the out-of-memory line then names the caller's location.
ByteBufferRef GetPooledByteBuffer(uint32_t numBytes, const uint8_t* optInitialBytes = nullptr,
                                  const char* sourceFile = __builtin_FILE(),
                                  int sourceLine = __builtin_LINE());

}  // namespace kit

#endif
