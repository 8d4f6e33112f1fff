#include "kit/reflector/SessionStorageLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

using Refusal = SessionStorageLimits::ReservedRefusal;
using Room = StorageLedger::Room;

constexpr uint64_t kNone = StorageLedger::kUnlimited;
constexpr uint64_t kRefusalCharge = SessionStorageLimits::kRefusedWriteCharge;

IPAddress Addr(const char* text) {
  IPAddress address;
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address;
}

// A session without a server: its address's ledger is the test's own (or none), and the nodes
// whose paths begin with 'r' are the ones its protocol may keep in the reserved room.
class FakeSession final : public SessionStorageLimits::Owner {
 public:
  StorageLedger* GetAddressLedger() const override { return ledger; }
  const IPAddress& GetLedgerAddress() const override { return address; }
  bool IsReservedRoomNode(const String& nodePath) const override {
    return nodePath.StartsWith("r");
  }
  void StorageRefused(uint64_t charge) override { refused.push_back(charge); }

  StorageLedger* ledger = nullptr;
  IPAddress address = Addr("10.0.0.1");
  std::vector<uint64_t> refused;
};

class SessionStorageLimitsTest : public ::testing::Test {
 protected:
  SessionStorageLimitsTest() { session_.ledger = &ledger_; }

  // The ledger's holding of the session's address in room.
  StorageLedger::Holding Held(Room room) const {
    return ledger_.GetHolding(session_.address, room);
  }

  CompleteSetupSystem setup_;
  StorageLedger ledger_;
  FakeSession session_;
  SessionStorageLimits limits_{session_};
  const String reservedPath_{"r/status"};
};

// A reserved node goes into the reserve while that has room for the session, its address and
// the server; otherwise into the shared room, and when that has no room either the write is
// refused with why the reserve did not take it, and the owner is told.
TEST_F(SessionStorageLimitsTest,
       AReservedNodeGoesWhereThereIsRoomAndARefusalSaysWhyTheReserveLacked) {
  struct Case {
    const char* name;
    uint64_t heldBySession;       // reserved nodes the session holds
    uint64_t heldByOtherSession;  // reserved nodes another session of its address holds
    uint64_t heldByOtherAddress;  // reserved nodes another address holds
    Refusal why;
  };
  const Case cases[] = {
      {"room everywhere", 1, 0, 0, Refusal::kNone},
      {"the session's part is full", 2, 0, 0, Refusal::kSessionFull},
      {"its address's part is full", 1, 1, 0, Refusal::kAddressFull},
      {"the server's reserve is full", 1, 0, 3, Refusal::kServerFull},
  };
  for (const Case& c : cases) {
    for (const bool sharedHasRoom : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (sharedHasRoom ? ", shared room" : ", none"));
      StorageLedger ledger;
      FakeSession session;
      session.ledger = &ledger;
      SessionStorageLimits limits(session);
      limits.SetReservedLimits({2, kNone}, {2, kNone}, {4, kNone});
      limits.SetLimits({sharedHasRoom ? kNone : 0, kNone}, {}, {}, {});
      limits.NoteStored(c.heldBySession, 0, Room::kReserved);
      ledger.Add(session.address, c.heldByOtherSession, 0, Room::kReserved);
      ledger.Add(Addr("10.0.0.2"), c.heldByOtherAddress, 0, Room::kReserved);
      EXPECT_EQ(limits.CheckReservedRoom(1, 10), c.why);

      Room room = Room::kShared;
      const bool stored = limits.MayStore(1, 10, &reservedPath_, room);
      EXPECT_EQ(stored, c.why == Refusal::kNone || sharedHasRoom);
      EXPECT_EQ(room, c.why == Refusal::kNone ? Room::kReserved : Room::kShared);
      EXPECT_EQ(limits.GetLastRefusal(), stored ? Refusal::kNone : c.why);
      EXPECT_EQ(session.refused, stored ? std::vector<uint64_t>{}
                                        : std::vector<uint64_t>{10 + kRefusalCharge});

      // A node that is not a reserved one never goes there, and says nothing of the reserve.
      const String plainPath("plain");
      EXPECT_EQ(limits.MayStore(1, 10, &plainPath, room), sharedHasRoom);
      EXPECT_EQ(room, Room::kShared);
      EXPECT_EQ(limits.GetLastRefusal(), Refusal::kNone);
    }
  }
}

