#ifndef KIT_NET_SOCKETWAITSET_H
#define KIT_NET_SOCKETWAITSET_H

#include <cstdint>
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
// up by the wait; the answers stay until the next wait (or DropAnswers). The set holds a
// reference to every registered socket until its wait is over, or, with KeepSocketsWithAnswers,
// until the answers about it are dropped. Used by one thread at a time.
//
// A loop that waits again and again allocates nothing once its set has seen its largest number
// of sockets: registrations and answers are found through tables that are kept and reused.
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
  // The peer's close of its side (or a reset or broken connection): a socket whose input is left
  // unread on purpose is watched for this alone. A graceful close behind input still unread
  // shows only where SeesCloseBehindUnreadInput (poll()'s POLLRDHUP); a reset always does. A
  // close the peer could not send (its data fills the closed window in front of it) shows
  // nowhere until the window opens.
  Status WatchForHangUp(const ConstSocketRef& socket) { return Watch(socket, kHangUp); }
  static bool SeesCloseBehindUnreadInput();

  // Waits until a registered socket is ready or the wake-up time (GetMonotonicMicros clock) has
  // come: at once when it has passed, never for TIME_NEVER. Without registered sockets it only
  // sleeps until the wake-up time. A wait interrupted by a signal counts as a wait without
  // events. On failure the platform's error text. The registrations are cleared either way.
  Status WaitForEvents(uint64_t wakeUpTime = TIME_NEVER);

  // About the wait that has just finished; false for sockets that were not registered for it.
  bool IsReadable(const ConstSocketRef& socket) const { return HasResult(socket, kRead); }
  bool IsWritable(const ConstSocketRef& socket) const { return HasResult(socket, kWrite); }
  bool HasException(const ConstSocketRef& socket) const { return HasResult(socket, kException); }
  bool HasHungUp(const ConstSocketRef& socket) const { return HasResult(socket, kHangUp); }

  // Drops the registrations made since the last wait.
  void ClearRegistrations();

  // While set, the sockets of a wait stay referenced as long as the answers about them stand
  // (until the next wait or DropAnswers), so that none of them can close, and its descriptor be
  // reused by another socket, while the caller still asks about the wait. Off initially.
  void KeepSocketsWithAnswers(bool keep) { keepSocketsWithAnswers_ = keep; }
  // Forgets the answers of the last wait (every question is answered false until the next wait)
  // and releases the sockets kept with them.
  void DropAnswers();

  uint32_t GetNumRegisteredSockets() const {
    return static_cast<uint32_t>(registeredSockets_.size());
  }

  // The longest single wait: a later wake-up time is reached through several waits (an early
  // return without events is harmless to every caller, which recomputes its wake-up time).
  static constexpr int64_t kMaxWaitMillis = 24LL * 60 * 60 * 1000;

 private:
  enum EventBit : uint8_t { kRead = 1, kWrite = 2, kException = 4, kHangUp = 8 };

  // Descriptor -> position in a list of poll entries, for one wait's list. Open addressing over
  // a power-of-two array; emptied in constant time by moving to a new stamp, so that a table
  // refilled for every wait allocates only when it must grow.
  class DescriptorIndex {
   public:
    // The position of descriptor, or kNotFound.
    uint32_t Find(SocketDescriptor descriptor) const;
    // Files a descriptor that is not in the table yet.
    void Add(SocketDescriptor descriptor, uint32_t position);
    void Clear();

    static constexpr uint32_t kNotFound = ~0u;

   private:
    struct Slot {
      uint64_t stamp = 0;  // the slot is in use while it equals the table's stamp
      SocketDescriptor descriptor = 0;
      uint32_t position = 0;
    };
    static constexpr uint32_t kInitialSlots = 16;
    uint32_t SlotOf(SocketDescriptor descriptor) const;
    void Grow();

    std::vector<Slot> slots_;
    uint64_t stamp_ = 1;
    uint32_t count_ = 0;
  };

  Status Watch(const ConstSocketRef& socket, EventBit event);
  bool HasResult(const ConstSocketRef& socket, EventBit event) const;

  // The next wait's registrations, in order of registration, and the sockets they hold.
  std::vector<kit_private::socket_ops::PollEntry> registered_;
  std::vector<ConstSocketRef> registeredSockets_;
  DescriptorIndex registeredIndex_;
  // The last wait's entries with their results, and (when kept) their sockets.
  std::vector<kit_private::socket_ops::PollEntry> answers_;
  std::vector<ConstSocketRef> answeredSockets_;
  DescriptorIndex answersIndex_;
  bool keepSocketsWithAnswers_ = false;
};

}  // namespace kit

#endif
