#include "audionet/realtime/RecordingRing.h"

#include <algorithm>
#include <cstring>

namespace audionet {

kit::Status RecordingRing::Allocate(uint32_t numBytes) {
  Release();
  if (numBytes == 0) return kit::BadArgument;
  kit::ByteBufferRef buffer = kit::GetPooledByteBuffer(numBytes);
  if (!buffer) return kit::OutOfMemory;
  buffer_ = buffer;
  bytes_ = buffer_->GetBuffer();
  size_ = numBytes;
  writeOffset_ = 0;
  reservedEnd_.store(0);
  writtenEnd_.store(0);
  return kit::StatusOK;
}

void RecordingRing::Release() {
  buffer_.Reset();
  bytes_ = nullptr;
  size_ = 0;
  writeOffset_ = 0;
  reservedEnd_.store(0);
  writtenEnd_.store(0);
}

// audio thread: lock-free, no allocation
void RecordingRing::Write(const void* bytes, uint32_t numBytes) {
  if (bytes_ == nullptr || numBytes == 0) return;
  const uint8_t* source = static_cast<const uint8_t*>(bytes);
  const uint64_t start = writtenEnd_.load(std::memory_order_relaxed);  // only we write it
  const uint64_t end = start + numBytes;

  // Announce the reach of this write before any byte of it lands (the reader re-checks it after
  // copying). An exchange rather than a store: its acquire half keeps the byte stores below from
  // moving before it (a fence would do the same, but ThreadSanitizer cannot follow fences).
  (void)reservedEnd_.exchange(end, std::memory_order_acq_rel);

  if (numBytes > size_) {
    // Only the last ring-size bytes survive; the offset moves on as if all were written.
    writeOffset_ = static_cast<uint32_t>((end - size_) % size_);
    CopyIn(source + (numBytes - size_), size_);
  } else {
    CopyIn(source, numBytes);
  }
  writtenEnd_.store(end, std::memory_order_release);
}

void RecordingRing::CopyIn(const uint8_t* bytes, uint32_t numBytes) {
  const uint32_t untilEnd = std::min(numBytes, size_ - writeOffset_);
  std::memcpy(bytes_ + writeOffset_, bytes, untilEnd);
  std::memcpy(bytes_, bytes + untilEnd, numBytes - untilEnd);
  writeOffset_ = (numBytes == untilEnd) ? writeOffset_ + numBytes : numBytes - untilEnd;
  if (writeOffset_ == size_) writeOffset_ = 0;
}

void RecordingRing::CopyOut(uint64_t position, uint8_t* dest, uint32_t numBytes) const {
  const uint32_t offset = static_cast<uint32_t>(position % size_);
  const uint32_t untilEnd = std::min(numBytes, size_ - offset);
  std::memcpy(dest, bytes_ + offset, untilEnd);
  std::memcpy(dest + untilEnd, bytes_, numBytes - untilEnd);
}

bool RecordingRing::ReadIntact(uint64_t position, void* dest, uint32_t numBytes) const {
  if (bytes_ == nullptr || numBytes > size_) return false;
  // The byte at position p is overwritten by the write of position p + size.
  if (reservedEnd_.load(std::memory_order_acquire) > position + size_) return false;
  CopyOut(position, static_cast<uint8_t*>(dest), numBytes);
  // A read that does not modify: its release half keeps the copy's loads before it, so a copy
  // that saw any byte of a later write also sees that write's announcement here.
  return reservedEnd_.fetch_add(0, std::memory_order_acq_rel) <= position + size_;
}

}  // namespace audionet
