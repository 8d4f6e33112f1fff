#include "audionet/private/UplinkJudgement.h"

#include <algorithm>

#include "kit/support/Hashtable.h"
#include "kit/support/Log.h"

namespace audionet {

bool UplinkJudgement::Loses(const Listener& listener) {
  if (listener.sent < kMinDatagramsJudged) return false;
  // A listener asks at most once for each datagram it had; more says nothing more.
  const uint64_t asked = std::min(listener.askedAgain, listener.sent);
  return asked >= kMinLostDatagrams && asked * kLossShareDivisor >= listener.sent;
}

uint32_t UplinkJudgement::NumOlderAnswering(const kit::Queue<Listener>& listeners) {
  // Those that seem gone report nothing: the older half of those that answer is judged.
  uint32_t numAnswering = 0;
  for (const Listener& listener : listeners) {
    if (!listener.seemsGone) ++numAnswering;
  }
  return std::min(numAnswering, std::max<uint32_t>(2, (numAnswering + 1) / 2));
}

bool UplinkJudgement::OlderAnswererLoses(const kit::Queue<Listener>& listeners, bool& retScattered,
                                         bool& retLosesAShareScattered) {
  retScattered = false;
  retLosesAShareScattered = false;
  const uint32_t numOlder = NumOlderAnswering(listeners);
  uint32_t numSeen = 0;
  bool loses = false;
  for (uint32_t i = 0; i < listeners.GetNumItems() && numSeen < numOlder; ++i) {
    const Listener& listener = listeners[i];
    if (listener.seemsGone) continue;
    ++numSeen;
    // A few datagrams a window are enough here: those that seem gone cost little to let go,
    // and a listener that asks for a gap's first datagram only reports less than it lost.
    if (listener.sent >= kMinDatagramsJudged && listener.askedAgain >= kMinLostDatagrams) {
      loses = true;
      retScattered = retScattered || IsScattered(listener);
      retLosesAShareScattered =
          retLosesAShareScattered || (Loses(listener) && IsScattered(listener));
    }
  }
  return loses;
}

bool UplinkJudgement::OlderListenersLoseTogether(const kit::Queue<Listener>& listeners,
                                                 bool& retScattered) {
  retScattered = false;
  const uint32_t numOlder = NumOlderAnswering(listeners);
  // Listeners at one address share their path: one vote each address.
  kit::Hashtable<kit::IPAddress, bool> addresses;
  kit::Hashtable<kit::IPAddress, bool> losing;
  kit::Hashtable<kit::IPAddress, bool> scattered;
  uint32_t numSeen = 0;
  for (uint32_t i = 0; i < listeners.GetNumItems() && numSeen < numOlder; ++i) {
    const Listener& listener = listeners[i];
    if (listener.seemsGone) continue;
    ++numSeen;
    if (listener.sent < kMinDatagramsJudged) continue;
    const kit::IPAddress key = listener.address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX);
    if (addresses.Put(key, true).IsError()) KIT_WARN_OUT_OF_MEMORY();
    if (!Loses(listener)) continue;
    if (losing.Put(key, true).IsError()) KIT_WARN_OUT_OF_MEMORY();
    if (IsScattered(listener) && scattered.Put(key, true).IsError()) KIT_WARN_OUT_OF_MEMORY();
  }
  const auto together = [&addresses](uint32_t numLosing) {
    return numLosing >= kMinLosingAddresses &&
           numLosing * kLosingShareDivisor >= addresses.GetNumItems();
  };
  retScattered = together(scattered.GetNumItems());
  return together(losing.GetNumItems());
}

