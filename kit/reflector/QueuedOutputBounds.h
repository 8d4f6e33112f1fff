#ifndef KIT_REFLECTOR_QUEUEDOUTPUTBOUNDS_H
#define KIT_REFLECTOR_QUEUEDOUTPUTBOUNDS_H

#include <cstdint>
#include <vector>

#include "kit/reflector/ServerComponent.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/LogRateLimiter.h"

namespace kit {

class AbstractReflectSession;

// Bounds on what peer connections have queued for output (their gateways' queues and what
// waits to enter them, AbstractReflectSession::GetNumPendingOutputBytes: the one outgoing queue
// of each), in all and per peer address: each connection's own limits do not
// bound many slow readers together, nor an address that opens many connections. Looked at once
// per loop cycle, after every session's input (one pass over the sessions, never a scan per
// Message):
// - over a bound, every connection of the group (all peer connections, or one address's)
//   with more than a quarter of it queued has what others' Messages would add dropped, as its
//   own reflected-output limit does (AbstractReflectSession::IsOverReflectedOutgoingLimit); a
//   reader that keeps up has little queued and loses nothing;
// - at twice a bound, the connection of the group with the most queued is to be closed, its
//   queue dropped, as its own outgoing limit does;
// - one line a second says so.
// Threads: the loop's.
class QueuedOutputBounds {
 public:
  static constexpr uint64_t kUnlimited = ~0ULL;
  // 64 MiB is what a small host can carry for all listeners; one address's share is four
  // connections' worth of reflected output (kDefaultMaxReflectedOutgoingBytes).
  static constexpr uint64_t kDefaultMaxBytesPerServer = 64 * 1024 * 1024;
  static constexpr uint64_t kDefaultMaxBytesPerAddress = 4 * 8 * 1024 * 1024;
  static constexpr uint64_t kLogInterval = 1000 * 1000;

  QueuedOutputBounds() = default;
  QueuedOutputBounds(const QueuedOutputBounds&) = delete;
  QueuedOutputBounds& operator=(const QueuedOutputBounds&) = delete;

  void SetMaxBytesPerServer(uint64_t numBytes) { maxPerServer_ = numBytes; }
  uint64_t GetMaxBytesPerServer() const { return maxPerServer_; }
  void SetMaxBytesPerAddress(uint64_t numBytes) { maxPerAddress_ = numBytes; }
  uint64_t GetMaxBytesPerAddress() const { return maxPerAddress_; }
  // What peer connections had queued at the last check.
  uint64_t GetQueuedBytes() const { return queuedBytes_; }

  // Marks the connections whose reflected output is dropped this cycle and returns those to
  // close (valid until the next call); lameDucks are never chosen.
  const std::vector<AbstractReflectSession*>& Check(const ReflectSessionTable& sessions,
                                                    const ReflectSessionTable& lameDucks);

 private:
  struct Group {
    uint64_t numBytes = 0;
    AbstractReflectSession* largest = nullptr;
    uint64_t largestBytes = 0;
    void Add(AbstractReflectSession* s, uint64_t queued);
  };
  void Bound(const Group& group, uint64_t bound, const ReflectSessionTable& lameDucks,
             const char* what);

  uint64_t maxPerServer_ = kDefaultMaxBytesPerServer;
  uint64_t maxPerAddress_ = kDefaultMaxBytesPerAddress;
  uint64_t queuedBytes_ = 0;
  // Its storage is kept across cycles.
  Hashtable<IPAddress, Group> byAddress_;
  std::vector<AbstractReflectSession*> toClose_;
  LogRateLimiter log_{kLogInterval};
};

}  // namespace kit

#endif
