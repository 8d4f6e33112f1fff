#include "kit/support/ByteBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"
#include "kit/support/ObjectPool.h"

namespace kit {

namespace {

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

}  // namespace

ByteBuffer::~ByteBuffer() { std::free(bytes_); }

Status ByteBuffer::Reserve(uint32_t numBytes, bool retainData) {
  if (numBytes <= numAllocatedBytes_) return StatusOK;
  // A new block is had before the old one goes, so a failure leaves the buffer as it was.
  void* grown = retainData ? std::realloc(bytes_, numBytes) : std::malloc(numBytes);
  if (grown == nullptr) {
    WarnOutOfMemory(__FILE__, __LINE__, numBytes);
    return OutOfMemory;
  }
  if (!retainData) std::free(bytes_);
  bytes_ = static_cast<uint8_t*>(grown);
  numAllocatedBytes_ = numBytes;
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

Status ByteBuffer::SetBuffer(const uint8_t* bytes, uint32_t numBytes) {
  if (numBytes > numAllocatedBytes_) {
    // Copy before freeing: the source may be our own bytes.
    uint8_t* fresh = static_cast<uint8_t*>(std::malloc(numBytes));
    if (fresh == nullptr) {
      WarnOutOfMemory(__FILE__, __LINE__, numBytes);
      return OutOfMemory;
    }
    if (bytes != nullptr) {
      std::memcpy(fresh, bytes, numBytes);
    } else {
      std::memset(fresh, 0, numBytes);
    }
    std::free(bytes_);
    bytes_ = fresh;
    numAllocatedBytes_ = numBytes;
  } else if (numBytes > 0) {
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

void ByteBuffer::Clear(bool releaseMemory) {
  numBytes_ = 0;
  if (releaseMemory) {
    std::free(bytes_);
    bytes_ = nullptr;
    numAllocatedBytes_ = 0;
  }
}

bool ByteBuffer::operator==(const ByteBuffer& other) const {
  if (this == &other) return true;
  if (numBytes_ != other.numBytes_) return false;
  return numBytes_ == 0 || std::memcmp(bytes_, other.bytes_, numBytes_) == 0;
}

void ByteBuffer::ResetForPool() { Clear(numAllocatedBytes_ > kMaxBytesKeptWhenPooled); }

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
