#ifndef KIT_REFLECTOR_SESSIONSTORAGELIMITS_H
#define KIT_REFLECTOR_SESSIONSTORAGELIMITS_H

#include <cstdint>

#include "kit/reflector/StorageLedger.h"
#include "kit/support/IPAddress.h"
#include "kit/support/String.h"

namespace kit {

// What a storage session stores (its nodes and their payloads' flattened bytes) and the limits
// that bound it, for the session and, through the shared StorageLedger, for all peer connections
// of its address together and for all peer addresses of the server together (the server-wide
// bound, since addresses are cheap on a LAN).
//
// What holds:
// - A node or bytes are stored only when MayStore said they fit, and every change is told
//   (NoteStored, NoteReleased): the session's tally and its address's entry in the ledger move
//   together, and what a session holds goes back when it is released (all of it on detach).
// - The shared room's limits (SetLimits; none by default; the node limit applies too) bound
//   what the session holds there, what its address holds there and what the server holds there,
//   each address within its share of the server's room, at least the floor, when a share floor
//   is set (StorageLedger::ShareOf; the unlimited default leaves shares out). A refusal keeps
//   what is stored already and is told to the owner, who counts it for the ledger's warning and
//   charges the writer kRefusedWriteCharge beyond the refused bytes.
// - The reserved room (SetReservedLimits; none by default) keeps room apart for the nodes the
//   owner's protocol needs a client to hold (Owner::IsReservedRoomNode): such a node goes there
//   while the reserve has room for the session, for its address (within its share of the
//   server's reserve, never less than the session's part: StorageLedger::GetReservedShare) and
//   for the server, and into the shared room otherwise. What is given back comes out of the
//   reserved room first, never more of it than the session had; the ledger counts the sessions
//   that hold any of it. A session that no longer needs the reserve moves what it holds there to
//   the shared room (LeaveReservedRoom).
// - GetLastRefusal says why the reserve refused the last write MayStore refused (kNone after a
//   write it took, or that was no reserved node's).
// - Without a ledger (detached, or not a peer's connection) only the session's own limits hold.
//
// Threads: the server's event-loop thread.
class SessionStorageLimits {
 public:
  // No limit on the nodes a session may create.
  static constexpr uint32_t kUnlimitedNodes = 0xFFFFFFFF;
  // What a write refused for the limits costs its writer's forwarding budget, beyond the refused
  // payload's bytes (about what its path and field take in the request): the loop parsed and
  // looked it up for nothing. A peer that keeps writing beyond its limits is kept to its
  // allowance instead of keeping the loop busy, and what it sent before it went is still worked
  // through within seconds; a listener never comes near its limits.
  static constexpr uint64_t kRefusedWriteCharge = 32;

  // Why the reserved room did not take a write.
  enum class ReservedRefusal {
    kNone,
    kSessionFull,  // the session holds what the reserve keeps for one session
    kAddressFull,  // its address's sessions hold what the reserve keeps for one address (its
                   // share of the reserve, or the most one address may hold there)
    kServerFull,   // the reserve holds all it may for the whole server
  };

  // What the limits ask of the session whose storage they bound.
  class Owner {
   public:
    // The ledger that counts the session's peer address, or null (detached, or not a peer's
    // connection).
    virtual StorageLedger* GetAddressLedger() const = 0;
    // The address the ledger counts the session under.
    virtual const IPAddress& GetLedgerAddress() const = 0;
    // Whether the node at nodePath (below the session node) may be stored in the reserved room.
    virtual bool IsReservedRoomNode(const String& nodePath) const = 0;
    // A write was refused for the limits: its writer pays charge (saturated) for it.
    virtual void StorageRefused(uint64_t charge) = 0;

   protected:
    ~Owner() = default;
  };

  explicit SessionStorageLimits(Owner& owner) : owner_(owner) {}
  SessionStorageLimits(const SessionStorageLimits&) = delete;
  SessionStorageLimits& operator=(const SessionStorageLimits&) = delete;

