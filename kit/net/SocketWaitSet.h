#ifndef KIT_NET_SOCKETWAITSET_H
#define KIT_NET_SOCKETWAITSET_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kit/net/Socket.h"
#include "kit/support/Clock.h"
#include "kit/support/Status.h"

namespace kit {

namespace kit_private::socket_ops {
struct PollEntry;
}  // namespace kit_private::socket_ops

// Waits for sockets to become readable, writable or to show an exception (a failed asynchronous
// connect), or for a wake-up time. Built on poll() (WSAPoll on Windows), so it watches any number
// of sockets: a server with hundreds of sessions never leaves one unwatched.
//
// One wait: register sockets with the Watch* calls, call WaitForEvents, then ask IsReadable,
// IsWritable and HasException about the wait that has just finished. The registrations are used
// up by the wait; the answers stay until the next wait. The set holds a reference to every
// registered socket until its wait is over. Used by one thread at a time.
class SocketWaitSet {
 public:
  SocketWaitSet();
  ~SocketWaitSet();
  SocketWaitSet(const SocketWaitSet&) = delete;
  SocketWaitSet& operator=(const SocketWaitSet&) = delete;

  // "Bad Argument" for an empty reference or a negative descriptor. Registering a socket twice
  // for the same kind of event is harmless.
  Status WatchForRead(const ConstSocketRef& socket) { return Watch(socket, kRead); }
  Status WatchForWrite(const ConstSocketRef& socket) { return Watch(socket, kWrite); }
  Status WatchForException(const ConstSocketRef& socket) { return Watch(socket, kException); }

  // Waits until a registered socket is ready or the wake-up time (GetMonotonicMicros clock) has
  // come: at once when it has passed, never for TIME_NEVER. Without registered sockets it only
  // sleeps until the wake-up time. A wait interrupted by a signal counts as a wait without
  // events. On failure the platform's error text. The registrations are cleared either way.
  Status WaitForEvents(uint64_t wakeUpTime = TIME_NEVER);

  // About the wait that has just finished; false for sockets that were not registered for it.
  bool IsReadable(const ConstSocketRef& socket) const { return HasResult(socket, kRead); }
  bool IsWritable(const ConstSocketRef& socket) const { return HasResult(socket, kWrite); }
  bool HasException(const ConstSocketRef& socket) const { return HasResult(socket, kException); }

  // Drops the registrations made since the last wait.
  void ClearRegistrations();

  uint32_t GetNumRegisteredSockets() const { return static_cast<uint32_t>(registered_.size()); }

  // The longest single wait: a later wake-up time is reached through several waits (an early
  // return without events is harmless to every caller, which recomputes its wake-up time).
  static constexpr int64_t kMaxWaitMillis = 24LL * 60 * 60 * 1000;

 private:
  enum EventBit : uint8_t { kRead = 1, kWrite = 2, kException = 4 };

  struct Registration {
    ConstSocketRef socket;  // kept alive until the wait is over
    uint8_t events;
  };

  Status Watch(const ConstSocketRef& socket, EventBit event);
  bool HasResult(const ConstSocketRef& socket, EventBit event) const;

  std::vector<Registration> registered_;
  std::unordered_map<SocketDescriptor, uint32_t> indexOfDescriptor_;  // into registered_
  std::vector<kit_private::socket_ops::PollEntry> pollEntries_;
  // Events seen by the last wait, by descriptor (sockets with none are left out).
  std::unordered_map<SocketDescriptor, uint8_t> results_;
};

}  // namespace kit

#endif