// The shared room's limits bound what the session holds there: nodes in the reserve do not
// count against them; the address's and the server's limits hold only with a ledger.
TEST_F(SessionStorageLimitsTest, TheSharedRoomsLimitsBoundWhatTheSessionHoldsThere) {
  limits_.SetReservedLimits({5, kNone}, {5, kNone}, {5, kNone});
  limits_.SetLimits({1, 100}, {kNone, 60}, {}, {});
  limits_.NoteStored(3, 300, Room::kReserved);
  EXPECT_TRUE(limits_.MayStore(1, 50)) << "the reserve's nodes and bytes are not the shared room's";
  limits_.NoteStored(1, 50);
  EXPECT_EQ(limits_.GetNodeCount(), 4u);
  EXPECT_EQ(limits_.GetStoredBytes(), 350u);
  EXPECT_FALSE(limits_.MayStore(1, 0)) << "the session's node limit";
  EXPECT_FALSE(limits_.MayStore(0, 11)) << "its address's byte limit";
  EXPECT_TRUE(limits_.MayStore(0, 10));
  EXPECT_EQ(session_.refused, (std::vector<uint64_t>{kRefusalCharge, 11 + kRefusalCharge}))
      << "a refusal costs its bytes and the charge";

  session_.ledger = nullptr;  // detached: only the session's own limits hold
  EXPECT_TRUE(limits_.MayStore(0, 50));
  EXPECT_FALSE(limits_.MayStore(0, 51));

  limits_.SetNodeLimit(5);
  EXPECT_TRUE(limits_.HasNodeRoom());
  limits_.NoteStored(1, 0, Room::kReserved);
  EXPECT_FALSE(limits_.HasNodeRoom()) << "the node limit counts every node the session holds";
}

// What is given back comes out of the reserve first, never more of it than the session had;
// the ledger follows each change and counts the sessions holding reserve, and a session that
// releases all it holds leaves nothing in the ledger.
TEST_F(SessionStorageLimitsTest, WhatIsReleasedComesOutOfTheReserveFirst) {
  limits_.SetReservedLimits({5, kNone}, {5, kNone}, {5, kNone});
  limits_.NoteStored(2, 20, Room::kReserved);
  limits_.NoteStored(1, 100);
  EXPECT_EQ(ledger_.GetNumReserveHolders(), 1u);
  EXPECT_EQ(Held(Room::kReserved).numNodes, 2u);
  EXPECT_EQ(Held(Room::kShared).numBytes, 100u);

  limits_.NoteReleased(1, 15);
  EXPECT_EQ(limits_.GetReservedHolding().numNodes, 1u);
  EXPECT_EQ(limits_.GetReservedHolding().numBytes, 5u);
  EXPECT_EQ(Held(Room::kReserved).numBytes, 5u);
  EXPECT_EQ(Held(Room::kShared).numNodes, 1u);
  EXPECT_EQ(Held(Room::kShared).numBytes, 100u);
  EXPECT_EQ(ledger_.GetNumReserveHolders(), 1u);

  limits_.NoteReleased(1, 50);
  EXPECT_EQ(Held(Room::kReserved).numNodes, 0u);
  EXPECT_EQ(Held(Room::kReserved).numBytes, 0u);
  EXPECT_EQ(Held(Room::kShared).numNodes, 1u);
  EXPECT_EQ(Held(Room::kShared).numBytes, 55u);
  EXPECT_EQ(ledger_.GetNumReserveHolders(), 0u);

  limits_.ReleaseAll();
  EXPECT_EQ(limits_.GetNodeCount(), 0u);
  EXPECT_EQ(limits_.GetStoredBytes(), 0u);
  EXPECT_EQ(ledger_.GetNumAddresses(), 0u);
}

// Leaving the reserve moves what the session holds there to the shared room, its count of nodes
// and bytes unchanged, and the session no longer counts as a reserve holder.
TEST_F(SessionStorageLimitsTest, LeavingTheReserveMovesItsHoldingToTheSharedRoom) {
  limits_.SetReservedLimits({5, kNone}, {5, kNone}, {5, kNone});
  limits_.NoteStored(2, 20, Room::kReserved);
  limits_.LeaveReservedRoom();
  EXPECT_EQ(limits_.GetReservedHolding().numNodes, 0u);
  EXPECT_EQ(limits_.GetNodeCount(), 2u);
  EXPECT_EQ(limits_.GetStoredBytes(), 20u);
  EXPECT_EQ(Held(Room::kReserved).numNodes, 0u);
  EXPECT_EQ(Held(Room::kShared).numNodes, 2u);
  EXPECT_EQ(Held(Room::kShared).numBytes, 20u);
  EXPECT_EQ(ledger_.GetNumReserveHolders(), 0u);
  limits_.ReleaseAll();
  EXPECT_EQ(ledger_.GetNumAddresses(), 0u);
}

}  // namespace
}  // namespace kit
