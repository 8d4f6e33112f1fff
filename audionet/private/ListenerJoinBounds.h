#ifndef AUDIONET_PRIVATE_LISTENERJOINBOUNDS_H
#define AUDIONET_PRIVATE_LISTENERJOINBOUNDS_H

#include <cstdint>

#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace audionet {

// How many unicast listeners the server takes: at most kMaxListenersPerAddress at once from one
// address (all its connections and streams together), and at most kMaxJoinsPerSecond joining
// within any second, whatever their addresses. Each listener costs the sender's uplink a stream
// of its own, and addresses are cheap on a LAN: a crowd of new listeners must not fill the
// uplink that the listeners already there need. A join refused is logged (at most one line a
// second, with the count) and its listener is told by its session.
//
// One object per server, shared by the accept factory and its sessions. Threads: the server's
// thread only. Times are the caller's (the kit's monotonic clock).
class ListenerJoinBounds : public kit::RefCountable {
 public:
  // A few listener programs on one machine, each receiving a stream or two; more from one
  // address is someone taking the uplink from everyone else.
  static constexpr uint32_t kMaxListenersPerAddress = 8;
  // A room of listeners starting at once joins within a few seconds; a storm of new addresses
  // is held to a pace at which the sender finds out whether its uplink carries them before
  // the next ones come.
  static constexpr uint32_t kMaxJoinsPerSecond = 10;

  struct Limits {
    uint32_t listenersPerAddress = kMaxListenersPerAddress;
    uint32_t joinsPerSecond = kMaxJoinsPerSecond;
  };

  // Refused: the address has its listeners already.
  static constexpr kit::Status kAddressFull{"The listener's address has too many listeners"};
  // Refused: too many listeners joined within the last second.
  static constexpr kit::Status kTooManyJoins{"Too many listeners joined within a second"};

  ListenerJoinBounds() : ListenerJoinBounds(Limits()) {}
  explicit ListenerJoinBounds(const Limits& limits) : limits_(limits) {}

  // A listener of `address` joins at `now`: OK and counted, or kAddressFull / kTooManyJoins
  // (logged as a refusal of the listener's stream).
  kit::Status Join(const kit::IPAddress& address, const kit::String& streamName, uint64_t now);
  // A listener of `address` counted by Join has gone.
  void Leave(const kit::IPAddress& address);

  uint32_t GetNumListeners(const kit::IPAddress& address) const;
  const Limits& GetLimits() const { return limits_; }

 private:
  static kit::IPAddress KeyOf(const kit::IPAddress& address);
  void LogRefusal(const kit::IPAddress& address, const kit::String& streamName,
                  const kit::Status& why, uint64_t now);

  const Limits limits_;
  kit::Hashtable<kit::IPAddress, uint32_t> listenersPerAddress_;
  // The times of the joins within the last second, oldest first (at most joinsPerSecond).
  kit::Queue<uint64_t> joinTimes_;
  kit::LogRateLimiter refusalLog_;
};

using ListenerJoinBoundsRef = kit::Ref<ListenerJoinBounds>;

}  // namespace audionet

#endif