UplinkJudgement::Verdict UplinkJudgement::Judge(const kit::Queue<Listener>& listeners,
                                                const Window& window, uint64_t now,
                                                kit::Queue<kit::String>& retLetGo) {
  retLetGo.Clear();
  bool answererScattered = false;
  bool answererLosesAShareScattered = false;
  olderAnswererLost_ =
      OlderAnswererLoses(listeners, answererScattered, answererLosesAShareScattered);
  bool anySeemGone = false;
  for (const Listener& listener : listeners) anySeemGone = anySeemGone || listener.seemsGone;
  const uint32_t numServed = listeners.GetNumItems();
  const uint32_t numAtStart = numAtWindowStart_;
  numAtWindowStart_ = numServed;
  if (answererLosesAShareScattered) {
    ++answererScatteredWindows_;
    if (windowsSinceQuiet_ < UINT32_MAX && ++windowsSinceQuiet_ == 1) numAtLossStart_ = numServed;
  } else {
    // Served through all of it without such a loss.
    answererScatteredWindows_ = 0;
    windowsSinceQuiet_ = 0;
    numQuiet_ = std::min(numAtStart, numServed);
  }

  if (window.datagrams >= kMinDatagramsJudged && window.shortFanOuts * 2 > window.datagrams) {
    // The host's own queue is full: the room is what it carried, at once.
    const uint64_t carried = window.sends / window.datagrams;
    LetGoBeyond(static_cast<uint32_t>(std::min<uint64_t>(carried, UINT32_MAX)), listeners, now,
                retLetGo);
    return Verdict::kFullHostQueue;
  }
  const uint32_t backlogRoom = BacklogRoom(window, numServed);
  if (backlogRoom > 0) {
    LetGoBeyond(backlogRoom, listeners, now, retLetGo);
    return Verdict::kFullBacklog;
  }
  bool scattered = false;
  if (OlderListenersLoseTogether(listeners, scattered)) {
    roomTime_ = now;  // no probe while the link loses
    scatteredWindows_ = scattered ? scatteredWindows_ + 1 : 0;
    if (scattered && windowsSinceQuiet_ == 1 && LossCameWithNewcomers(numServed)) {
      // The link began to lose as the newcomers came: they go before the next window.
      LetGoBeyond(numQuiet_, listeners, now, retLetGo);
      return Verdict::kFullJoinedLoss;
    }
    if (++losingWindows_ < kLosingWindowsForFull && scatteredWindows_ < kScatteredWindowsForFull) {
      return Verdict::kLosing;
    }
    // Those the link carried before it began to lose; all but the newest when it never did.
    const uint32_t carried = numCarried_ > 0 ? numCarried_ : numServed - 1;
    LetGoBeyond(carried, listeners, now, retLetGo);
    return Verdict::kFullLosses;
  }
  losingWindows_ = 0;
  scatteredWindows_ = 0;
  if (answererScatteredWindows_ >= kScatteredWindowsForFull && LossCameWithNewcomers(numServed)) {
    // The loss came with those that joined as it began.
    LetGoBeyond(numQuiet_, listeners, now, retLetGo);
    return Verdict::kFullJoinedLoss;
  }
  if (anySeemGone && olderAnswererLost_) {
    roomTime_ = now;
    seemingGoneScatteredWindows_ = answererScattered ? seemingGoneScatteredWindows_ + 1 : 0;
    if (++seemingGoneWindows_ < kLosingWindowsForFull &&
        seemingGoneScatteredWindows_ < kScatteredWindowsForFull) {
      return Verdict::kLosing;
    }
    seemingGoneWindows_ = 0;
    seemingGoneScatteredWindows_ = 0;
    LetGoSeemingGone(listeners, retLetGo);
    return Verdict::kSeemingGoneLetGo;
  }
  seemingGoneWindows_ = 0;
  seemingGoneScatteredWindows_ = 0;
  // Served through all of it: what was there at its start, and fewer where some left.
  numCarried_ = std::min(numAtStart, numServed);
  // Carried at its room for a while: one more listener may try.
  if (room_ > 0 && numServed >= room_ && now - roomTime_ >= kProbeIntervalMicros) {
    ++room_;
    roomTime_ = now;
  }
  return Verdict::kCarried;
}

bool UplinkJudgement::LossCameWithNewcomers(uint32_t numServed) const {
  return numQuiet_ > 0 && numAtLossStart_ > numQuiet_ && numServed > numQuiet_ &&
         windowsSinceQuiet_ <= kJoinedLossWindows;
}

uint32_t UplinkJudgement::BacklogRoom(const Window& window, uint32_t numServed) {
  if (numServed == 0 || window.made < kMinDatagramsJudged) return 0;
  if (window.waitingAtEnd * kBacklogShareDivisor <= window.made) return 0;
  if (window.waitingAtEnd <= window.waitingAtStart) return 0;
  const uint64_t growth = window.waitingAtEnd - window.waitingAtStart;
  if (growth * kBacklogGrowthDivisor <= window.made) return 0;
  // What went out of what was made is the share of the listeners the uplink carried.
  const uint64_t wentOut = growth < window.made ? window.made - growth : 0;
  return static_cast<uint32_t>(std::max<uint64_t>(1, wentOut * numServed / window.made));
}

void UplinkJudgement::LetGoSeemingGone(const kit::Queue<Listener>& listeners,
                                       kit::Queue<kit::String>& retLetGo) {
  const uint32_t numServed = listeners.GetNumItems();
  // Never more than half at once, never the last one (one that answers stays in any case).
  uint32_t numToGo = std::max<uint32_t>(1, numServed / 2);
  for (uint32_t i = numServed; i-- > 0 && numToGo > 0;) {
    if (!listeners[i].seemsGone) continue;
    if (retLetGo.AddTail(listeners[i].id).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return;
    }
    --numToGo;
  }
}

void UplinkJudgement::LetGoBeyond(uint32_t room, const kit::Queue<Listener>& listeners,
                                  uint64_t now, kit::Queue<kit::String>& retLetGo) {
  const uint32_t numServed = listeners.GetNumItems();
  losingWindows_ = 0;
  scatteredWindows_ = 0;
  seemingGoneWindows_ = 0;
  seemingGoneScatteredWindows_ = 0;
  answererScatteredWindows_ = 0;
  roomTime_ = now;
  // Never the last one, never more than half at once: the next window judges afresh.
  const uint32_t maxLetGo = std::max<uint32_t>(1, numServed / 2);
  room = std::max(room, numServed > maxLetGo ? numServed - maxLetGo : 1);
  room = std::max<uint32_t>(1, std::min(room, numServed > 1 ? numServed - 1 : 1));
  room_ = room;
  numCarried_ = std::min(numCarried_, room);
  if (numServed <= room) return;
  uint32_t numToGo = numServed - room;
  kit::Hashtable<kit::String, bool> going;
  // Those that seem gone first, the newest of them first; then the newest that answer.
  for (int pass = 0; pass < 2 && numToGo > 0; ++pass) {
    for (uint32_t i = numServed; i-- > 0 && numToGo > 0;) {
      const Listener& listener = listeners[i];
      if ((pass == 0 && !listener.seemsGone) || going.ContainsKey(listener.id)) continue;
      if (going.Put(listener.id, true).IsError() || retLetGo.AddTail(listener.id).IsError()) {
        KIT_WARN_OUT_OF_MEMORY();
        return;
      }
      --numToGo;
    }
  }
}

}  // namespace audionet
