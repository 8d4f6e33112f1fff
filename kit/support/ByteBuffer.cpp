#include "kit/support/ByteBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"
#include "kit/support/ObjectPool.h"
#include "kit/support/detail/PageBlocks.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIT_BYTEBUFFER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_BYTEBUFFER_ASAN 1
#endif
#endif
#ifdef KIT_BYTEBUFFER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kit {

namespace {

// Blocks larger than the spare store keeps come straight from the system's pages and go back to
// it when freed. From the C library's heap they would stay with the process after a burst of
// large frames (glibc, for one, keeps freed blocks up to twice the largest one it has seen
// unmapped). Under AddressSanitizer they stay on the heap, where overruns are caught.
bool IsPageBlockSize(size_t numBytes) {
#ifdef KIT_BYTEBUFFER_ASAN
  (void)numBytes;
  return false;
#else
  return numBytes > ByteBuffer::kMaxSpareBlockSize;
#endif
}

void* AllocateBlock(size_t numBytes) {
  return IsPageBlockSize(numBytes) ? kit_private::platform::AllocatePages(numBytes) : std::malloc(numBytes);
}

void FreeBlock(void* block, size_t numBytes) {
  if (IsPageBlockSize(numBytes)) {
    kit_private::platform::FreePages(block, numBytes);
  } else {
    std::free(block);
  }
}

// As realloc, keeping the first numKeptBytes; the old block stays when this fails.
void* ReallocateBlock(void* block, size_t blockBytes, size_t numBytes, size_t numKeptBytes) {
  if (block == nullptr) return AllocateBlock(numBytes);
  if (!IsPageBlockSize(blockBytes) && !IsPageBlockSize(numBytes)) return std::realloc(block, numBytes);
  if (IsPageBlockSize(blockBytes) && IsPageBlockSize(numBytes)) {
    return kit_private::platform::ReallocatePages(block, blockBytes, numBytes, numKeptBytes);
  }
  void* fresh = AllocateBlock(numBytes);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, numKeptBytes < numBytes ? numKeptBytes : numBytes);
  FreeBlock(block, blockBytes);
  return fresh;
}

// Whether `bytes` points into [begin, begin + numBytes): callers may pass our own bytes back.
bool PointsInto(const uint8_t* bytes, const uint8_t* begin, uint32_t numBytes) {
  if (bytes == nullptr || begin == nullptr) return false;
  const std::less_equal<const uint8_t*> notAfter;
  const std::less<const uint8_t*> before;
  return notAfter(begin, bytes) && before(bytes, begin + numBytes);
}

ObjectPool<ByteBuffer>& BufferPool() {
  static ObjectPool<ByteBuffer> pool;
  return pool;
}

// Large blocks between two buffers, oldest first. A kept block is poisoned for the address
// sanitizer, so that a use after its buffer let go of it is still caught.
class SpareBlockStore {
 public:
  // The newest block of numBytes .. numBytes + numBytes / kSpareBlockSlackDivisor bytes (its
  // size in retBlockBytes); null when none is kept. Newest first: a steady flow finds the block
  // of its own size at the end, after a step or two.
  uint8_t* Take(uint32_t numBytes, uint32_t& retBlockBytes) {
    const uint64_t largest =
        static_cast<uint64_t>(numBytes) + numBytes / ByteBuffer::kSpareBlockSlackDivisor;
    uint8_t* block = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      uint32_t best = count_;
      for (uint32_t i = count_; i > 0; --i) {
        const uint32_t size = entries_[i - 1].numBytes;
        if (size >= numBytes && size <= largest) {
          best = i - 1;
          break;
        }
      }
      if (best == count_) return nullptr;
      block = entries_[best].block;
      retBlockBytes = entries_[best].numBytes;
      totalBytes_ -= retBlockBytes;
      std::memmove(&entries_[best], &entries_[best + 1], (count_ - best - 1) * sizeof(Entry));
      --count_;
    }
#ifdef KIT_BYTEBUFFER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, retBlockBytes);
#endif
    return block;
  }

  // Keeps the block when it is within the bounds, making room by freeing the oldest ones; frees
  // it otherwise.
  void Give(uint8_t* block, uint32_t numBytes) {
    if (numBytes > ByteBuffer::kMaxSpareBlockSize) {
      FreeBlock(block, numBytes);
      return;
    }
#ifdef KIT_BYTEBUFFER_ASAN
    ASAN_POISON_MEMORY_REGION(block, numBytes);
#endif
    Entry evicted[ByteBuffer::kMaxSpareBlocks];
    uint32_t numEvicted = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (count_ > numEvicted &&
             (count_ - numEvicted == ByteBuffer::kMaxSpareBlocks ||
              totalBytes_ + numBytes > ByteBuffer::kMaxSpareBlockBytes)) {
        evicted[numEvicted] = entries_[numEvicted];
        totalBytes_ -= entries_[numEvicted].numBytes;
        ++numEvicted;
      }
      if (numEvicted > 0) {
        std::memmove(&entries_[0], &entries_[numEvicted], (count_ - numEvicted) * sizeof(Entry));
        count_ -= numEvicted;
      }
      entries_[count_++] = Entry{block, numBytes};
      totalBytes_ += numBytes;
    }
    FreeAll(evicted, numEvicted);
  }

  void Clear() {
    Entry all[ByteBuffer::kMaxSpareBlocks];
    uint32_t numAll = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::memcpy(all, entries_, count_ * sizeof(Entry));
      numAll = count_;
      count_ = 0;
      totalBytes_ = 0;
    }
    FreeAll(all, numAll);
  }

  uint32_t GetNumBlocks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  uint64_t GetNumBytes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return totalBytes_;
  }

 private:
  struct Entry {
    uint8_t* block;
    uint32_t numBytes;
  };

  static void FreeAll(Entry* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
#ifdef KIT_BYTEBUFFER_ASAN
      ASAN_UNPOISON_MEMORY_REGION(entries[i].block, entries[i].numBytes);
#endif
      std::free(entries[i].block);
    }
  }

  std::mutex mutex_;
  Entry entries_[ByteBuffer::kMaxSpareBlocks] = {};
  uint32_t count_ = 0;
  uint64_t totalBytes_ = 0;
};

