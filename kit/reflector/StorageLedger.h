#ifndef KIT_REFLECTOR_STORAGELEDGER_H
#define KIT_REFLECTOR_STORAGELEDGER_H

#include <cstdint>

#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/LogRateLimiter.h"

namespace kit {

// What the node database stores for each peer address: the nodes the storage sessions of that
// address created and still own, and the bytes their payloads hold (each payload's flattened
// size when it was stored), all connections of one address together, since a peer is its
// address (the socket's IP address, as the forwarding budget keys it: ::1, 127.0.0.1 and the
// machine's LAN address are three peers) and opening more connections must buy it no more room.
// It also keeps what all addresses hold together, so that a server-wide limit holds however
// many addresses share it (any number of them in one IPv6 /64). The storage sessions keep it
// current as they create, overwrite and remove nodes (constant work per node) and give back
// what they hold when they detach; an address that holds nothing has no entry, so the ledger's
// memory comes back when its peers leave.
//
// Two rooms are tallied apart: the shared room, where every peer stores, and the reserved room,
// kept for nodes the server's own protocol needs its clients to hold (a listener's subscriber
// nodes), bounded by limits of its own, so that what other peers stored never leaves a client
// without room for those. The shared room is divided as addresses come: an address may hold
// at most its share, max(floor, (free room + what it holds) / (storing addresses +
// kShareHeadroom)), so that the more addresses store, the less each may take, and a handful of
// them never fills the server's limit (ShareOf); the reserved room is shared out the same way
// among the addresses that hold some of it (GetReservedShare). Addresses are counted one by one,
// never by network: every listener of a LAN shares one IPv6 /64.
//
// It also keeps the one warning line for writes refused by storage limits (a peer's or the
// server's), for all peers of the server together: at most one a second, with the number
// refused and one address, and the same pace for the lines about refused reserved writes,
// which their writer's session words.
//
// Threads: the server's event-loop thread only (it lives in StorageSharedState).
class StorageLedger {
 public:
  // A limit that means "no limit".
  static constexpr uint64_t kUnlimited = ~0ULL;
  // Refused writes are logged at most this often (microseconds), whoever makes them.
  static constexpr uint64_t kRefusalLogInterval = 1000 * 1000;
  // A share is taken of the shared room as if this many more addresses were storing: the room
  // the storing addresses leave shrinks with their number but is never all taken, so that the
  // next address still finds a share (at least the floor) however many came before it.
  static constexpr uint64_t kShareHeadroom = 2;

  // The two rooms of the ledger.
  enum class Room { kShared, kReserved };

  // Nodes and payload bytes held.
  struct Holding {
    uint64_t numNodes = 0;
    uint64_t numBytes = 0;
  };

  // The most nodes and payload bytes that may be held.
  struct Limits {
    uint64_t maxNodes = kUnlimited;
    uint64_t maxBytes = kUnlimited;
  };

  // Whether holding numNodes more nodes and numBytes more bytes stays within limits.
  static bool Fits(const Holding& held, uint64_t numNodes, uint64_t numBytes,
                   const Limits& limits);
  // What one address may hold of a room of `limit` (nodes or bytes) of which all addresses
  // hold totalHeld and it holds heldByAddress, while numStoring addresses store (itself
  // included): max(floor, (limit - totalHeld + heldByAddress) / (numStoring + kShareHeadroom)).
  // Unlimited for an unlimited room or floor.
  static uint64_t ShareOf(uint64_t limit, uint64_t totalHeld, uint64_t heldByAddress,
                          uint64_t numStoring, uint64_t floor);

  StorageLedger() = default;
  StorageLedger(const StorageLedger&) = delete;
  StorageLedger& operator=(const StorageLedger&) = delete;

  // What address holds now in room (nothing for an address the ledger does not know).
  Holding GetHolding(const IPAddress& address, Room room = Room::kShared) const;
  // What all addresses hold together in room.
  const Holding& GetTotalHolding(Room room = Room::kShared) const {
    return room == Room::kShared ? totalShared_ : totalReserved_;
  }
  // Whether address may hold numNodes more nodes and numBytes more bytes of the shared room
  // within perAddress and its share (shareFloor at least; an unlimited floor leaves the share
  // out), and all addresses together within perServer.
  bool Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
            const Limits& perAddress, const Limits& perServer, const Limits& shareFloor) const;
  bool Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
            const Limits& perAddress, const Limits& perServer) const {
    return Fits(address, numNodes, numBytes, perAddress, perServer, Limits());
  }
  bool Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
            const Limits& perAddress) const {
    return Fits(address, numNodes, numBytes, perAddress, Limits(), Limits());
  }
  // What address may hold of the reserved room, whose limit for the whole server is perServer:
  // at most perAddress and its share of perServer, max(floor, (free reserve + what it holds) /
  // (reserving addresses + kShareHeadroom)), so that the reserve is shared out among the
  // addresses that use it and a newcomer still finds a share of it (ShareOf).
  Limits GetReservedShare(const IPAddress& address, const Limits& perAddress,
                          const Limits& perServer, const Limits& floor) const;
  // address holds numNodes more nodes and numBytes more bytes in room (sums saturate).
  void Add(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
           Room room = Room::kShared);
  // address holds numNodes fewer nodes and numBytes fewer bytes in room (never below nothing);
  // an address left holding nothing leaves the ledger.
  void Release(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
               Room room = Room::kShared);
  // The addresses that hold something, and those that hold something of the shared room.
  uint32_t GetNumAddresses() const { return holdings_.GetNumItems(); }
  uint32_t GetNumStoringAddresses() const { return numStoringAddresses_; }
  // The addresses that hold something of the reserved room.
  uint32_t GetNumReservingAddresses() const { return numReservingAddresses_; }

  // The sessions that hold reserved room (their writers tell: one per client, so that a
  // refusal can say how many share the reserve).
  void ChangeNumReserveHolders(bool holds);
  uint32_t GetNumReserveHolders() const { return numReserveHolders_; }

  // Counts one write of address refused by a storage limit at `now` (the kit's monotonic
  // clock): logs a warning with the number refused since the last line and address as the
  // example, at most once per kRefusalLogInterval.
  void NoteRefusedWrite(const IPAddress& address, uint64_t now);
  // Counts one refused write to the reserved room at `now`: true when its line is due (at most
  // once per kRefusalLogInterval for the whole server), with *retCount the number refused since
  // the last one, this one included.
  bool NoteRefusedReservedWrite(uint64_t now, uint64_t* retCount);

 private:
  struct Entry {
    Holding shared;
    Holding reserved;
  };

  Hashtable<IPAddress, Entry> holdings_;
  Holding totalShared_;
  Holding totalReserved_;
  uint32_t numStoringAddresses_ = 0;
  uint32_t numReservingAddresses_ = 0;
  uint32_t numReserveHolders_ = 0;
  LogRateLimiter refusalLog_{kRefusalLogInterval};
  LogRateLimiter reservedRefusalLog_{kRefusalLogInterval};
};

}  // namespace kit

#endif
