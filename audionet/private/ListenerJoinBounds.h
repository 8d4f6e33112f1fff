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

// How many unicast listeners the server takes, shared out by address: at most
// kMaxListenersPerAddress at once from one address (all its connections and streams together),
// and within any second at most its share of the joins: kMaxJoinsPerSecond divided among the
// addresses that joined within that second (itself included), and never less than
// kMinJoinsPerAddress. Each listener costs the sender's uplink a stream of its own, and addresses
// are cheap on a LAN: a crowd of new listeners must not fill the uplink that the listeners
// already there need, and no address may keep the others out.
//
// An address is refused only for what it took itself: its share depends on how many addresses
// join, never on how many joins the others made, so an address that cycles joins uses up its
// own share and nobody else's. A join that did not become a listener (Withdraw) gives its place
// in the second back at once; a listener that leaves (Leave) gives back its address's place at
// once, while its join stays counted until its second is over, so that leaving and joining
// again is held to the address's share. A join refused is logged (at most one line a second,
// with the count) and its listener is told by its session.
//
// An address is its IP address without its interface index: one link-local address reached
// through two interfaces is one address.
//
// One object per server, shared by the accept factory and its sessions. Threads: the server's
// thread only. Times are the caller's (the kit's monotonic clock).
class ListenerJoinBounds : public kit::RefCountable {
 public:
  // A few listener programs on one machine, each receiving a stream or two; more from one
  // address is someone taking the uplink from everyone else.
  static constexpr uint32_t kMaxListenersPerAddress = 8;
  // A room of listeners starting at once joins within a few seconds; a storm of new listeners
  // from a few addresses is held to a pace at which the sender finds out whether its uplink
  // carries them before the next ones come. One address joining alone may take all of it (a
  // machine starting its listener programs at once).
  static constexpr uint32_t kMaxJoinsPerSecond = 10;
  // What every address may join within a second however many others join: two listener
  // programs on one machine starting together among a crowd of others.
  static constexpr uint32_t kMinJoinsPerAddress = 2;
  // The span within which joins are counted.
  static constexpr uint64_t kJoinWindowMicros = 1000 * 1000;

  struct Limits {
    uint32_t listenersPerAddress = kMaxListenersPerAddress;
    uint32_t joinsPerSecond = kMaxJoinsPerSecond;
    uint32_t minJoinsPerAddress = kMinJoinsPerAddress;
  };

  // Refused: the address has its listeners already.
  static constexpr kit::Status kAddressFull{"The listener's address has too many listeners"};
  // Refused: the address joined its share of listeners within the last second.
  static constexpr kit::Status kTooManyJoins{
      "The listener's address joined its share of listeners within the last second"};

  ListenerJoinBounds() : ListenerJoinBounds(Limits()) {}
  explicit ListenerJoinBounds(const Limits& limits) : limits_(limits) {}

  // A listener of `address` joins at `now`: OK and counted, or kAddressFull / kTooManyJoins
  // (logged as a refusal of the listener's stream).
  kit::Status Join(const kit::IPAddress& address, const kit::String& streamName, uint64_t now);
  // A listener of `address` counted by Join has gone: its address's place comes back; its join
  // stays counted within its second.
  void Leave(const kit::IPAddress& address);
  // The latest join of `address` counted by Join did not become a listener: its address's
  // place and its place among the second's joins come back.
  void Withdraw(const kit::IPAddress& address);

  uint32_t GetNumListeners(const kit::IPAddress& address) const;
  // The joins of `address` counted within the second before `now`, and what it may join
  // within it: its share while as many addresses as now join.
  uint32_t GetNumRecentJoins(const kit::IPAddress& address, uint64_t now);
  uint32_t GetJoinShare(const kit::IPAddress& address, uint64_t now);
  const Limits& GetLimits() const { return limits_; }

 private:
  struct RecentJoin {
    uint64_t time;
    kit::IPAddress address;  // its key
  };

  static kit::IPAddress KeyOf(const kit::IPAddress& address);
  // Forgets the joins older than a second before now.
  void ForgetOldJoins(uint64_t now);
  uint32_t ShareOf(const kit::IPAddress& key) const;
  void LogRefusal(const kit::IPAddress& address, const kit::String& streamName,
                  const kit::Status& why, uint64_t now);

  const Limits limits_;
  kit::Hashtable<kit::IPAddress, uint32_t> listenersPerAddress_;
  // The joins within the last second, oldest first, and how many of them each address made
  // (an address that made none has no entry).
  kit::Queue<RecentJoin> recentJoins_;
  kit::Hashtable<kit::IPAddress, uint32_t> recentJoinsPerAddress_;
  kit::LogRateLimiter refusalLog_;
};

using ListenerJoinBoundsRef = kit::Ref<ListenerJoinBounds>;

}  // namespace audionet

#endif
