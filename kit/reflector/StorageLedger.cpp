#include "kit/reflector/StorageLedger.h"

#include <algorithm>

#include "kit/support/Log.h"

namespace kit {

namespace {

// a + b, or kUnlimited when that does not fit: a sum that wrapped would look small.
uint64_t SaturatingSum(uint64_t a, uint64_t b) {
  return b > StorageLedger::kUnlimited - a ? StorageLedger::kUnlimited : a + b;
}

bool FitsWithin(uint64_t held, uint64_t adding, uint64_t limit) {
  return adding == 0 || (held <= limit && adding <= limit - held);
}

}  // namespace

bool StorageLedger::Fits(const Holding& held, uint64_t numNodes, uint64_t numBytes,
                         const Limits& limits) {
  return FitsWithin(held.numNodes, numNodes, limits.maxNodes) &&
         FitsWithin(held.numBytes, numBytes, limits.maxBytes);
}

StorageLedger::Holding StorageLedger::GetHolding(const String& address) const {
  const Holding* held = holdings_.Get(address);
  return held != nullptr ? *held : Holding();
}

bool StorageLedger::Fits(const String& address, uint64_t numNodes, uint64_t numBytes,
                         const Limits& limits) const {
  return Fits(GetHolding(address), numNodes, numBytes, limits);
}

void StorageLedger::Add(const String& address, uint64_t numNodes, uint64_t numBytes) {
  if (numNodes == 0 && numBytes == 0) return;
  Holding* held = holdings_.GetOrPut(address);
  held->numNodes = SaturatingSum(held->numNodes, numNodes);
  held->numBytes = SaturatingSum(held->numBytes, numBytes);
}

void StorageLedger::Release(const String& address, uint64_t numNodes, uint64_t numBytes) {
  Holding* held = holdings_.Get(address);
  if (held == nullptr) return;
  held->numNodes -= std::min(held->numNodes, numNodes);
  held->numBytes -= std::min(held->numBytes, numBytes);
  if (held->numNodes != 0 || held->numBytes != 0) return;
  (void)holdings_.Remove(address);
  // The table's buckets and spare entries go too once no peer holds anything.
  if (holdings_.IsEmpty()) holdings_.Clear(true);
}

void StorageLedger::NoteRefusedWrite(const String& address, uint64_t now) {
  uint64_t numRefused = 0;
  if (!refusalLog_.Count(now, &numRefused)) return;
  KIT_LOG(LogLevel::Warning,
          "Node database: refused %llu writes beyond a peer's storage limit (the latest from "
          "%s).\n",
          static_cast<unsigned long long>(numRefused), address.Cstr());
}

}  // namespace kit
