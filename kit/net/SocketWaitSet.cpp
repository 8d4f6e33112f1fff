#include "kit/net/SocketWaitSet.h"

#include <utility>

#include "kit/net/detail/SocketOps.h"

namespace kit {

namespace socket_ops = kit_private::socket_ops;

// ---------------------------------------------------------------------------------------------
// DescriptorIndex

uint32_t SocketWaitSet::DescriptorIndex::SlotOf(SocketDescriptor descriptor) const {
  // Fibonacci hashing: descriptors are small, close together integers (or, on Windows, handle
  // values that step by 4); the multiplication spreads them over the top bits.
  const uint64_t mixed = static_cast<uint64_t>(descriptor) * 0x9E3779B97F4A7C15ULL;
  return static_cast<uint32_t>(mixed >> 32) & (static_cast<uint32_t>(slots_.size()) - 1);
}

uint32_t SocketWaitSet::DescriptorIndex::Find(SocketDescriptor descriptor) const {
  if (count_ == 0) return kNotFound;
  const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
  for (uint32_t i = SlotOf(descriptor);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.stamp != stamp_) return kNotFound;  // the table is never full: a free slot ends it
    if (slot.descriptor == descriptor) return slot.position;
  }
}

void SocketWaitSet::DescriptorIndex::Add(SocketDescriptor descriptor, uint32_t position) {
  // At most half full, so that probe runs stay short.
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
  uint32_t i = SlotOf(descriptor);
  while (slots_[i].stamp == stamp_) i = (i + 1) & mask;
  slots_[i] = Slot{stamp_, descriptor, position};
  ++count_;
}

void SocketWaitSet::DescriptorIndex::Clear() {
  if (count_ == 0) return;
  ++stamp_;  // 64 bits: never wraps round to a stamp still in a slot
  count_ = 0;
}

void SocketWaitSet::DescriptorIndex::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? kInitialSlots : old.size() * 2, Slot{});
  const uint64_t oldStamp = stamp_;
  stamp_ = 1;
  count_ = 0;
  for (const Slot& slot : old) {
    if (slot.stamp == oldStamp) Add(slot.descriptor, slot.position);
  }
}

// ---------------------------------------------------------------------------------------------
// SocketWaitSet

SocketWaitSet::SocketWaitSet() = default;
SocketWaitSet::~SocketWaitSet() = default;

Status SocketWaitSet::Watch(const ConstSocketRef& socket, EventBit event) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  socket_ops::PollEntry* entry;
  const uint32_t found = registeredIndex_.Find(descriptor);
  if (found != DescriptorIndex::kNotFound) {
    entry = &registered_[found];
  } else {
    registeredIndex_.Add(descriptor, static_cast<uint32_t>(registered_.size()));
    registeredSockets_.push_back(socket);
    entry = &registered_.emplace_back();
    entry->descriptor = descriptor;
  }
  switch (event) {
    case kRead:
      entry->watchRead = true;
      break;
    case kWrite:
      entry->watchWrite = true;
      break;
    case kException:
      entry->watchException = true;
      break;
    case kHangUp:
      entry->watchHangUp = true;
      break;
  }
  return StatusOK;
}

Status SocketWaitSet::WaitForEvents(uint64_t wakeUpTime) {
  int64_t timeoutMillis = -1;  // no time-out
  if (wakeUpTime != TIME_NEVER) {
    const uint64_t now = GetMonotonicMicros();
    const uint64_t micros = wakeUpTime > now ? wakeUpTime - now : 0;
    // Rounded up: waking a little early would only make the caller wait again at once.
    const uint64_t millis = (micros + 999) / 1000;
    timeoutMillis = millis > static_cast<uint64_t>(kMaxWaitMillis) ? kMaxWaitMillis
                                                                   : static_cast<int64_t>(millis);
  }

  const Status status = socket_ops::Poll(registered_.data(),
                                         static_cast<uint32_t>(registered_.size()), timeoutMillis);

  // This wait's registrations become the answers (a failed wait answers nothing), and the
  // previous answers' storage takes the next registrations.
  DropAnswers();
  if (status.IsOK()) {
    answers_.swap(registered_);
    std::swap(answersIndex_, registeredIndex_);
    if (keepSocketsWithAnswers_) answeredSockets_.swap(registeredSockets_);
  }
  ClearRegistrations();
  return status;
}

bool SocketWaitSet::SeesCloseBehindUnreadInput() {
  return socket_ops::PollSeesCloseBehindUnreadInput();
}

bool SocketWaitSet::HasResult(const ConstSocketRef& socket, EventBit event) const {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return false;
  const uint32_t found = answersIndex_.Find(descriptor);
  if (found == DescriptorIndex::kNotFound) return false;
  const socket_ops::PollEntry& entry = answers_[found];
  switch (event) {
    case kRead:
      return entry.readable;
    case kWrite:
      return entry.writable;
    case kException:
      return entry.exception;
    case kHangUp:
      return entry.hungUp;
  }
  return false;
}

void SocketWaitSet::ClearRegistrations() {
  registered_.clear();
  registeredSockets_.clear();
  registeredIndex_.Clear();
}

void SocketWaitSet::DropAnswers() {
  answers_.clear();
  answeredSockets_.clear();
  answersIndex_.Clear();
}

}  // namespace kit
