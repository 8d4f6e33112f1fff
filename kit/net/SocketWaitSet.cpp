#include "kit/net/SocketWaitSet.h"

#include "kit/net/detail/SocketOps.h"

namespace kit {

namespace socket_ops = kit_private::socket_ops;

SocketWaitSet::SocketWaitSet() = default;
SocketWaitSet::~SocketWaitSet() = default;

Status SocketWaitSet::Watch(const ConstSocketRef& socket, EventBit event) {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return BadArgument;
  auto found = indexOfDescriptor_.find(descriptor);
  if (found != indexOfDescriptor_.end()) {
    registered_[found->second].events |= event;
    return StatusOK;
  }
  indexOfDescriptor_.emplace(descriptor, static_cast<uint32_t>(registered_.size()));
  registered_.push_back(Registration{socket, event});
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

  pollEntries_.resize(registered_.size());
  for (size_t i = 0; i < registered_.size(); ++i) {
    socket_ops::PollEntry& entry = pollEntries_[i];
    entry = socket_ops::PollEntry();
    entry.descriptor = registered_[i].socket->GetFileDescriptor();
    entry.watchRead = (registered_[i].events & kRead) != 0;
    entry.watchWrite = (registered_[i].events & kWrite) != 0;
    entry.watchException = (registered_[i].events & kException) != 0;
  }
  const Status status = socket_ops::Poll(pollEntries_.data(),
                                         static_cast<uint32_t>(pollEntries_.size()), timeoutMillis);

  results_.clear();
  if (status.IsOK()) {
    for (const socket_ops::PollEntry& entry : pollEntries_) {
      const uint8_t events =
          static_cast<uint8_t>((entry.readable ? kRead : 0) | (entry.writable ? kWrite : 0) |
                               (entry.exception ? kException : 0));
      if (events != 0) results_[entry.descriptor] = events;
    }
  }
  ClearRegistrations();
  return status;
}

bool SocketWaitSet::HasResult(const ConstSocketRef& socket, EventBit event) const {
  const SocketDescriptor descriptor = GetSocketDescriptor(socket);
  if (descriptor < 0) return false;
  auto found = results_.find(descriptor);
  return found != results_.end() && (found->second & event) != 0;
}

void SocketWaitSet::ClearRegistrations() {
  registered_.clear();
  indexOfDescriptor_.clear();
}

}  // namespace kit
