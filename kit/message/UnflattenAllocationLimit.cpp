#include "kit/message/UnflattenAllocationLimit.h"

#include "kit/support/Log.h"

namespace kit {

namespace {

// Thread-local because the objects are made deep inside Unflatten, whose interfaces
// (Flattenable, GetMessageFromPool) have no room to pass a limit along.
thread_local UnflattenAllocationLimit* tCurrentLimit = nullptr;

}  // namespace

UnflattenAllocationLimit::UnflattenAllocationLimit(uint64_t maxBytes)
    : maxBytes_(maxBytes), outer_(tCurrentLimit) {
  tCurrentLimit = this;
}

UnflattenAllocationLimit::~UnflattenAllocationLimit() { tCurrentLimit = outer_; }

Status UnflattenAllocationLimit::Charge(uint64_t numBytes) {
  UnflattenAllocationLimit* limit = tCurrentLimit;
  if (limit == nullptr) return StatusOK;
  if (numBytes > limit->maxBytes_ - limit->charged_) {
    KIT_LOG(LogLevel::Debug,
            "UnflattenAllocationLimit %p:  Reading would allocate more than %llu bytes\n",
            static_cast<const void*>(limit), static_cast<unsigned long long>(limit->maxBytes_));
    limit->charged_ = limit->maxBytes_;
    return BadData;
  }
  limit->charged_ += numBytes;
  return StatusOK;
}

}  // namespace kit
