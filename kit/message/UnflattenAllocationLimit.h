#ifndef KIT_MESSAGE_UNFLATTENALLOCATIONLIMIT_H
#define KIT_MESSAGE_UNFLATTENALLOCATIONLIMIT_H

#include <cstdint>

#include "kit/support/Status.h"

namespace kit {

// Bounds what reading Messages from bytes may allocate on this thread while the object lives.
//
// A peer's bytes say how many objects to make: four bytes of an empty raw item become a buffer
// object of some eighty, so a frame within the byte limit (and a compressed one, a few kilobytes
// long) could otherwise ask for hundreds of megabytes and seconds of work. While a limit is in
// place, every Message, field and item object that Unflatten makes is charged with its size plus
// kObjectOverheadBytes, and the data bytes with their length; a read that would go beyond the
// limit stops with "Bad Data" (logged at debug level).
//
// Limits nest: the innermost one of the thread applies. Without one nothing is charged. One
// object per thread, made and destroyed on it, in stack order.
class UnflattenAllocationLimit {
 public:
  // What an allocation costs beyond its object's size: allocator header, reference count and
  // the slot that holds it.
  static constexpr uint64_t kObjectOverheadBytes = 32;

  explicit UnflattenAllocationLimit(uint64_t maxBytes);
  ~UnflattenAllocationLimit();
  UnflattenAllocationLimit(const UnflattenAllocationLimit&) = delete;
  UnflattenAllocationLimit& operator=(const UnflattenAllocationLimit&) = delete;

  // What the reads under this limit have been charged so far.
  uint64_t GetNumBytesCharged() const { return charged_; }

  // Charges numBytes to the thread's current limit: success when there is none or it still
  // holds them, "Bad Data" (and a debug line) otherwise.
  static Status Charge(uint64_t numBytes);
  // The same for one object of objectSize bytes and its overhead.
  static Status ChargeObject(uint64_t objectSize) { return Charge(objectSize + kObjectOverheadBytes); }

 private:
  uint64_t maxBytes_;
  uint64_t charged_ = 0;
  UnflattenAllocationLimit* outer_;
};

}  // namespace kit

#endif