  void SetLimits(const StorageLedger::Limits& perSession, const StorageLedger::Limits& perAddress,
                 const StorageLedger::Limits& perServer, const StorageLedger::Limits& shareFloor) {
    sessionLimits_ = perSession;
    addressLimits_ = perAddress;
    serverLimits_ = perServer;
    shareFloor_ = shareFloor;
  }
  void SetReservedLimits(const StorageLedger::Limits& perSession,
                         const StorageLedger::Limits& perAddress,
                         const StorageLedger::Limits& perServer) {
    reservedSessionLimits_ = perSession;
    reservedAddressLimits_ = perAddress;
    reservedServerLimits_ = perServer;
  }
  void SetNodeLimit(uint32_t maxNodes) { nodeLimit_ = maxNodes; }
  const StorageLedger::Limits& GetSessionLimits() const { return sessionLimits_; }
  const StorageLedger::Limits& GetAddressLimits() const { return addressLimits_; }
  const StorageLedger::Limits& GetServerLimits() const { return serverLimits_; }
  uint32_t GetNodeLimit() const { return nodeLimit_; }

  uint32_t GetNodeCount() const { return nodeCount_; }
  uint64_t GetStoredBytes() const { return storedBytes_; }
  // The part of what the session stores that the reserved room holds.
  const StorageLedger::Holding& GetReservedHolding() const { return reserved_; }
  // Whether the node limit leaves room for one more node.
  bool HasNodeRoom() const { return nodeCount_ < nodeLimit_; }
  // Whether the reserved room keeps anything for the session.
  bool HasReservedRoom() const {
    return reservedSessionLimits_.maxNodes != 0 || reservedSessionLimits_.maxBytes != 0;
  }

  // Whether the session may store numNodes more nodes with numBytes more payload bytes, and in
  // which room (the reserved one for a node at optNodePath that may go there while it has room).
  bool MayStore(uint64_t numNodes, uint64_t numBytes, const String* optNodePath,
                StorageLedger::Room& retRoom);
  bool MayStore(uint64_t numNodes, uint64_t numBytes) {
    StorageLedger::Room room;
    return MayStore(numNodes, numBytes, nullptr, room);
  }
  // What the reserved room lacks for numNodes more nodes and numBytes more bytes (kNone when it
  // takes them).
  ReservedRefusal CheckReservedRoom(uint64_t numNodes, uint64_t numBytes) const;
  ReservedRefusal GetLastRefusal() const { return lastRefusal_; }
  void ClearLastRefusal() { lastRefusal_ = ReservedRefusal::kNone; }

  // The session stores numNodes more nodes and numBytes more payload bytes in room.
  void NoteStored(uint64_t numNodes, uint64_t numBytes,
                  StorageLedger::Room room = StorageLedger::Room::kShared);
  // The session stores numNodes fewer nodes and numBytes fewer payload bytes, out of its reserved
  // room first.
  void NoteReleased(uint64_t numNodes, uint64_t numBytes);
  // Releases everything the session stores.
  void ReleaseAll() { NoteReleased(nodeCount_, storedBytes_); }
  // What the session holds in the reserved room is counted in the shared room from now on (beyond
  // the shared room's limits if it must be: at most what the reserve keeps for one session).
  void LeaveReservedRoom();

 private:
  Owner& owner_;
  uint32_t nodeCount_ = 0;
  uint32_t nodeLimit_ = kUnlimitedNodes;
  uint64_t storedBytes_ = 0;
  StorageLedger::Limits sessionLimits_;
  StorageLedger::Limits addressLimits_;
  StorageLedger::Limits serverLimits_;
  StorageLedger::Limits shareFloor_;
  StorageLedger::Limits reservedSessionLimits_{0, 0};
  StorageLedger::Limits reservedAddressLimits_{0, 0};
  StorageLedger::Limits reservedServerLimits_{0, 0};
  StorageLedger::Holding reserved_;
  ReservedRefusal lastRefusal_ = ReservedRefusal::kNone;
};

}  // namespace kit

#endif
