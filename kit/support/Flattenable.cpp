/*
 * Implements the shared parts of Flattenable: the type-code check, copying one object into another
 * through its byte form, and wrappers that run a writer or reader over a plain byte range.
 * CopyFrom checks the source's type code and then calls CopyFromImplementation, which flattens the
 * source with FlattenToBytes and reads the bytes back into this object with UnflattenFromBytes.
 */
#include "kit/support/Flattenable.h"

#include <memory>
#include <new>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"

namespace kit {

namespace {
// Most objects copied this way are small; only bigger ones cost a heap allocation.
constexpr uint32_t kStackScratchBytes = 256;
}  // namespace

bool Flattenable::AllowsTypeCode(uint32_t code) const {
  return code == TYPE_RAW_DATA_CODE || code == TypeCode();
}

Status Flattenable::CopyFrom(const Flattenable& source) {
  // Copying an object onto itself returns success without flattening anything.
  if (&source == this) return StatusOK;
  if (!AllowsTypeCode(source.TypeCode())) return BadArgument;
  return CopyFromImplementation(source);
}

Status Flattenable::CopyFromImplementation(const Flattenable& source) {
  const uint32_t numBytes = source.FlattenedSize();
  uint8_t stackScratch[kStackScratchBytes];
  std::unique_ptr<uint8_t[]> heapScratch;
  uint8_t* scratch = stackScratch;
  // Sizes up to 256 bytes use the stack buffer. For example, 300 bytes takes the heap path, and if
  // that allocation fails the call returns "Out of Memory" before this object is touched.
  if (numBytes > kStackScratchBytes) {
    heapScratch.reset(new (std::nothrow) uint8_t[numBytes]);
    if (!heapScratch) {
      WarnOutOfMemory(__FILE__, __LINE__, numBytes);
      return OutOfMemory;
    }
    scratch = heapScratch.get();
  }
  source.FlattenToBytes(scratch, numBytes);
  return UnflattenFromBytes(scratch, numBytes);
}

void Flattenable::FlattenToBytes(uint8_t* buffer, uint32_t size) const {
  ByteWriter writer(buffer, size);
  Flatten(writer);
}

Status Flattenable::UnflattenFromBytes(const uint8_t* bytes, uint32_t size) {
  ByteReader reader(bytes, size);
  Status status = Unflatten(reader);
  status |= reader.GetStatus();  // a failed read that the object did not report still counts
  return status;
}

}  // namespace kit
