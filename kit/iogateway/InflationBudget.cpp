/*
 * Implements the budget's three parts with counts only: held bytes, with a line of tickets kept in
 * a map in arrival order; work per cycle; and rounds, in which each claim's turnRound says whether
 * it is still owed a turn. A thread-local pointer, set and restored by Scope, makes the running
 * loop's budget reachable through GetCurrent.
 */
#include "kit/iogateway/InflationBudget.h"

#include <algorithm>

namespace kit {

namespace {

thread_local InflationBudget* currentBudget = nullptr;

}  // namespace

InflationBudget::InflationBudget(uint64_t maxHeldBytes, uint32_t maxBytesPerCycle)
    : maxHeldBytes_(maxHeldBytes), maxBytesPerCycle_(maxBytesPerCycle) {}

void InflationBudget::BeginCycle() {
  ++cycle_;
  // A new round begins when a frame was refused this cycle while work remained and some frames
  // were still owed a turn, since those frames did not ask for it.
  if (refusedThisCycle_ && workThisCycle_ < maxBytesPerCycle_ && numOwed_ > 0) BeginRound();
  refusedThisCycle_ = false;
  workThisCycle_ = 0;
}

bool InflationBudget::Fits(uint64_t numBytes) const {
  // numBytes is checked against the bound before subtracting, so nothing wraps. Example with a 32
  // MiB bound: 20 MiB held and 16 MiB asked tests 20 <= 16, which is false; with nothing held, any
  // size fits.
  return heldBytes_ == 0 || (numBytes <= maxHeldBytes_ && heldBytes_ <= maxHeldBytes_ - numBytes);
}

bool InflationBudget::ReserveHeldBytes(Claim& claim, uint64_t numBytes) {
  if (claim.holding) return true;
  if (!IsFirstInLine(claim) || !Fits(numBytes)) {
    StandInLine(claim);
    return false;
  }
  LeaveLine(claim);
  heldBytes_ += numBytes;
  peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
  claim.heldBytes = numBytes;
  claim.holding = true;
  ++numHolding_;
  // A claim from another budget's rounds starts owed.
  if (claim.turnRound > round_ + 1) claim.turnRound = round_;
  // A claim is owed while turnRound <= round_. A fresh claim (0) is owed; one whose gateway ended
  // its turn this round (round_ + 1) is not.
  if (IsOwed(claim)) {
    claim.turnRound = round_;
    ++numOwed_;
  }
  BeginRoundIfAllServed();
  return true;
}

void InflationBudget::ReleaseHeldBytes(Claim& claim) {
  LeaveLine(claim);
  if (!claim.holding) return;
  heldBytes_ -= std::min(claim.heldBytes, heldBytes_);
  claim.heldBytes = 0;
  claim.holding = false;
  --numHolding_;
  if (IsOwed(claim)) --numOwed_;
  BeginRoundIfAllServed();
}

bool InflationBudget::HasTurn(const Claim& claim) {
  if (!claim.holding || IsOwed(claim)) return true;
  refusedThisCycle_ = true;
  return false;
}

void InflationBudget::EndTurn(Claim& claim) {
  if (!IsOwed(claim)) return;
  claim.turnRound = round_ + 1;
  if (!claim.holding) return;
  --numOwed_;
  BeginRoundIfAllServed();
}

void InflationBudget::TakeWork(uint32_t numBytes) {
  workThisCycle_ += std::min(numBytes, GetWorkLeft());
}

// Places whose gateway has not asked in the cycle before this one or in this one have lapsed.
bool InflationBudget::IsFirstInLine(const Claim& claim) {
  while (!line_.empty() && line_.begin()->second + 1 < cycle_) line_.erase(line_.begin());
  return line_.empty() || line_.begin()->first == claim.ticket;
}

void InflationBudget::StandInLine(Claim& claim) {
  const auto place = claim.ticket != 0 ? line_.find(claim.ticket) : line_.end();
  if (place != line_.end()) {
    place->second = cycle_;
    return;
  }
  claim.ticket = nextTicket_++;
  line_.emplace(claim.ticket, cycle_);
}

void InflationBudget::LeaveLine(Claim& claim) {
  if (claim.ticket == 0) return;
  (void)line_.erase(claim.ticket);
  claim.ticket = 0;
}

void InflationBudget::BeginRoundIfAllServed() {
  if (numOwed_ == 0 && numHolding_ > 0) BeginRound();
}

// Every frame holding bytes had its turn at most in the round ending (turnRound <= round_ + 1):
// all of them are owed one in the next.
void InflationBudget::BeginRound() {
  ++round_;
  numOwed_ = numHolding_;
}

InflationBudget* InflationBudget::GetCurrent() { return currentBudget; }

InflationBudget::Scope::Scope(InflationBudget* budget) : previous_(currentBudget) {
  currentBudget = budget;
}

InflationBudget::Scope::~Scope() { currentBudget = previous_; }

}  // namespace kit
