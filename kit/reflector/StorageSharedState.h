#ifndef KIT_REFLECTOR_STORAGESHAREDSTATE_H
#define KIT_REFLECTOR_STORAGESHAREDSTATE_H

#include <cstdint>

#include "kit/reflector/DataNode.h"
#include "kit/reflector/StorageLedger.h"
#include "kit/support/ImmutableHashtablePool.h"

namespace kit {

// The per-node subscriber tables: session number to subscription count.
using SubscriberTablePool = ImmutableHashtablePool<uint32_t, uint32_t>;
using SubscriberTable = SubscriberTablePool::Table;
using ConstSubscriberTableRef = SubscriberTablePool::TableRef;

// What all storage sessions of one server share: the database tree, the flag that says some
// session queued a change report since the last flush, the pool of shared subscriber tables
// and the ledger of what each peer address stores. The first storage session that attaches
// creates it and stores a pointer to it in the server's central state ("srs_shared"); the
// session whose detach leaves the root without children removes the pointer and deletes it.
// Used on the server's thread only.
class StorageSharedState {
 public:
  // The name of the central-state pointer field that holds the state.
  static constexpr const char* kCentralStateFieldName = "srs_shared";

  explicit StorageSharedState(const DataNodeRef& root) : root_(root) {}
  ~StorageSharedState() = default;

  StorageSharedState(const StorageSharedState&) = delete;
  StorageSharedState& operator=(const StorageSharedState&) = delete;

  DataNode& GetRoot() const { return *root_; }
  const DataNodeRef& GetRootRef() const { return root_; }

  bool IsDirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

  SubscriberTablePool& GetSubscriberTables() { return subscriberTables_; }
  const SubscriberTablePool& GetSubscriberTables() const { return subscriberTables_; }

  StorageLedger& GetStorageLedger() { return storageLedger_; }
  const StorageLedger& GetStorageLedger() const { return storageLedger_; }

  // Peer connections among the attached storage sessions, and those of them that another
  // session's input can reach: they subscribe to something (node reports) or take other
  // sessions' user Messages. Each session keeps its own part current (see
  // StorageReflectSession::UpdateReceiverCounts), so that pricing a read needs no walk.
  uint32_t GetNumPeerConnections() const { return numPeerConnections_; }
  uint32_t GetNumReachablePeerConnections() const { return numReachablePeerConnections_; }
  void AdjustReceiverCounts(int peerDelta, int reachableDelta) {
    numPeerConnections_ =
        static_cast<uint32_t>(static_cast<int64_t>(numPeerConnections_) + peerDelta);
    numReachablePeerConnections_ =
        static_cast<uint32_t>(static_cast<int64_t>(numReachablePeerConnections_) + reachableDelta);
  }

 private:
  // Declared first so that the tree, whose nodes hold tables of the pool, goes before it.
  SubscriberTablePool subscriberTables_;
  DataNodeRef root_;
  bool dirty_ = false;
  StorageLedger storageLedger_;
  uint32_t numPeerConnections_ = 0;
  uint32_t numReachablePeerConnections_ = 0;
};

}  // namespace kit

#endif
