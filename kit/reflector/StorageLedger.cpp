/*
 * Keeps per-address tallies of what peer sessions store, split into a shared and a reserved room,
 * with a running total per room and a count of the addresses holding anything in each, and uses
 * them to decide whether one more write fits. Fits and GetReservedShare split a server-wide limit
 * among the addresses holding room, plus the asking one if it holds none yet, through ShareOf. Add
 * and Release keep entries, totals and counts in step, and an entry leaves once it holds nothing
 * in either room. Refused writes are counted through two logs that decide when a warning is due.
 */
#include "kit/reflector/StorageLedger.h"

#include <algorithm>

#include "kit/support/Log.h"

namespace kit {

namespace {

// a + b, or kUnlimited when that does not fit: a sum that wrapped would look small.
uint64_t SaturatingSum(uint64_t a, uint64_t b) {
  // Comparing b with kUnlimited - a tests for overflow without performing it.
  return b > StorageLedger::kUnlimited - a ? StorageLedger::kUnlimited : a + b;
}

bool FitsWithin(uint64_t held, uint64_t adding, uint64_t limit) {
  // Adding nothing always fits, even for a holding already over its limit; otherwise held must be
  // within limit and adding within the remaining room, both tested without an overflowing sum.
  // Example: held 90 with limit 100 lets 10 in and refuses 11.
  return adding == 0 || (held <= limit && adding <= limit - held);
}

bool HoldsAnything(const StorageLedger::Holding& held) {
  return held.numNodes != 0 || held.numBytes != 0;
}

void AddTo(StorageLedger::Holding& held, uint64_t numNodes, uint64_t numBytes) {
  held.numNodes = SaturatingSum(held.numNodes, numNodes);
  held.numBytes = SaturatingSum(held.numBytes, numBytes);
}

// Takes at most numNodes and numBytes from held and returns what it took.
StorageLedger::Holding TakeFrom(StorageLedger::Holding& held, uint64_t numNodes,
                                uint64_t numBytes) {
  // Clamped to what is held, so releasing more than was counted empties the holding rather than
  // wrapping.
  const StorageLedger::Holding taken{std::min(held.numNodes, numNodes),
                                     std::min(held.numBytes, numBytes)};
  held.numNodes -= taken.numNodes;
  held.numBytes -= taken.numBytes;
  return taken;
}

}  // namespace

bool StorageLedger::Fits(const Holding& held, uint64_t numNodes, uint64_t numBytes,
                         const Limits& limits) {
  return FitsWithin(held.numNodes, numNodes, limits.maxNodes) &&
         FitsWithin(held.numBytes, numBytes, limits.maxBytes);
}

uint64_t StorageLedger::ShareOf(uint64_t limit, uint64_t totalHeld, uint64_t heldByAddress,
                                uint64_t numStoring, uint64_t floor) {
  // An unlimited server limit or floor leaves the address unbounded by shares.
  if (limit == kUnlimited || floor == kUnlimited) return kUnlimited;
  // free is 0 when the room already holds its limit or more.
  const uint64_t free = limit > totalHeld ? limit - totalHeld : 0;
  // What the address already holds is counted back in, so its own holdings do not shrink its
  // share. Example: limit 1000 with 600 held in all, 100 of it by this address and 3 addresses
  // storing, gives 500 / (3 + kShareHeadroom), raised to the floor if smaller.
  const uint64_t share =
      SaturatingSum(free, heldByAddress) / SaturatingSum(numStoring, kShareHeadroom);
  return std::max(floor, share);
}

StorageLedger::Holding StorageLedger::GetHolding(const IPAddress& address, Room room) const {
  const Entry* entry = holdings_.Get(address);
  if (entry == nullptr) return Holding();
  return room == Room::kShared ? entry->shared : entry->reserved;
}

bool StorageLedger::Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
                         const Limits& perAddress, const Limits& perServer,
                         const Limits& shareFloor) const {
  const Holding held = GetHolding(address);
  // An address that holds nothing yet counts itself among the sharers, so a newcomer's share
  // already makes room for it.
  const uint64_t numStoring = numStoringAddresses_ + (HoldsAnything(held) ? 0 : 1);
  const Limits share{ShareOf(perServer.maxNodes, totalShared_.numNodes, held.numNodes, numStoring,
                             shareFloor.maxNodes),
                     ShareOf(perServer.maxBytes, totalShared_.numBytes, held.numBytes, numStoring,
                             shareFloor.maxBytes)};
  // The address is bound by the smaller of its own limit and its share, and the server's shared
  // total must also stay within perServer.
  const Limits ownLimits{std::min(perAddress.maxNodes, share.maxNodes),
                         std::min(perAddress.maxBytes, share.maxBytes)};
  return Fits(held, numNodes, numBytes, ownLimits) &&
         Fits(totalShared_, numNodes, numBytes, perServer);
}

