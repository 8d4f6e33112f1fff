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
// It also keeps the one warning line for writes refused by storage limits (a peer's or the
// server's), for all peers of the server together: at most one a second, with the number
// refused and one address.
//
// Threads: the server's event-loop thread only (it lives in StorageSharedState).
class StorageLedger {
 public:
  // A limit that means "no limit".
  static constexpr uint64_t kUnlimited = ~0ULL;
  // Refused writes are logged at most this often (microseconds), whoever makes them.
  static constexpr uint64_t kRefusalLogInterval = 1000 * 1000;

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

  StorageLedger() = default;
  StorageLedger(const StorageLedger&) = delete;
  StorageLedger& operator=(const StorageLedger&) = delete;

  // What address holds now (nothing for an address the ledger does not know).
  Holding GetHolding(const IPAddress& address) const;
  // What all addresses hold together.
  const Holding& GetTotalHolding() const { return total_; }
  // Whether address may hold numNodes more nodes and numBytes more bytes within perAddress,
  // and all addresses together within perServer.
  bool Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
            const Limits& perAddress, const Limits& perServer) const;
  bool Fits(const IPAddress& address, uint64_t numNodes, uint64_t numBytes,
            const Limits& perAddress) const {
    return Fits(address, numNodes, numBytes, perAddress, Limits());
  }
  // address holds numNodes more nodes and numBytes more bytes (sums saturate).
  void Add(const IPAddress& address, uint64_t numNodes, uint64_t numBytes);
  // address holds numNodes fewer nodes and numBytes fewer bytes (never below nothing); an
  // address left holding nothing leaves the ledger.
  void Release(const IPAddress& address, uint64_t numNodes, uint64_t numBytes);
  // The addresses that hold something.
  uint32_t GetNumAddresses() const { return holdings_.GetNumItems(); }

  // Counts one write of address refused by a storage limit at `now` (the kit's monotonic
  // clock): logs a warning with the number refused since the last line and address as the
  // example, at most once per kRefusalLogInterval.
  void NoteRefusedWrite(const IPAddress& address, uint64_t now);

 private:
  Hashtable<IPAddress, Holding> holdings_;
  Holding total_;
  LogRateLimiter refusalLog_{kRefusalLogInterval};
};

}  // namespace kit

#endif
