/*
 * Tracks, cycle by cycle, which peer connections' input rests and why, and decides the turns among
 * connections of one address and among those waiting for the newcomers' allowance. Each session
 * carries its own State; this object holds only what one cycle gathers over all of them.
 * BeginCycle resets the cycle, then IsResting runs for every session at registration, the reads
 * call Rest, Served, WaitForNewcomersTurn, NewcomersTurnTaken or TurnTakenWithoutInput, and
 * EndService and Log close the cycle.
 */
#include "kit/reflector/InputRests.h"

#include <algorithm>

#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/reflector/WriterHolds.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"

namespace kit {

void InputRests::BeginCycle() {
  newcomersNext_ = nullptr;
  numPaused_ = numHeld_ = numWaiting_ = 0;
  pausedExample_ = heldExample_ = waitingExample_ = nullptr;
  // Dropping last cycle's entries makes HasTurn compare only against connections registered in
  // this cycle.
  longestWaitOf_.Clear();
}

bool InputRests::IsResting(AbstractReflectSession& s, bool budgetOff, bool holdsInflationRoom,
                           uint64_t now, uint64_t& wakeUpTime) {
  State& state = s.inputRest_;
  // Resets the whole State, including since, lastTaken and waitsForNewcomers, so no rest or turn
  // survives.
  if (budgetOff) state = State();
  // Waiting also in a cycle that looks at it again: its wait counts until a read takes input.
  if (state.since != 0) {
    // The first sibling seen inserts its own since and later ones keep the smaller: since 100 then
    // 40 leaves 40. On a null result the address has no entry, which HasTurn counts as having the
    // turn.
    uint64_t* earliest = longestWaitOf_.GetOrPut(s.peerAddress_, state.since);
    if (earliest != nullptr && state.since < *earliest) *earliest = state.since;
  }
  // An expired rest loses its reason but keeps since, so the wait goes on counting toward
  // kTurnWait.
  if (state.reason != Reason::kNone && !holdsInflationRoom && now >= state.until) {
    // Looked at again: a read finds out whether it may go on.
    state.reason = Reason::kNone;
  }
  if (state.reason == Reason::kNone || holdsInflationRoom) {
    // Only connections that do not rest compete, and newcomersNext_ ends up as the first by
    // TakesNewcomersTurnBefore among them.
    if (state.waitsForNewcomers &&
        (newcomersNext_ == nullptr ||
         TakesNewcomersTurnBefore(state, newcomersNext_->inputRest_, now))) {
      newcomersNext_ = &s;
    }
    return false;
  }
  // Only ever lowered: the caller passes in the earliest wake-up found so far.
  if (state.until < wakeUpTime) wakeUpTime = state.until;
  if (state.reason == Reason::kPaused) {
    if (numPaused_++ == 0) pausedExample_ = &s;
  } else if (state.reason == Reason::kWaitsForReaders) {
    if (numWaiting_++ == 0) waitingExample_ = &s;
  } else {
    if (numHeld_++ == 0) heldExample_ = &s;
  }
  return true;
}

void InputRests::Rest(AbstractReflectSession& s, Reason why, uint64_t now, uint64_t micros) {
  State& state = s.inputRest_;
  state.reason = why;
  // Set only on a wait's first rest, so later rests do not restart it; at least 1 because 0 means
  // not resting.
  if (state.since == 0) state.since = std::max<uint64_t>(now, 1);
  // No time of its own (0): looked at again after the recheck interval; and no later than its
  // turn comes.
  uint64_t rest = micros == 0 ? kRecheckInterval : std::min(micros, kRecheckInterval);
  // With now 1,000,000, since 800,000 and micros 0: rest starts at 100,000, turnAt is 1,050,000,
  // so rest becomes 50,000 and until 1,050,000, the moment HasTurn can first be true.
  const uint64_t turnAt = SaturatingTimeAdd(state.since, kTurnWait);
  if (turnAt > now) rest = std::min(rest, turnAt - now);
  state.until = SaturatingTimeAdd(now, rest);
}

void InputRests::Served(AbstractReflectSession& s, uint64_t now) {
  s.inputRest_ = State();
  // At least 1 because lastTaken 0 means never read, which goes first for the newcomers' turn.
  s.inputRest_.lastTaken = std::max<uint64_t>(now, 1);
}

void InputRests::WaitForNewcomersTurn(AbstractReflectSession& s, uint64_t now, uint64_t micros) {
  Rest(s, Reason::kHeld, now, micros);
  s.inputRest_.waitsForNewcomers = true;
}

bool InputRests::TakesNewcomersTurnBefore(const State& a, const State& b, uint64_t now) {
  const auto overdue = [now](const State& state) {
    return state.since != 0 && now >= state.since && now - state.since >= kNewcomerWaitBound;
  };
  const bool aOverdue = overdue(a);
  // Overdue ones go first, the oldest since first; otherwise the smaller lastTaken, so never read
  // (0) beats lastTaken 5,000.
  if (aOverdue != overdue(b)) return aOverdue;
  if (aOverdue) return a.since < b.since;
  return a.lastTaken < b.lastTaken;
}

void InputRests::NewcomersTurnTaken(AbstractReflectSession& s) {
  s.inputRest_.waitsForNewcomers = false;
  // With newcomersNext_ null, HasNewcomersTurn grants the turn to anyone for the rest of the
  // cycle.
  if (newcomersNext_ == &s) newcomersNext_ = nullptr;
}

void InputRests::EndService() {
  // It then stops competing next cycle unless a read calls WaitForNewcomersTurn again.
  if (newcomersNext_ != nullptr) newcomersNext_->inputRest_.waitsForNewcomers = false;
  newcomersNext_ = nullptr;
}

void InputRests::TurnTakenWithoutInput(AbstractReflectSession& s, uint64_t now) {
  // A later since puts it behind its siblings' earliest since in the next cycle, so HasTurn passes
  // to another.
  s.inputRest_.since = std::max<uint64_t>(now, 1);
}

bool InputRests::HasTurn(const AbstractReflectSession& s, uint64_t now) const {
  const State& state = s.inputRest_;
  // Siblings with equal since both have the turn.
  if (state.since == 0 || now < state.since || now - state.since < kTurnWait) return false;
  const uint64_t* earliest = longestWaitOf_.Get(s.peerAddress_);
  return earliest == nullptr || *earliest >= state.since;
}

// Written whether or not the server's own logging is on: they tell why peers stall.
void InputRests::Log(uint64_t now, const PeerBudget& budget, const WriterHolds& holds,
                     uint32_t numPeerSessions) {
  struct Kind {
    uint32_t count;
    const AbstractReflectSession* example;
    LogRateLimiter& limiter;
    const char* name;
    const char* why;
  };
  const Kind kinds[] = {
      {numPaused_, pausedExample_, pausedLog_, "paused", "its address owes its burst"},
      {numHeld_, heldExample_, heldLog_, "held",
       "its next Message, sent to each peer connection it may reach, is more than its address "
       "may have queued now"},
  };
  for (const Kind& kind : kinds) {
    uint64_t numCycles = 0;
    // The limiter's Count decides whether a line may go out now.
    if (kind.count == 0 || kind.example == nullptr || !kind.limiter.Count(now, &numCycles)) {
      continue;
    }
    const AbstractReflectSession& s = *kind.example;
    KIT_LOG(LogLevel::Warning,
            "Input of %u peer connections %s, e.g. %s (%s): its address [%s] owes %llu bytes "
            "queued on its behalf, paid at %llu bytes a second; the %u owing addresses owe %llu "
            "bytes, paid at up to %llu bytes a second together (%u peer connections).\n",
            kind.count, kind.name, s.GetSessionDescriptionString().Cstr(), kind.why,
            s.GetPeerAddress().ToString().Cstr(),
            static_cast<unsigned long long>(budget.GetDebt(s.GetPeerAddress())),
            static_cast<unsigned long long>(budget.GetAllowance()), budget.GetNumOwingAddresses(),
            static_cast<unsigned long long>(budget.GetTotalDebt()),
            static_cast<unsigned long long>(budget.GetMaxBytesPerServer()), numPeerSessions);
  }
  // Waiting connections get their own line because it reports WriterHolds, not the budget.
  uint64_t numCycles = 0;
  if (numWaiting_ > 0 && waitingExample_ != nullptr && waitingLog_.Count(now, &numCycles)) {
    const AbstractReflectSession& s = *waitingExample_;
    KIT_LOG(LogLevel::Warning,
            "Input of %u peer connections waits for their readers, e.g. %s: its address [%s] "
            "holds %llu bytes of reports for subscribers the server paces, more than its share "
            "(%llu bytes); %u addresses hold %llu bytes (%u peer connections).\n",
            numWaiting_, s.GetSessionDescriptionString().Cstr(),
            s.GetPeerAddress().ToString().Cstr(),
            static_cast<unsigned long long>(holds.GetHeldFor(s.GetPeerAddress())),
            static_cast<unsigned long long>(holds.GetShare()), holds.GetNumAddresses(),
            static_cast<unsigned long long>(holds.GetTotal()), numPeerSessions);
  }
  // The counts stay for the getters until BeginCycle.
  pausedExample_ = heldExample_ = waitingExample_ = nullptr;
}

}  // namespace kit
