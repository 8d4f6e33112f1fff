#include "kit/iogateway/InflationBudget.h"

#include <algorithm>

namespace kit {

namespace {

thread_local InflationBudget* currentBudget = nullptr;

}  // namespace

InflationBudget::InflationBudget(uint64_t maxHeldBytes, uint32_t maxBytesPerCycle)
    : maxHeldBytes_(maxHeldBytes), maxBytesPerCycle_(maxBytesPerCycle) {}

void InflationBudget::BeginCycle() { workThisCycle_ = 0; }

bool InflationBudget::ReserveHeldBytes(uint64_t numBytes) {
  if (heldBytes_ > 0 && (numBytes > maxHeldBytes_ || heldBytes_ > maxHeldBytes_ - numBytes)) {
    return false;
  }
  heldBytes_ += numBytes;
  peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
  return true;
}

void InflationBudget::ReleaseHeldBytes(uint64_t numBytes) {
  numBytes = std::min(numBytes, heldBytes_);
  heldBytes_ -= numBytes;
}

void InflationBudget::TakeWork(uint32_t numBytes) {
  workThisCycle_ += std::min(numBytes, GetWorkLeft());
}

InflationBudget* InflationBudget::GetCurrent() { return currentBudget; }

InflationBudget::Scope::Scope(InflationBudget* budget) : previous_(currentBudget) {
  currentBudget = budget;
}

InflationBudget::Scope::~Scope() { currentBudget = previous_; }

}  // namespace kit
