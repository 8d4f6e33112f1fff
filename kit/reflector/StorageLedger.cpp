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

StorageLedger::Holding StorageLedger::GetHolding(const IPAddress& address) const {
  const Holding* held = holdings_.Get(address);
  return held != nullptr ? *held : Holding();
}

bool StorageLedger::Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
                         const Limits& perAddress, const Limits& perServer) const {
  return Fits(GetHolding(address), numNodes, numBytes, perAddress) &&
         Fits(total_, numNodes, numBytes, perServer);
}

void StorageLedger::Add(const IPAddress& address, uint64_t numNodes, uint64_t numBytes) {
  if (numNodes == 0 && numBytes == 0) return;
  Holding* held = holdings_.GetOrPut(address);
  if (held == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();  // the address's entry is missing: what it stores goes uncounted
    return;
  }
  held->numNodes = SaturatingSum(held->numNodes, numNodes);
  held->numBytes = SaturatingSum(held->numBytes, numBytes);
  total_.numNodes = SaturatingSum(total_.numNodes, numNodes);
  total_.numBytes = SaturatingSum(total_.numBytes, numBytes);
}

void StorageLedger::Release(const IPAddress& address, uint64_t numNodes, uint64_t numBytes) {
  Holding* held = holdings_.Get(address);
  if (held == nullptr) return;
  const uint64_t releasedNodes = std::min(held->numNodes, numNodes);
  const uint64_t releasedBytes = std::min(held->numBytes, numBytes);
  held->numNodes -= releasedNodes;
  held->numBytes -= releasedBytes;
  total_.numNodes -= std::min(total_.numNodes, releasedNodes);
  total_.numBytes -= std::min(total_.numBytes, releasedBytes);
  if (held->numNodes != 0 || held->numBytes != 0) return;
  (void)holdings_.Remove(address);
  // The table's buckets and spare entries go too once no peer holds anything.
  if (holdings_.IsEmpty()) {
    holdings_.Clear(true);
    total_ = Holding();
  }
}

void StorageLedger::NoteRefusedWrite(const IPAddress& address, uint64_t now) {
  uint64_t numRefused = 0;
  if (!refusalLog_.Count(now, &numRefused)) return;
  KIT_LOG(LogLevel::Warning,
          "Node database: refused %llu writes beyond a peer's storage limit or the server's "
          "(the latest from %s).\n",
          static_cast<unsigned long long>(numRefused),
          address.IsValid() ? address.ToString(false).Cstr() : "a session of the server's own");
}

}  // namespace kit
