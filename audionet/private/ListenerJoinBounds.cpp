/*
 * Admits or refuses unicast listeners by address, keeping three structures in step: a live
 * listener count per address, a queue of recent joins (oldest first), and a per-address count of
 * the joins in that queue. Join first drops joins that have left the window, then checks the
 * listener cap and the address's share, and only then records the join in all three. Leave lowers
 * only the live count. Withdraw also takes back the newest queued join. Every queued join is
 * counted exactly once in recentJoinsPerAddress_, and an address with no queued joins has no entry
 * there.
 */
#include "audionet/private/ListenerJoinBounds.h"

#include <algorithm>

#include "kit/support/Log.h"

namespace audionet {

namespace {

const char* Plural(uint64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

}  // namespace

kit::IPAddress ListenerJoinBounds::KeyOf(const kit::IPAddress& address) {
  return address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX);
}

void ListenerJoinBounds::ForgetOldJoins(uint64_t now) {
  // The queue is oldest first, so the loop can stop at the first join still inside the window.
  while (recentJoins_.HasItems() && now - recentJoins_.Head().time >= kJoinWindowMicros) {
    const kit::IPAddress key = recentJoins_.Head().address;
    (void)recentJoins_.RemoveHead();
    uint32_t* count = recentJoinsPerAddress_.Get(key);
    // The entry is removed rather than left at zero, so GetNumItems stays the number of addresses
    // that joined within the window, which ShareOf relies on.
    if (count != nullptr && *count > 1) {
      --*count;
    } else {
      (void)recentJoinsPerAddress_.Remove(key);
    }
  }
}

uint32_t ListenerJoinBounds::ShareOf(const kit::IPAddress& key) const {
  // An address not yet in the table counts itself, so the divisor is never zero; an address
  // already present is not counted twice.
  const uint32_t numJoining =
      recentJoinsPerAddress_.GetNumItems() + (recentJoinsPerAddress_.ContainsKey(key) ? 0 : 1);
  // Example with 10 joins a second and a floor of 2: three other addresses plus a new one give
  // 10/4 = 2, so the share is 2; six others plus a new one give 10/7 = 1, which the floor raises
  // to 2.
  return std::max(limits_.minJoinsPerAddress, limits_.joinsPerSecond / numJoining);
}

kit::Status ListenerJoinBounds::Join(const kit::IPAddress& address, const kit::String& streamName,
                                     uint64_t now) {
  ForgetOldJoins(now);
  const kit::IPAddress key = KeyOf(address);
  kit::Status why;
  // The listener cap is checked first, so an address over both limits is reported as full.
  if (GetNumListeners(key) >= limits_.listenersPerAddress) {
    why = kAddressFull;
  } else if (recentJoinsPerAddress_.GetWithDefault(key, 0) >= ShareOf(key)) {
    why = kTooManyJoins;
  }
  if (why.IsError()) {
    LogRefusal(address, streamName, why, now);
    return why;
  }
  // Entries are created at zero and raised only after every allocation below has succeeded, so a
  // failed join leaves the counts as they were.
  uint32_t* count = listenersPerAddress_.GetOrPut(key, 0);
  if (count == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  uint32_t* recent = recentJoinsPerAddress_.GetOrPut(key, 0);
  if (recent == nullptr || recentJoins_.AddTail(RecentJoin{now, key}).IsError()) {
    // An entry is removed only when it is still at zero, which means GetOrPut just made it;
    // entries that existed before stay.
    if (recent != nullptr && *recent == 0) (void)recentJoinsPerAddress_.Remove(key);
    if (*count == 0) (void)listenersPerAddress_.Remove(key);
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  ++*recent;
  ++*count;
  return kit::StatusOK;
}

void ListenerJoinBounds::Leave(const kit::IPAddress& address) {
  const kit::IPAddress key = KeyOf(address);
  uint32_t* count = listenersPerAddress_.Get(key);
  if (count == nullptr) return;
  if (*count > 1) {
    --*count;
  } else {
    (void)listenersPerAddress_.Remove(key);
  }
}

void ListenerJoinBounds::Withdraw(const kit::IPAddress& address) {
  Leave(address);
  const kit::IPAddress key = KeyOf(address);
  uint32_t* recent = recentJoinsPerAddress_.Get(key);
  if (recent == nullptr) return;  // its second is over
  // The scan runs from the newest join, so only the latest join of the address is taken back.
  for (uint32_t i = recentJoins_.GetNumItems(); i > 0; --i) {
    if (recentJoins_[i - 1].address != key) continue;
    (void)recentJoins_.RemoveItemAt(i - 1);
    if (*recent > 1) {
      --*recent;
    } else {
      (void)recentJoinsPerAddress_.Remove(key);
    }
    return;
  }
}

uint32_t ListenerJoinBounds::GetNumListeners(const kit::IPAddress& address) const {
  return listenersPerAddress_.GetWithDefault(KeyOf(address), 0);
}

uint32_t ListenerJoinBounds::GetNumRecentJoins(const kit::IPAddress& address, uint64_t now) {
  ForgetOldJoins(now);
  return recentJoinsPerAddress_.GetWithDefault(KeyOf(address), 0);
}

uint32_t ListenerJoinBounds::GetJoinShare(const kit::IPAddress& address, uint64_t now) {
  ForgetOldJoins(now);
  return ShareOf(KeyOf(address));
}

void ListenerJoinBounds::LogRefusal(const kit::IPAddress& address, const kit::String& streamName,
                                    const kit::Status& why, uint64_t now) {
  uint64_t numRefused = 0;
  // Count tallies every refusal but returns false within the interval, so most refusals only add
  // to the number in the next line.
  if (!refusalLog_.Count(now, &numRefused)) return;
  kit::String reason;
  if (why == kAddressFull) {
    reason = kit::String::Format(
        "its address has as many listeners as one address may have (at most %u per address)",
        static_cast<unsigned>(limits_.listenersPerAddress));
  } else {
    const kit::IPAddress key = KeyOf(address);
    // Computed the same way as in ShareOf, so the line shows the divisor that produced the share.
    const uint32_t numJoining =
        recentJoinsPerAddress_.GetNumItems() + (recentJoinsPerAddress_.ContainsKey(key) ? 0 : 1);
    const uint32_t share = ShareOf(key);
    reason = kit::String::Format(
        "its address joined its share of the listeners of the last second (%u %s a second "
        "while %u %s)",
        static_cast<unsigned>(share), Plural(share, "listener", "listeners"),
        static_cast<unsigned>(numJoining), Plural(numJoining, "address joins", "addresses join"));
  }
  KIT_LOG(kit::LogLevel::Warning,
          "Refused a listener of stream [%s] at %s: %s; it was told. %llu %s refused since the "
          "last such line\n",
          streamName.Cstr(), address.ToString().Cstr(), reason.Cstr(),
          static_cast<unsigned long long>(numRefused), Plural(numRefused, "listener", "listeners"));
}

}  // namespace audionet
