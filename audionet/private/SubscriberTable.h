#ifndef AUDIONET_PRIVATE_SUBSCRIBERTABLE_H
#define AUDIONET_PRIVATE_SUBSCRIBERTABLE_H

#include <cstdint>
#include <functional>

#include "kit/support/Hashtable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace audionet {

// The listeners' subscriber nodes and the packed listener count per stream that follows from
// them, kept twice by the same operations: by the supervisor on the server's thread and by the
// server's owner side on its dispatch thread (from the supervisor's 'pnsi' / 'pnsj' events).
//
// A subscriber path is a node's full path "/<host>/<session id>/ansbase/subs/<stream>"; a packed
// count holds the stream's subscribers from IPv4 hosts in bits 16 to 31 and all others in bits 0
// to 15. Paths come from the server's own node tree, whose host clauses are peer addresses; a
// host that is no address counts as IPv6. Not thread-safe: each copy belongs to one thread.

// The full paths of the current subscriber nodes (the values mean nothing), in insertion order.
using SubscriberPathSet = kit::Hashtable<kit::String, bool>;
// Stream name to packed listener count; a stream with no subscriber has no entry.
using ListenerCountTable = kit::Hashtable<kit::String, uint32_t>;
// Told a stream's new packed count (0 when its last subscriber went).
using ListenerCountNotifier = std::function<void(const kit::String& streamName, uint32_t packedCount)>;

// One subscriber's share of a packed count.
inline constexpr uint32_t kIPv4ListenerIncrement = 0x10000;
inline constexpr uint32_t kIPv6ListenerIncrement = 1;

// Counts the subscribers of every stream named by paths (the text after the last '/'; paths
// without '/' are skipped) by the address family of their host clause. Stream entries appear in
// the order their first path is met. "Out of Memory" when the table cannot grow (retCounts is
// then incomplete).
kit::Status CountListenersPerStream(const SubscriberPathSet& paths, ListenerCountTable& retCounts);

// Adds (added) or removes path; nothing happens when the set already is that way. Then the
// counts are recomputed and, with optNotifier, each stream whose count changed is reported
// (streams that lost their last subscriber with 0). When the counts cannot be computed (out of
// memory) the old counts stay and nothing is reported.
void UpdateSubscriberTable(SubscriberPathSet& paths, ListenerCountTable& counts,
                           const kit::String& path, bool added,
                           const ListenerCountNotifier* optNotifier);

}  // namespace audionet

#endif
