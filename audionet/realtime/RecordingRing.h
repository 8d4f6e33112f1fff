#ifndef AUDIONET_REALTIME_RECORDINGRING_H
#define AUDIONET_REALTIME_RECORDINGRING_H

#include <atomic>
#include <cstdint>

#include "kit/support/ByteBuffer.h"
#include "kit/support/Status.h"

namespace audionet {

// The byte ring between a funnel's producer (the host's audio thread) and its pickup thread.
// Positions are counted in bytes since the start, 64 bits wide, so they never wrap; a position
// p lives at offset p mod size in the ring.
//
// The producer never waits: a producer that runs more than a ring ahead of the reader simply
// overwrites audio not yet read. The reader detects that instead of reading torn audio. The
// producer announces how far its current write will reach (reserved) before it writes and
// publishes the new end afterwards; the reader checks the announcement after copying, so a copy
// that a concurrent write may have reached is refused (ReadIntact returns false) rather than
// delivered half old, half new.
//
// Threads: Write on one producer thread at a time; the reading calls on one reader thread;
// Allocate and Release only while neither runs. Ownership: the ring holds its pooled buffer.
class RecordingRing {
 public:
  RecordingRing() = default;
  RecordingRing(const RecordingRing&) = delete;
  RecordingRing& operator=(const RecordingRing&) = delete;

  // A pooled buffer of numBytes (> 0) bytes; positions restart at 0. "Out of Memory" (after the
  // kit's out-of-memory line) when none can be had.
  kit::Status Allocate(uint32_t numBytes);
  // Drops the buffer; writes are then ignored.
  void Release();
  bool IsAllocated() const { return bytes_ != nullptr; }
  uint32_t GetSize() const { return size_; }

  // audio thread: lock-free, no allocation
  // Appends numBytes bytes. Of a write larger than the ring only its last ring-size bytes are
  // kept (the rest would be overwritten at once); the positions still advance by numBytes.
  void Write(const void* bytes, uint32_t numBytes);

  // Reader: the end of what has been written completely.
  uint64_t GetWrittenEnd() const { return writtenEnd_.load(std::memory_order_acquire); }
  // Reader: copies numBytes (at most the ring's size) from position into dest; the caller has
  // seen position + numBytes <= GetWrittenEnd(). False when any of those bytes was or may have
  // been overwritten before the copy ended; dest then holds nothing usable.
  bool ReadIntact(uint64_t position, void* dest, uint32_t numBytes) const;

 private:
  // Copies at the producer's offset and moves it on.
  void CopyIn(const uint8_t* bytes, uint32_t numBytes);
  void CopyOut(uint64_t position, uint8_t* dest, uint32_t numBytes) const;

  kit::ByteBufferRef buffer_;
  uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
  uint32_t writeOffset_ = 0;  // producer only: writtenEnd_ mod size_, kept without dividing
  // How far the write under way may reach; mutable: the reader checks it with an atomic
  // read-modify-write that leaves it as it is.
  mutable std::atomic<uint64_t> reservedEnd_{0};
  std::atomic<uint64_t> writtenEnd_{0};   // everything below was written completely
  static_assert(std::atomic<uint64_t>::is_always_lock_free,
                "the producer side must stay lock-free");
};

}  // namespace audionet

#endif
