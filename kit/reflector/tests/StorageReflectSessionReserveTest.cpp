// The reserved room as a subclass of the storage session uses it: which nodes land there, what
// a release gives back first, a session that leaves the reserve, each address's share of it and
// the sessions counted as holding it.

#include <gtest/gtest.h>

#include <vector>

#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageLedger.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/reflector/tests/StorageSessionTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"

namespace kit {
namespace {

using storage_testing::MakeCommand;
using storage_testing::MakePayload;
using storage_testing::TestStorageSession;

constexpr uint64_t kNone = StorageLedger::kUnlimited;

// A session whose nodes below "r" may be held in the reserve; it keeps why the reserve last
// refused one of its client's writes.
class ReservingSession : public TestStorageSession {
 public:
  ReservingSession() : TestStorageSession("10.1.1.1") {}

  ReservedRefusal lastRefusal = ReservedRefusal::kNone;

 protected:
  bool IsReservedRoomNode(const String& nodePath) const override {
    return nodePath == "r" || nodePath.StartsWith("r/");
  }
  void ReservedWriteRefused(const String& /*nodePath*/, const MessageRef& /*payload*/,
                            ReservedRefusal why) override {
    lastRefusal = why;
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


// ---- The reserve shared out among addresses, as sessions of several addresses see it ----

using Refusal = StorageReflectSession::ReservedRefusal;

// Peer connections (dormant connect sessions) of addresses 10.0.0.<n>, storing nothing in the
// shared room: each session may hold kPerSession nodes of a reserve of kPerServer for the whole
// server, which is also the least share of an address.
class StorageReserveShareTest : public StorageReflectSessionReserveTest {
 protected:
  static constexpr uint64_t kPerSession = 6;
  static constexpr uint64_t kPerServer = 30;

  Ref<ReservingSession> AttachPeer(uint32_t addressNumber) {
    Ref<ReservingSession> session(new ReservingSession());
    EXPECT_TRUE(server_
                    .AddNewDormantConnectSession(
                        session, IPAddressAndPort(IPAddress::FromIPv4(0x0A000000 | addressNumber),
                                                  2960))
                    .IsOK());
    EXPECT_TRUE(session->IsPeerConnection());
    session->SetStorageLimits({0, kNone}, {});
    session->SetReservedStorageLimits({kPerSession, kNone}, {kNone, kNone}, {kPerServer, kNone});
    shared_ = session->GetSharedState();
    return session;
  }

  // The client writes "r/<i>" until one is refused (or max are taken); how many of the
  // session's nodes the reserve holds then.
  static uint64_t FillUntilRefused(ReservingSession& session, int max = 100) {
    for (int i = 0; i < max; ++i) {
      MessageRef request = GetMessageFromPool(STORAGE_COMMAND_SETDATA);
      EXPECT_TRUE(request->AddMessage(String::Format("r/%d", i), MakePayload(i)).IsOK());
      session.lastRefusal = Refusal::kNone;
      session.Command(request);
      if (session.lastRefusal != Refusal::kNone) break;
    }
    return session.GetReservedHolding().numNodes;
  }

  StorageLedger& Ledger() { return shared_->GetStorageLedger(); }

  StorageSharedState* shared_ = nullptr;
};

// Sessions fill the reserve one after the other, each until it is refused: what each took and
// why it was refused. An address alone may take a third of the reserve (30 / (1 + 2)), counting
// what it holds; the next addresses' shares, of what is left, shrink, but never below what one
// session may hold, so that an address within that is never refused because others took more;
// only the whole reserve being full refuses it.
TEST_F(StorageReserveShareTest, EachAddressTakesItsShareOfTheReserveAndNoMore) {
  struct Step {
    uint32_t address;
    uint64_t taken;
    Refusal refusal;
  };
  const Step steps[] = {
      {1, 6, Refusal::kSessionFull},  // within its address's share of 10
      {1, 4, Refusal::kAddressFull},  // the address holds its share: (30 - 10 + 10) / 3
      {2, 6, Refusal::kSessionFull},  // (30 - 10) / 4 = 5, but never less than a session's 6
      {3, 6, Refusal::kSessionFull},  // (30 - 16) / 5, less still
      {4, 6, Refusal::kSessionFull},
      {5, 2, Refusal::kServerFull},   // the reserve holds its 30 nodes
  };
  std::vector<Ref<ReservingSession>> sessions;
  for (const Step& step : steps) {
    sessions.push_back(AttachPeer(step.address));
    ReservingSession& session = *sessions.back();
    EXPECT_EQ(FillUntilRefused(session), step.taken) << "a session of 10.0.0." << step.address;
    EXPECT_EQ(session.lastRefusal, step.refusal) << "a session of 10.0.0." << step.address;
  }
  EXPECT_EQ(Ledger().GetTotalHolding(StorageLedger::Room::kReserved).numNodes, kPerServer);
}

// The number a refusal names as holding the reserve counts sessions, not addresses, and follows
// each that stops holding it: one that gives its reserved nodes back, one that leaves the
// reserve, one that ends.
TEST_F(StorageReserveShareTest, TheReserveHoldersAreTheSessionsHoldingSomeOfIt) {
  Ref<ReservingSession> first = AttachPeer(1);
  Ref<ReservingSession> second = AttachPeer(1);
  Ref<ReservingSession> third = AttachPeer(2);
  Ref<ReservingSession> fourth = AttachPeer(3);
  Ref<ReservingSession> none = AttachPeer(3);
  for (const Ref<ReservingSession>& session : {first, second, third, fourth}) {
    ASSERT_EQ(FillUntilRefused(*session, 2), 3u);
  }
  EXPECT_EQ(Ledger().GetNumReserveHolders(), 4u);
  EXPECT_EQ(Ledger().GetNumReservingAddresses(), 3u);
  FillUntilRefused(*first, 4);
  EXPECT_EQ(Ledger().GetNumReserveHolders(), 4u) << "a holder that takes more is still one";

  second->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"r"}));
  ASSERT_EQ(second->GetReservedHolding().numNodes, 0u);
  EXPECT_EQ(Ledger().GetNumReserveHolders(), 3u) << "one that gave its reserved nodes back";
  third->LeaveReservedRoom();
  EXPECT_EQ(Ledger().GetNumReserveHolders(), 2u) << "one that left the reserve";
  fourth->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(Ledger().GetNumReserveHolders(), 1u) << "one that ended";
  first->Command(MakeCommand(STORAGE_COMMAND_REMOVEDATA, {"r/0"}));
  EXPECT_EQ(Ledger().GetNumReserveHolders(), 1u) << "one that gave back some of its nodes";
}

}  // namespace
}  // namespace kit
