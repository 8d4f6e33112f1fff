#include "kit/iogateway/InflationBudget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/dataio/MemoryDataIO.h"

// The inflation that the gateways of one loop share: bytes held by frames being inflated, and the
// inflation work of one cycle, across every gateway.
namespace kit {
namespace {

using gateway_testing::Bytes;
using gateway_testing::DoBracketedInput;
using gateway_testing::FramesOf;
using gateway_testing::JournalReceiver;
using gateway_testing::MakeMessage;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;

constexpr uint32_t kMiB = 1024 * 1024;
// What a server gives one session per cycle.
constexpr uint32_t kSessionBudget = 64 * 1024;

TEST(InflationBudgetTest, ReservationsFitBesideWhatIsHeldAndOneFrameAlwaysFitsAlone) {
  struct Case {
    const char* name;
    uint64_t held;       // reserved before
    uint64_t requested;  // then asked for
    bool fits;
  };
  const Case cases[] = {
      {"nothing held, within the bound", 0, 3 * kMiB, true},
      {"nothing held, larger than the bound", 0, 9 * kMiB, true},
      {"fills the bound exactly", 5 * kMiB, 3 * kMiB, true},
      {"one byte over the bound", 5 * kMiB, 3 * kMiB + 1, false},
      {"larger than the bound beside another", 1, 9 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InflationBudgetRef budget(new InflationBudget(8 * kMiB, kMiB));
    InflationBudget::Claim before, asking;
    if (c.held > 0) {
      ASSERT_TRUE(budget->ReserveHeldBytes(before, c.held));
    }
    EXPECT_EQ(budget->ReserveHeldBytes(asking, c.requested), c.fits);
    EXPECT_EQ(budget->GetHeldBytes(), c.fits ? c.held + c.requested : c.held);
    budget->ReleaseHeldBytes(asking);
    budget->ReleaseHeldBytes(before);
    EXPECT_EQ(budget->GetHeldBytes(), 0u);
  }
}

TEST(InflationBudgetTest, WorkOfACycleIsCappedAndRefilledByTheNextCycle) {
  InflationBudgetRef budget(new InflationBudget(8 * kMiB, kMiB));
  budget->TakeWork(700 * 1024);
  EXPECT_EQ(budget->GetWorkLeft(), 324u * 1024u);
  budget->TakeWork(kMiB);  // more than is left counts as what was left
  EXPECT_EQ(budget->GetWorkLeft(), 0u);
  EXPECT_EQ(budget->GetWorkThisCycle(), 1048576u);
  budget->BeginCycle();
  EXPECT_EQ(budget->GetWorkLeft(), 1048576u);
}

// Every frame holding bytes has one turn a round: one that had its turn waits until every other
// has had its own (or left); letting go of its bytes and taking them again gains it nothing; a
// frame that starts holding bytes is owed a turn in the round running.
TEST(InflationBudgetTest, FramesHoldingBytesHaveOneTurnEachPerRound) {
  InflationBudgetRef budget(new InflationBudget(8 * kMiB, kMiB));
  InflationBudget::Claim a, b, c;
  for (InflationBudget::Claim* claim : {&a, &b, &c}) {
    ASSERT_TRUE(budget->ReserveHeldBytes(*claim, 1024));
  }
  budget->BeginCycle();
  EXPECT_TRUE(budget->HasTurn(a) && budget->HasTurn(b) && budget->HasTurn(c));
  budget->EndTurn(a);
  EXPECT_FALSE(budget->HasTurn(a));
  EXPECT_TRUE(budget->HasTurn(b) && budget->HasTurn(c));
  budget->ReleaseHeldBytes(a);
  ASSERT_TRUE(budget->ReserveHeldBytes(a, 1024));
  EXPECT_FALSE(budget->HasTurn(a)) << "a new frame of a gateway that had its turn";
  InflationBudget::Claim late;
  ASSERT_TRUE(budget->ReserveHeldBytes(late, 1024));
  EXPECT_TRUE(budget->HasTurn(late));
  budget->EndTurn(b);
  budget->EndTurn(c);
  EXPECT_FALSE(budget->HasTurn(a)) << "the round waits for the frame that came last";
  budget->EndTurn(late);
  for (InflationBudget::Claim* claim : {&a, &b, &c, &late}) {
    EXPECT_TRUE(budget->HasTurn(*claim)) << "a new round";
  }
  // A frame that leaves while owed its turn does not hold the round up.
  for (InflationBudget::Claim* claim : {&a, &b, &c}) budget->EndTurn(*claim);
  budget->ReleaseHeldBytes(late);
  EXPECT_TRUE(budget->HasTurn(a));
  for (InflationBudget::Claim* claim : {&a, &b, &c}) budget->ReleaseHeldBytes(*claim);
  EXPECT_EQ(budget->GetNumHolding(), 0u);
}

// A frame owed its turn whose gateway is not called (the loop stopped reading its connection)
// holds the round up for one cycle at most: a cycle that ends with work left and a frame refused
// begins a new round; a cycle whose work was used up does not.
TEST(InflationBudgetTest, ACycleWithWorkLeftAndAFrameRefusedBeginsANewRound) {
  for (const bool workUsedUp : {false, true}) {
    SCOPED_TRACE(workUsedUp ? "work used up" : "work left");
    InflationBudgetRef budget(new InflationBudget(8 * kMiB, kMiB));
    InflationBudget::Claim asking, silent;
    ASSERT_TRUE(budget->ReserveHeldBytes(asking, 1024));
    ASSERT_TRUE(budget->ReserveHeldBytes(silent, 1024));
    budget->BeginCycle();
    budget->TakeWork(workUsedUp ? kMiB : 1024);
    budget->EndTurn(asking);
    budget->BeginCycle();
    if (workUsedUp) budget->TakeWork(kMiB);
    EXPECT_FALSE(budget->HasTurn(asking));
    budget->BeginCycle();
    EXPECT_EQ(budget->HasTurn(asking), !workUsedUp);
    budget->ReleaseHeldBytes(asking);
    budget->ReleaseHeldBytes(silent);
  }
}

// Frames that wait for room start in the order they first asked: a small frame that would fit
// waits behind a larger one that came first. A place whose gateway has not asked again for a
// whole cycle lapses, and its gateway queues at the end when it asks again.
TEST(InflationBudgetTest, WaitingFramesStartInTheOrderTheyAskedAndAnAbandonedPlaceLapses) {
  InflationBudgetRef budget(new InflationBudget(4 * kMiB, kMiB));
  InflationBudget::Claim holder, first, second;
  budget->BeginCycle();
  ASSERT_TRUE(budget->ReserveHeldBytes(holder, 3 * kMiB));
  EXPECT_FALSE(budget->ReserveHeldBytes(first, 2 * kMiB));
  EXPECT_FALSE(budget->ReserveHeldBytes(second, kMiB / 2)) << "fits, but another came first";
  EXPECT_EQ(budget->GetNumWaiting(), 2u);
  budget->ReleaseHeldBytes(holder);
  budget->BeginCycle();
  EXPECT_FALSE(budget->ReserveHeldBytes(second, kMiB / 2));
  EXPECT_TRUE(budget->ReserveHeldBytes(first, 2 * kMiB));
  EXPECT_TRUE(budget->ReserveHeldBytes(second, kMiB / 2));
  EXPECT_EQ(budget->GetNumWaiting(), 0u);

  InflationBudget::Claim gone, newcomer;
  EXPECT_FALSE(budget->ReserveHeldBytes(gone, 3 * kMiB));
  budget->BeginCycle();  // the place holds for the next cycle
  EXPECT_FALSE(budget->ReserveHeldBytes(newcomer, kMiB / 4));
  budget->BeginCycle();  // a whole cycle without asking
  EXPECT_TRUE(budget->ReserveHeldBytes(newcomer, kMiB / 4));
  budget->ReleaseHeldBytes(first);
  budget->ReleaseHeldBytes(second);
  budget->ReleaseHeldBytes(newcomer);
  ASSERT_TRUE(budget->ReserveHeldBytes(holder, 2 * kMiB));
  EXPECT_FALSE(budget->ReserveHeldBytes(gone, 3 * kMiB)) << "asks again: at the end of the line";
  EXPECT_EQ(budget->GetNumWaiting(), 1u);
  budget->ReleaseHeldBytes(gone);
  budget->ReleaseHeldBytes(holder);
  EXPECT_EQ(budget->GetNumWaiting(), 0u);
  EXPECT_EQ(budget->GetHeldBytes(), 0u);
}

// Gateways on in-memory channels, each fed the compressed frame of one Message.
struct Peer {
  explicit Peer(const MessageRef& msg) : sent(msg), gateway(new MessageIOGateway), io(new MemoryDataIO) {
    gateway->SetDataIO(io);
    io->AppendInput(FramesOf({msg}, MESSAGE_ENCODING_ZLIB_9));
  }
  MessageRef sent;
  MessageIOGatewayRef gateway;
  MemoryDataIORef io;
  JournalReceiver receiver;
};

// Three frames that each inflate to 2 MiB, a bound of 5 MiB held and 1 MiB of work per cycle: two
// frames hold their bytes at once, the third waits (complete, in its gateway) until the first one
// is delivered; no cycle inflates more than 1 MiB in all, and the two inflating frames take the
// cycles' work in turns.
TEST(InflationBudgetTest, FramesWaitForRoomAndShareEachCyclesWork) {
  CompleteSetupSystem setup;
  InflationBudgetRef budget(new InflationBudget(5 * kMiB, kMiB));
  const InflationBudget::Scope scope(budget.get());
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < 3; ++i) peers.push_back(std::make_unique<Peer>(MakeMessage(i + 1, 2 * kMiB)));

  std::vector<int> deliveredInCycle(3, -1);
  std::vector<uint32_t> workPerCycle;
  for (int cycle = 0; cycle < 20 && deliveredInCycle[2] < 0; ++cycle) {
    budget->BeginCycle();
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = *peers[i];
      ASSERT_TRUE(DoBracketedInput(*peer.gateway, peer.receiver, kSessionBudget).IsOK());
      EXPECT_LE(budget->GetHeldBytes(), 5u * kMiB);
      if (deliveredInCycle[i] < 0 && !peer.receiver.messages.empty()) deliveredInCycle[i] = cycle;
      EXPECT_TRUE(deliveredInCycle[i] >= 0 || peer.gateway->HasBufferedInput()) << "peer " << i;
    }
    workPerCycle.push_back(budget->GetWorkThisCycle());
  }

