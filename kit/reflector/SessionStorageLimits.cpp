/*
 * Decides whether a session's write fits its storage limits and in which room, and keeps the
 * session's tallies and its address's ledger entry in step as nodes are stored, released or moved
 * out of the reserve. MayStore is asked first; NoteStored then records a taken write with the room
 * MayStore returned, and NoteReleased, ReleaseAll or LeaveReservedRoom undo it. nodeCount_ and
 * storedBytes_ cover both rooms while reserved_ holds the reserved part, so the shared part is
 * their difference.
 */
#include "kit/reflector/SessionStorageLimits.h"

#include <algorithm>

namespace kit {

SessionStorageLimits::ReservedRefusal SessionStorageLimits::CheckReservedRoom(
    uint64_t numNodes, uint64_t numBytes) const {
  // The session's own reserve is checked before the ledger, so a session with no ledger is still
  // bound by reservedSessionLimits_.
  if (!StorageLedger::Fits(reserved_, numNodes, numBytes, reservedSessionLimits_)) {
    return ReservedRefusal::kSessionFull;
  }
  const StorageLedger* ledger = owner_.GetAddressLedger();
  if (ledger == nullptr) return ReservedRefusal::kNone;
  const IPAddress& address = owner_.GetLedgerAddress();
  const StorageLedger::Holding byAddress =
      ledger->GetHolding(address, StorageLedger::Room::kReserved);
  // The address is bound by the smaller of its per-address reserve limit and its share of the
  // server's reserve, with the session's reserved limits as the floor of that share.
  if (!StorageLedger::Fits(byAddress, numNodes, numBytes,
                           ledger->GetReservedShare(address, reservedAddressLimits_,
                                                    reservedServerLimits_,
                                                    reservedSessionLimits_))) {
    return ReservedRefusal::kAddressFull;
  }
  if (!StorageLedger::Fits(ledger->GetTotalHolding(StorageLedger::Room::kReserved), numNodes,
                           numBytes, reservedServerLimits_)) {
    return ReservedRefusal::kServerFull;
  }
  return ReservedRefusal::kNone;
}

bool SessionStorageLimits::MayStore(uint64_t numNodes, uint64_t numBytes,
                                    const String* optNodePath, StorageLedger::Room& retRoom) {
  retRoom = StorageLedger::Room::kShared;
  ReservedRefusal reservedRefusal = ReservedRefusal::kNone;
  // Only a node the owner names may take the reserve; when the reserve refuses, the same write is
  // tried against the shared room, and the refusal reason survives only if that fails too.
  if (optNodePath != nullptr && owner_.IsReservedRoomNode(*optNodePath)) {
    reservedRefusal = CheckReservedRoom(numNodes, numBytes);
    if (reservedRefusal == ReservedRefusal::kNone) {
      lastRefusal_ = ReservedRefusal::kNone;
      retRoom = StorageLedger::Room::kReserved;
      return true;
    }
  }
  // The shared room's limits apply to what the session holds there.
  const StorageLedger::Holding held{nodeCount_ - std::min<uint64_t>(nodeCount_, reserved_.numNodes),
                                    storedBytes_ - std::min(storedBytes_, reserved_.numBytes)};
  StorageLedger* ledger = owner_.GetAddressLedger();
  const bool fits = StorageLedger::Fits(held, numNodes, numBytes, sessionLimits_) &&
                    (ledger == nullptr || ledger->Fits(owner_.GetLedgerAddress(), numNodes,
                                                       numBytes, addressLimits_, serverLimits_,
                                                       shareFloor_));
  // A write the shared room takes clears lastRefusal_ even when the reserve turned it down first.
  lastRefusal_ = fits ? ReservedRefusal::kNone : reservedRefusal;
  if (fits) return true;
  // The charge saturates: 100 refused bytes cost 132, while a byte count within
  // kRefusedWriteCharge of the maximum costs all ones rather than wrapping to a small number.
  owner_.StorageRefused(numBytes > ~0ULL - kRefusedWriteCharge ? ~0ULL
                                                               : numBytes + kRefusedWriteCharge);
  return false;
}

void SessionStorageLimits::NoteStored(uint64_t numNodes, uint64_t numBytes,
                                      StorageLedger::Room room) {
  nodeCount_ += static_cast<uint32_t>(numNodes);
  storedBytes_ = numBytes > ~0ULL - storedBytes_ ? ~0ULL : storedBytes_ + numBytes;
  StorageLedger* ledger = owner_.GetAddressLedger();
  if (room == StorageLedger::Room::kReserved) {
    // A session that held nothing in the reserve becomes one more reserve holder in the ledger on
    // its first reserved write.
    const bool heldNone = reserved_.numNodes == 0 && reserved_.numBytes == 0;
    reserved_.numNodes += numNodes;
    reserved_.numBytes += numBytes;
    if (ledger != nullptr && heldNone) ledger->ChangeNumReserveHolders(true);
  }
  if (ledger != nullptr) ledger->Add(owner_.GetLedgerAddress(), numNodes, numBytes, room);
}

void SessionStorageLimits::NoteReleased(uint64_t numNodes, uint64_t numBytes) {
  // Both counts are clamped, so releasing more than is held empties the tally instead of wrapping.
  nodeCount_ -= static_cast<uint32_t>(std::min<uint64_t>(numNodes, nodeCount_));
  const uint64_t released = numBytes < storedBytes_ ? numBytes : storedBytes_;
  storedBytes_ -= released;
  // Out of the reserve first: a client that gives back nodes keeps the shared room it holds
  // counted, never more of the reserve than it had.
  const bool heldReserve = reserved_.numNodes != 0 || reserved_.numBytes != 0;
  // Example: with 2 nodes and 50 bytes reserved and at least 80 bytes stored, releasing 3 nodes
  // and 80 bytes takes 2 nodes and 50 bytes from the reserve and 1 node and 30 bytes from the
  // shared room, and the session stops being a reserve holder.
  const StorageLedger::Holding fromReserve{std::min(numNodes, reserved_.numNodes),
                                           std::min(released, reserved_.numBytes)};
  reserved_.numNodes -= fromReserve.numNodes;
  reserved_.numBytes -= fromReserve.numBytes;
  StorageLedger* ledger = owner_.GetAddressLedger();
  if (ledger == nullptr) return;
  const IPAddress& address = owner_.GetLedgerAddress();
  ledger->Release(address, fromReserve.numNodes, fromReserve.numBytes,
                  StorageLedger::Room::kReserved);
  // numNodes is not clamped here; the ledger takes no more than the address holds.
  ledger->Release(address, numNodes - fromReserve.numNodes, released - fromReserve.numBytes);
  if (heldReserve && reserved_.numNodes == 0 && reserved_.numBytes == 0) {
    ledger->ChangeNumReserveHolders(false);
  }
}

void SessionStorageLimits::LeaveReservedRoom() {
  if (reserved_.numNodes == 0 && reserved_.numBytes == 0) return;
  const StorageLedger::Holding moved = reserved_;
  // reserved_ is cleared even without a ledger; nodeCount_ and storedBytes_ stay as they are,
  // since they already count both rooms.
  reserved_ = StorageLedger::Holding();
  StorageLedger* ledger = owner_.GetAddressLedger();
  if (ledger == nullptr) return;
  const IPAddress& address = owner_.GetLedgerAddress();
  // Added to the shared room before it leaves the reserve: the address's entry stays meanwhile.
  ledger->Add(address, moved.numNodes, moved.numBytes);
  ledger->Release(address, moved.numNodes, moved.numBytes, StorageLedger::Room::kReserved);
  // The session did hold part of the reserve (checked on entry), so it stops counting as a holder.
  ledger->ChangeNumReserveHolders(false);
}

}  // namespace kit