// Never destroyed: buffers held by other statics may let go of their blocks during exit.
SpareBlockStore& SpareBlocks() {
  static SpareBlockStore* const store = new SpareBlockStore;
  return *store;
}

// Blocks a pooled buffer does not keep on its return.
bool IsLargeBlockSize(uint32_t numBytes) { return numBytes > ByteBuffer::kMaxBytesKeptWhenPooled; }

// Blocks that go to the spare store when let go of, and requests that look there first.
bool IsSpareBlockSize(uint32_t numBytes) { return numBytes >= ByteBuffer::kMinSpareBlockSize; }

}  // namespace

ByteBuffer::~ByteBuffer() { ReleaseBlock(); }

void ByteBuffer::ReleaseBlock() {
  if (bytes_ == nullptr) return;
  if (IsSpareBlockSize(blockBytes_)) {
    SpareBlocks().Give(bytes_, blockBytes_);
  } else {
    FreeBlock(bytes_, blockBytes_);
  }
}

Status ByteBuffer::Reserve(uint32_t numBytes, bool retainData) {
  if (numBytes <= numAllocatedBytes_) return StatusOK;
  if (numBytes <= blockBytes_) {  // a spare block larger than first asked for has the room
    numAllocatedBytes_ = numBytes;
    return StatusOK;
  }
  if (MoveToSpareBlock(numBytes, retainData)) return StatusOK;
  // A new block is had before the old one goes, so a failure leaves the buffer as it was.
  void* grown = retainData ? ReallocateBlock(bytes_, blockBytes_, numBytes, numBytes_) : AllocateBlock(numBytes);
  if (grown == nullptr) {
    WarnOutOfMemory(__FILE__, __LINE__, numBytes);
    return OutOfMemory;
  }
  if (!retainData) ReleaseBlock();
  bytes_ = static_cast<uint8_t*>(grown);
  numAllocatedBytes_ = numBytes;
  blockBytes_ = numBytes;
  return StatusOK;
}

Status ByteBuffer::SetNumBytes(uint32_t numBytes, bool retainData) {
  const Status status = Reserve(numBytes, retainData && numBytes_ > 0);
  if (status.IsError()) return status;
  if (retainData && numBytes > numBytes_) std::memset(bytes_ + numBytes_, 0, numBytes - numBytes_);
  numBytes_ = numBytes;
  return StatusOK;
}

Status ByteBuffer::SetNumBytesUnfilled(uint32_t numBytes) {
  const Status status = Reserve(numBytes, numBytes_ > 0);
  if (status.IsError()) return status;
  numBytes_ = numBytes;
  return StatusOK;
}

bool ByteBuffer::MoveToSpareBlock(uint32_t numBytes, bool retainData) {
  if (!IsSpareBlockSize(numBytes)) return false;
  uint32_t blockBytes = 0;
  uint8_t* spare = SpareBlocks().Take(numBytes, blockBytes);
  if (spare == nullptr) return false;
  if (retainData && numBytes_ > 0) std::memcpy(spare, bytes_, numBytes_);
  ReleaseBlock();
  bytes_ = spare;
  numAllocatedBytes_ = numBytes;
  blockBytes_ = blockBytes;
  return true;
}

Status ByteBuffer::ReserveRoom(uint32_t numBytes, uint32_t wantedBytes) {
  if (wantedBytes > numBytes && wantedBytes > numAllocatedBytes_) {
    if (wantedBytes <= blockBytes_) {
      numAllocatedBytes_ = wantedBytes;
      return StatusOK;
    }
    if (MoveToSpareBlock(wantedBytes, true)) return StatusOK;
  }
  return Reserve(numBytes, numBytes_ > 0);
}