StorageLedger::Limits StorageLedger::GetReservedShare(const IPAddress& address,
                                                      const Limits& perAddress,
                                                      const Limits& perServer,
                                                      const Limits& floor) const {
  const Holding held = GetHolding(address, Room::kReserved);
  // The same rule for the reserved room, with its own total and count of reserving addresses.
  const uint64_t numReserving = numReservingAddresses_ + (HoldsAnything(held) ? 0 : 1);
  return {std::min(perAddress.maxNodes, ShareOf(perServer.maxNodes, totalReserved_.numNodes,
                                                held.numNodes, numReserving, floor.maxNodes)),
          std::min(perAddress.maxBytes, ShareOf(perServer.maxBytes, totalReserved_.numBytes,
                                                held.numBytes, numReserving, floor.maxBytes))};
}

void StorageLedger::Add(const IPAddress& address, uint64_t numNodes, uint64_t numBytes, Room room) {
  // An empty add returns before GetOrPut, so no entry is made for an address that stores nothing.
  if (numNodes == 0 && numBytes == 0) return;
  Entry* entry = holdings_.GetOrPut(address);
  if (entry == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();  // the address's entry is missing: what it stores goes uncounted
    return;
  }
  if (room == Room::kReserved) {
    // A room that goes from empty to holding something raises its count of addresses.
    if (!HoldsAnything(entry->reserved)) ++numReservingAddresses_;
    AddTo(entry->reserved, numNodes, numBytes);
    AddTo(totalReserved_, numNodes, numBytes);
    return;
  }
  if (!HoldsAnything(entry->shared)) ++numStoringAddresses_;
  AddTo(entry->shared, numNodes, numBytes);
  AddTo(totalShared_, numNodes, numBytes);
}

void StorageLedger::Release(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
                            Room room) {
  Entry* entry = holdings_.Get(address);
  // Releasing for an address with no entry changes nothing.
  if (entry == nullptr) return;
  if (room == Room::kReserved) {
    const bool wasReserving = HoldsAnything(entry->reserved);
    // The total loses only what the entry actually gave up, not what was asked for.
    const Holding released = TakeFrom(entry->reserved, numNodes, numBytes);
    (void)TakeFrom(totalReserved_, released.numNodes, released.numBytes);
    // The count drops only when this release empties the room.
    if (wasReserving && !HoldsAnything(entry->reserved)) --numReservingAddresses_;
  } else {
    const bool wasStoring = HoldsAnything(entry->shared);
    const Holding released = TakeFrom(entry->shared, numNodes, numBytes);
    (void)TakeFrom(totalShared_, released.numNodes, released.numBytes);
    if (wasStoring && !HoldsAnything(entry->shared)) --numStoringAddresses_;
  }
  // An entry still holding something in either room stays.
  if (HoldsAnything(entry->shared) || HoldsAnything(entry->reserved)) return;
  (void)holdings_.Remove(address);
  // The table's buckets and spare entries go too once no peer holds anything.
  if (holdings_.IsEmpty()) {
    holdings_.Clear(true);
    // Totals and counts start again from zero along with the emptied table.
    totalShared_ = Holding();
    totalReserved_ = Holding();
    numStoringAddresses_ = 0;
    numReservingAddresses_ = 0;
  }
}

void StorageLedger::ChangeNumReserveHolders(bool holds) {
  if (holds) {
    ++numReserveHolders_;
  } else if (numReserveHolders_ > 0) {
    --numReserveHolders_;
  }
}

void StorageLedger::NoteRefusedWrite(const IPAddress& address, uint64_t now) {
  uint64_t numRefused = 0;
  // The warning is written only when refusalLog_.Count returns true for now, with the number of
  // refused writes it reports.
  if (!refusalLog_.Count(now, &numRefused)) return;
  KIT_LOG(LogLevel::Warning,
          "Node database: refused %llu writes beyond a peer's storage limit or the server's "
          "(the latest from %s).\n",
          static_cast<unsigned long long>(numRefused),
          address.IsValid() ? address.ToString(false).Cstr() : "a session of the server's own");
}

bool StorageLedger::NoteRefusedReservedWrite(uint64_t now, uint64_t* retCount) {
  // Passes on what reservedRefusalLog_.Count says for now, filling retCount; nothing is logged
  // here.
  return reservedRefusalLog_.Count(now, retCount);
}

}  // namespace kit
