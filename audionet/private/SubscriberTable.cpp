/*
 * Keeps the subscriber path set and the packed per-stream listener counts in step.
 * UpdateSubscriberTable changes the set, then rebuilds every count from scratch with
 * CountListenersPerStream, which sorts each path's host clause by address family. It reports the
 * differences to the notifier before putting the new table in place. Because the counts are always
 * recomputed from the whole set, the supervisor's copy and the owner-side copy agree whenever they
 * have seen the same adds and removes.
 */
#include "audionet/private/SubscriberTable.h"

#include <utility>

#include "kit/support/IPAddress.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

// The host clause of "/<host>/...": from the second character up to the next '/'.
kit::String HostOf(const kit::String& path) {
  const int32_t end = path.IndexOf('/', 1);
  return end < 0 ? path.Substring(1) : path.Substring(1, static_cast<uint32_t>(end));
}

uint32_t IncrementFor(const kit::String& host) {
  kit::IPAddress address;
  // IPv4-mapped IPv6 addresses are held as IPv4 too, so they count as IPv4 listeners.
  if (address.SetFromString(host).IsOK() && address.IsIPv4()) return kIPv4ListenerIncrement;
  return kIPv6ListenerIncrement;
}

}  // namespace

kit::Status CountListenersPerStream(const SubscriberPathSet& paths, ListenerCountTable& retCounts) {
  retCounts.Clear();
  for (auto it = paths.GetIterator(); it.HasData(); ++it) {
    const kit::String& path = it.GetKey();
    const int32_t lastSlash = path.LastIndexOf('/');
    if (lastSlash < 0) continue;
    const kit::String streamName = path.Substring(static_cast<uint32_t>(lastSlash) + 1);
    // GetOrPut inserts 0 the first time a stream is seen, which is why entries follow the order of
    // their first path. Two IPv4 hosts and one IPv6 host on "music" sum to 0x20001.
    uint32_t* count = retCounts.GetOrPut(streamName, 0);
    if (count == nullptr) {
      KIT_WARN_OUT_OF_MEMORY();
      return kit::OutOfMemory;
    }
    *count += IncrementFor(HostOf(path));
  }
  return kit::StatusOK;
}

void UpdateSubscriberTable(SubscriberPathSet& paths, ListenerCountTable& counts,
                           const kit::String& path, bool added,
                           const ListenerCountNotifier* optNotifier) {
  if (added) {
    if (paths.ContainsKey(path)) return;
    if (paths.Put(path, true).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return;
    }
  } else if (paths.Remove(path).IsError()) {
    return;  // not known: nothing changes
  }

  ListenerCountTable newCounts;
  if (CountListenersPerStream(paths, newCounts).IsError()) return;

  if (optNotifier != nullptr && *optNotifier) {
    for (auto it = newCounts.GetIterator(); it.HasData(); ++it) {
      // A stream missing from the old table compares against 0, so its first subscriber is
      // reported as a change.
      if (it.GetValue() != counts.GetWithDefault(it.GetKey(), 0)) {
        (*optNotifier)(it.GetKey(), it.GetValue());
      }
    }
    // This second pass catches the streams that vanished from newCounts, which the first pass
    // cannot see.
    for (auto it = counts.GetIterator(); it.HasData(); ++it) {
      if (!newCounts.ContainsKey(it.GetKey())) (*optNotifier)(it.GetKey(), 0);
    }
  }
  // Moved in only after notifying, because the comparisons above read the old counts.
  counts = std::move(newCounts);
}

}  // namespace audionet