Status ByteBuffer::SetBuffer(const uint8_t* bytes, uint32_t numBytes) {
  if (numBytes > blockBytes_) {
    // Copy before letting the old block go: the source may be our own bytes.
    uint32_t blockBytes = numBytes;
    uint8_t* fresh = IsSpareBlockSize(numBytes) ? SpareBlocks().Take(numBytes, blockBytes) : nullptr;
    if (fresh == nullptr) fresh = static_cast<uint8_t*>(AllocateBlock(numBytes));
    if (fresh == nullptr) {
      WarnOutOfMemory(__FILE__, __LINE__, numBytes);
      return OutOfMemory;
    }
    if (bytes != nullptr) {
      std::memcpy(fresh, bytes, numBytes);
    } else {
      std::memset(fresh, 0, numBytes);
    }
    ReleaseBlock();
    bytes_ = fresh;
    numAllocatedBytes_ = numBytes;
    blockBytes_ = blockBytes;
  } else if (numBytes > 0) {
    if (numBytes > numAllocatedBytes_) numAllocatedBytes_ = numBytes;
    if (bytes != nullptr) {
      std::memmove(bytes_, bytes, numBytes);
    } else {
      std::memset(bytes_, 0, numBytes);
    }
  }
  numBytes_ = numBytes;
  return StatusOK;
}

Status ByteBuffer::AppendBytes(const uint8_t* bytes, uint32_t numBytes) {
  if (numBytes == 0) return StatusOK;
  if (numBytes > UINT32_MAX - numBytes_) {
    WarnOutOfMemory(__FILE__, __LINE__);
    return OutOfMemory;
  }
  const uint32_t needed = numBytes_ + numBytes;
  if (needed > numAllocatedBytes_) {
    const bool ownBytes = PointsInto(bytes, bytes_, numBytes_);
    const size_t ownOffset = ownBytes ? static_cast<size_t>(bytes - bytes_) : 0;
    // Doubling keeps a run of appends linear.
    const uint32_t doubled = numAllocatedBytes_ > UINT32_MAX / 2 ? UINT32_MAX : numAllocatedBytes_ * 2;
    const Status status = Reserve(needed > doubled ? needed : doubled, true);
    if (status.IsError()) return status;
    if (ownBytes) bytes = bytes_ + ownOffset;
  }
  if (bytes != nullptr) {
    std::memmove(bytes_ + numBytes_, bytes, numBytes);
  } else {
    std::memset(bytes_ + numBytes_, 0, numBytes);
  }
  numBytes_ = needed;
  return StatusOK;
}

void ByteBuffer::SwapContents(ByteBuffer& other) {
  std::swap(bytes_, other.bytes_);
  std::swap(numBytes_, other.numBytes_);
  std::swap(numAllocatedBytes_, other.numAllocatedBytes_);
  std::swap(blockBytes_, other.blockBytes_);
}

void ByteBuffer::Clear(bool releaseMemory) {
  numBytes_ = 0;
  if (releaseMemory) {
    ReleaseBlock();
    bytes_ = nullptr;
    numAllocatedBytes_ = 0;
    blockBytes_ = 0;
  }
}

bool ByteBuffer::operator==(const ByteBuffer& other) const {
  if (this == &other) return true;
  if (numBytes_ != other.numBytes_) return false;
  return numBytes_ == 0 || std::memcmp(bytes_, other.bytes_, numBytes_) == 0;
}

void ByteBuffer::ResetForPool() { Clear(IsLargeBlockSize(blockBytes_)); }

uint32_t ByteBuffer::GetNumSpareBlocks() { return SpareBlocks().GetNumBlocks(); }

uint64_t ByteBuffer::GetNumSpareBlockBytes() { return SpareBlocks().GetNumBytes(); }

void ByteBuffer::ReleaseSpareBlocks() { SpareBlocks().Clear(); }

void ByteBuffer::Flatten(ByteWriter& writer) const { writer.WriteBytes(bytes_, numBytes_); }

Status ByteBuffer::Unflatten(ByteReader& reader) {
  const uint32_t numBytes = reader.GetNumBytesAvailable();
  const Status status = SetBuffer(reader.PeekPointer(), numBytes);
  if (status.IsError()) return status;
  return reader.SkipBytes(numBytes);
}

Status ByteBuffer::CopyFromImplementation(const Flattenable& source) {
  if (const auto* other = dynamic_cast<const ByteBuffer*>(&source)) {
    return SetBuffer(other->bytes_, other->numBytes_);
  }
  return Flattenable::CopyFromImplementation(source);
}

ByteBufferRef GetPooledByteBuffer(uint32_t numBytes, const uint8_t* optInitialBytes,
                                  const char* sourceFile, int sourceLine) {
  ByteBufferRef buffer = BufferPool().ObtainRef(sourceFile, sourceLine);
  if (!buffer) return buffer;
  const Status status = buffer->SetBuffer(optInitialBytes, numBytes);
  if (status.IsError()) return ByteBufferRef(status);  // the buffer goes back to the pool
  return buffer;
}

}  // namespace kit