  // Each frame takes three steps of 1 MiB (its last one a few bytes). The first two alternate
  // (cycles 0, 1: the first alone, then the second joins the rounds; 2: the second; 3: the first
  // ends and the second goes on), the third starts once the first is delivered.
  EXPECT_EQ(deliveredInCycle, (std::vector<int>{3, 4, 6}));
  for (size_t cycle = 0; cycle + 1 < workPerCycle.size(); ++cycle) {
    EXPECT_EQ(workPerCycle[cycle], 1048576u) << "cycle " << cycle;
  }
  EXPECT_LE(budget->GetPeakHeldBytes(), 5u * kMiB);
  EXPECT_GT(budget->GetPeakHeldBytes(), 4u * kMiB) << "two frames held their bytes at once";
  EXPECT_EQ(budget->GetHeldBytes(), 0u);
  for (const std::unique_ptr<Peer>& peer : peers) {
    ASSERT_EQ(peer->receiver.messages.size(), 1u);
    EXPECT_TRUE(*peer->receiver.messages[0] == *peer->sent);
    EXPECT_FALSE(peer->gateway->HasBufferedInput());
  }
}

// A gateway that is reset or goes away while its frame inflates gives its bytes back: the
// others would otherwise wait for ever.
TEST(InflationBudgetTest, ResetOrDestroyedGatewayGivesItsBytesBack) {
  CompleteSetupSystem setup;
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "reset");
    InflationBudgetRef budget(new InflationBudget(5 * kMiB, kMiB));
    const InflationBudget::Scope scope(budget.get());
    auto peer = std::make_unique<Peer>(MakeMessage(1, 3 * kMiB));
    budget->BeginCycle();
    ASSERT_TRUE(DoBracketedInput(*peer->gateway, peer->receiver, kSessionBudget).IsOK());
    ASSERT_GT(budget->GetHeldBytes(), 3u * kMiB);
    ASSERT_TRUE(peer->receiver.messages.empty());
    if (destroy) {
      peer.reset();
    } else {
      peer->gateway->Reset();
    }
    EXPECT_EQ(budget->GetHeldBytes(), 0u);
  }
}

// A frame that cannot inflate (it declares more than the gateway's limit) is refused at once and
// holds nothing.
TEST(InflationBudgetTest, RefusedFrameHoldsNothing) {
  CompleteSetupSystem setup;
  InflationBudgetRef budget(new InflationBudget(5 * kMiB, kMiB));
  const InflationBudget::Scope scope(budget.get());
  Peer peer(MakeMessage(1, 2 * kMiB));
  peer.gateway->SetMaxIncomingMessageSize(kMiB);
  budget->BeginCycle();
  EXPECT_TRUE(DoBracketedInput(*peer.gateway, peer.receiver, kSessionBudget).IsOK());
  EXPECT_TRUE(peer.gateway->IsHosed());
  EXPECT_EQ(budget->GetPeakHeldBytes(), 0u);
  EXPECT_EQ(budget->GetWorkThisCycle(), 0u);
}

}  // namespace
}  // namespace kit
