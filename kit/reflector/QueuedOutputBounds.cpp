/*
 * Measures each pass how much output every peer connection has queued: its gateway's outgoing
 * bytes plus its session's pending output, summed per peer address and for the whole server. Check
 * flags each session that holds a large share while its group is over its bound. Bound then picks
 * the largest holder of each over-bound group and logs at a limited rate. Check returns the
 * sessions to close, which are those whose group holds more than twice its bound.
 */
#include "kit/reflector/QueuedOutputBounds.h"

#include <algorithm>

#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"

namespace kit {

static_assert(QueuedOutputBounds::kDefaultMaxBytesPerAddress ==
                  4 * AbstractReflectSession::kDefaultMaxReflectedOutgoingBytes,
              "one address's share is four connections' reflected output");

// On a tie the first session added stays the largest.
void QueuedOutputBounds::Group::Add(AbstractReflectSession* s, uint64_t queued) {
  numBytes += queued;
  if (queued > largestBytes) {
    largest = s;
    largestBytes = queued;
  }
}

const std::vector<AbstractReflectSession*>& QueuedOutputBounds::Check(
    const ReflectSessionTable& sessions, const ReflectSessionTable& lameDucks) {
  toClose_.clear();
  const bool perAddress = maxPerAddress_ != kUnlimited;
  if (maxPerServer_ == kUnlimited && !perAddress) return toClose_;
  Group all;
  byAddress_.Clear();
  for (auto it = sessions.GetIterator(); it.HasData(); ++it) {
    AbstractReflectSession* s = it.GetValue().get();
    if (s == nullptr) continue;
    // Reset on every session, even ones skipped below, so a flag from the last pass never lingers.
    s->outputOverSharedBound_ = false;
    const AbstractMessageIOGatewayRef& gateway = s->GetGateway();
    if (!s->peerConnection_ || !gateway) continue;
    const uint64_t queued = gateway->GetNumOutgoingBytes() + s->GetNumPendingOutputBytes();
    // Idle connections join no group, so an address with nothing queued has no entry in
    // byAddress_.
    if (queued == 0) continue;
    all.Add(s, queued);
    if (!perAddress) continue;
    if (Group* group = byAddress_.GetOrPut(s->peerAddress_)) group->Add(s, queued);
  }
  queuedBytes_ = all.numBytes;
  const bool serverOver = all.numBytes > maxPerServer_;
  for (auto it = sessions.GetIterator(); it.HasData(); ++it) {
    AbstractReflectSession* s = it.GetValue().get();
    if (s == nullptr || !s->peerConnection_ || !s->GetGateway()) continue;
    const uint64_t queued =
        s->GetGateway()->GetNumOutgoingBytes() + s->GetNumPendingOutputBytes();
    // Over when its group is over its bound and this session alone holds more than a quarter of
    // that bound; e.g. at 1 MiB per server with 1.2 MiB queued in all, 300 KiB is flagged, 200 KiB
    // is not.
    bool over = serverOver && queued > maxPerServer_ / 4;
    if (!over && perAddress && queued > maxPerAddress_ / 4) {
      const Group* group = byAddress_.Get(s->peerAddress_);
      over = group != nullptr && group->numBytes > maxPerAddress_;
    }
    s->outputOverSharedBound_ = over;
  }
  for (auto it = byAddress_.GetIterator(); it.HasData(); ++it) {
    Bound(it.GetValue(), maxPerAddress_, lameDucks, "its address's");
  }
  Bound(all, maxPerServer_, lameDucks, "all peer connections'");
  return toClose_;
}

void QueuedOutputBounds::Bound(const Group& group, uint64_t bound,
                               const ReflectSessionTable& lameDucks, const char* what) {
  AbstractReflectSession* largest = group.largest;
  if (group.numBytes <= bound || largest == nullptr) return;
  if (lameDucks.ContainsKey(largest->GetSessionIDString())) return;
  // Closes only beyond twice the bound; the subtraction cannot wrap, since numBytes exceeds bound
  // here. With a 1 MiB bound, 2.5 MiB closes the largest, 1.5 MiB only logs.
  const bool close = group.numBytes - bound > bound;
  // A session already picked through its address's group is neither logged nor added again by the
  // server's check.
  if (close && std::find(toClose_.begin(), toClose_.end(), largest) != toClose_.end()) return;
  uint64_t numSinceLastLine = 0;
  // Written whether or not the server's own logging is on, as the per-connection limit's is.
  if (log_.Count(GetMonotonicMicros(), &numSinceLastLine)) {
    KIT_LOG(LogLevel::Warning,
            "%llu bytes of output queued for %s peer connections, more than their bound of "
            "%llu: %s %s, which holds the most (%llu bytes).\n",
            static_cast<unsigned long long>(group.numBytes), what,
            static_cast<unsigned long long>(bound),
            close ? "closed the connection for" : "dropping other peers' Messages to, e.g.,",
            largest->GetSessionDescriptionString().Cstr(),
            static_cast<unsigned long long>(group.largestBytes));
  }
  if (close) toClose_.push_back(largest);
}

}  // namespace kit
