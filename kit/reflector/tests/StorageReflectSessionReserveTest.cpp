// The reserved room as a subclass of the storage session uses it: which nodes land there, what
// a release gives back first, and a session that leaves the reserve.

#include <gtest/gtest.h>

#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageLedger.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"

namespace kit {
namespace {

using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::TestStorageSession;

constexpr uint64_t kNone = StorageLedger::kUnlimited;

// A session whose nodes below "r" may be held in the reserve.
class ReservingSession : public TestStorageSession {
 public:
  ReservingSession() : TestStorageSession("10.1.1.1") {}

 protected:
  bool IsReservedRoomNode(const String& nodePath) const override {
    return nodePath == "r" || nodePath.StartsWith("r/");
  }
};

// Sessions attached in-process to a server whose loop never runs.
class StorageReflectSessionReserveTest : public ::testing::Test {
 protected:
  StorageReflectSessionReserveTest() { server_.SetLoggingEnabled(false); }
  ~StorageReflectSessionReserveTest() override { server_.Cleanup(); }

  // A session with two nodes of shared room and reserved room for three.
  Ref<ReservingSession> Attach() {
    Ref<ReservingSession> session(new ReservingSession());
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    session->SetStorageLimits({2, kNone}, {});
    session->SetReservedStorageLimits({3, kNone}, {kNone, kNone}, {kNone, kNone});
    return session;
  }

  CompleteSetupSystem setup_;
  ReflectServer server_;
};

TEST_F(StorageReflectSessionReserveTest, AReservedNodeLandsInTheReserveAndOthersInTheSharedRoom) {
  Ref<ReservingSession> session = Attach();
  ASSERT_TRUE(session->SetDataNode("r/a", MakePayload(1)).IsOK());
  EXPECT_EQ(session->GetReservedHolding().numNodes, 2u) << "\"r\" and \"r/a\"";
  ASSERT_TRUE(session->SetDataNode("s", MakePayload(2)).IsOK());
  ASSERT_TRUE(session->SetDataNode("t", MakePayload(3)).IsOK());
  EXPECT_EQ(session->GetReservedHolding().numNodes, 2u);
  EXPECT_EQ(session->GetNodeCount(), 4u);
  EXPECT_EQ(session->SetDataNode("u", MakePayload(4)), AccessDenied) << "the shared room is full";
  EXPECT_TRUE(session->SetDataNode("r/b", MakePayload(5)).IsOK()) << "the reserve has room";
  EXPECT_EQ(session->GetReservedHolding().numNodes, 3u);
  EXPECT_EQ(session->SetDataNode("r/c", MakePayload(6)), AccessDenied)
      << "neither the reserve nor the shared room has room";
}

// A client that gives nodes back keeps what it holds of the shared room counted: the release
// comes out of the reserve first.
TEST_F(StorageReflectSessionReserveTest, AReleaseComesOutOfTheReserveFirst) {
  Ref<ReservingSession> session = Attach();
  ASSERT_TRUE(session->SetDataNode("r/a", MakePayload(1)).IsOK());
  ASSERT_TRUE(session->SetDataNode("s", MakePayload(2)).IsOK());
  session->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"s"}));
  EXPECT_EQ(session->GetReservedHolding().numNodes, 1u);
  EXPECT_EQ(session->GetNodeCount(), 2u);
  EXPECT_TRUE(session->SetDataNode("t", MakePayload(3)).IsOK());
  EXPECT_EQ(session->SetDataNode("u", MakePayload(4)), AccessDenied)
      << "what the reserve held beyond the release is counted in the shared room now";
}

// A session that no longer needs the reserve stores like any other: what it held there is
// counted in the shared room, and its nodes stay.
TEST_F(StorageReflectSessionReserveTest, ASessionThatLeavesTheReserveHoldsItsNodesInTheSharedRoom) {
  Ref<ReservingSession> session = Attach();
  ASSERT_TRUE(session->SetDataNode("r/a", MakePayload(1)).IsOK());
  session->LeaveReservedRoom();
  EXPECT_EQ(session->GetReservedHolding().numNodes, 0u);
  EXPECT_EQ(session->GetReservedHolding().numBytes, 0u);
  EXPECT_TRUE(session->GetSessionNode()->GetDescendant("r/a"));
  EXPECT_EQ(session->SetDataNode("s", MakePayload(2)), AccessDenied)
      << "the shared room counts \"r\" and \"r/a\"";
  EXPECT_TRUE(session->SetDataNode("r/b", MakePayload(3)).IsOK()) << "the reserve takes it again";
  EXPECT_EQ(session->GetReservedHolding().numNodes, 1u);
}

// The reserve is shared out by address like the shared room: an address may hold at most its
// share of it, which shrinks as more addresses hold some, and never less than the floor.
TEST(StorageLedgerReserveTest, AnAddressHoldsAtMostItsShareOfTheReserve) {
  StorageLedger ledger;
  const IPAddress first = IPAddress::FromIPv4(0x0A000001);
  const IPAddress second = IPAddress::FromIPv4(0x0A000002);
  const IPAddress third = IPAddress::FromIPv4(0x0A000003);
  const StorageLedger::Limits perAddress{80, kNone};
  const StorageLedger::Limits perServer{120, kNone};
  const StorageLedger::Limits floor{10, kNone};
  // Alone: 120 / (1 + 2) = 40.
  EXPECT_EQ(ledger.GetReservedShare(first, perAddress, perServer, floor).maxNodes, 40u);
  ledger.Add(first, 40, 0, StorageLedger::Room::kReserved);
  EXPECT_EQ(ledger.GetNumReservingAddresses(), 1u);
  // A second address: (120 - 40) / (2 + 2) = 20; the first (120 - 60 + 40) / (2 + 2).
  EXPECT_EQ(ledger.GetReservedShare(second, perAddress, perServer, floor).maxNodes, 20u);
  ledger.Add(second, 20, 0, StorageLedger::Room::kReserved);
  EXPECT_EQ(ledger.GetReservedShare(first, perAddress, perServer, floor).maxNodes, 25u);
  // A third: (120 - 60) / (3 + 2) = 12; the floor when less is left.
  EXPECT_EQ(ledger.GetReservedShare(third, perAddress, perServer, floor).maxNodes, 12u);
  ledger.Add(third, 12, 0, StorageLedger::Room::kReserved);
  ledger.Add(second, 30, 0, StorageLedger::Room::kReserved);
  EXPECT_EQ(ledger.GetReservedShare(IPAddress::FromIPv4(0x0A000004), perAddress, perServer, floor)
                .maxNodes,
            10u);
  // What the shared room holds counts no address as reserving.
  ledger.Add(IPAddress::FromIPv4(0x0A000005), 5, 0);
  EXPECT_EQ(ledger.GetNumReservingAddresses(), 3u);
  ledger.Release(first, 40, 0, StorageLedger::Room::kReserved);
  EXPECT_EQ(ledger.GetNumReservingAddresses(), 2u);
  // The most an address may hold still bounds its share.
  StorageLedger empty;
  EXPECT_EQ(empty.GetReservedShare(first, {8, kNone}, perServer, floor).maxNodes, 8u);
  EXPECT_EQ(empty.GetReservedShare(first, perAddress, {kNone, kNone}, floor).maxNodes, 80u);
}

}  // namespace
}  // namespace kit
