// What peers' input may make a server queue, kept per peer address: the ledger, the continuous
// payment, the burst, the read limit and the newcomers' allowance that addresses owing nothing
// share while the server is over its limit. No sockets: time is passed in.

#include "kit/reflector/PeerBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kit {
namespace {

constexpr uint64_t kSecond = 1000 * 1000;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kStart = 10 * kSecond;

IPAddress Address(uint32_t n) { return IPAddress::FromIPv4(0x0A000000u + n); }  // 10.0.0.n

// A budget whose clock has started at kStart.
struct Budget {
  Budget() { budget.Settle(kStart); }
  PeerBudget budget;
};

// The read in progress is of address and draws on the newcomers' allowance.
bool IsNewcomerRead(const PeerBudget& budget, const IPAddress& address) {
  const PeerBudget::Read* read = budget.GetRead();
  return read != nullptr && read->address == address && PeerBudget::DrawsOnNewcomers(read->draw);
}

TEST(PeerBudgetTest, AnAddressIsPaidItsAllowanceContinuouslyAndForTimeTheLoopSleptThrough) {
  struct Case {
    const char* name;
    uint64_t charged;
    uint64_t stepMicros;  // one settlement after each step
    uint64_t numSteps;
    uint64_t expectedDebt;
  };
  // 256 KiB a second: 262.144 bytes a millisecond, the fractions carried from step to step.
  const Case cases[] = {
      {"half a second pays half the allowance", 256 * kKiB, kSecond / 2, 1, 128 * kKiB},
      {"a second pays it all", 256 * kKiB, kSecond, 1, 0},
      {"three seconds slept through pay three allowances", 1024 * kKiB, 3 * kSecond, 1,
       1024 * kKiB - 3 * 256 * kKiB},
      {"999 cycles of a millisecond pay all but 263 bytes", 256 * kKiB, 1000, 999, 263},
      {"a thousand cycles of a millisecond pay a second", 256 * kKiB, 1000, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.budget.Charge(Address(1), c.charged);
    uint64_t now = kStart;
    for (uint64_t i = 0; i < c.numSteps; ++i) {
      now += c.stepMicros;
      b.budget.Settle(now);
    }
    EXPECT_EQ(b.budget.GetDebt(Address(1)), c.expectedDebt);
    EXPECT_EQ(b.budget.GetTotalDebt(), c.expectedDebt);
    EXPECT_EQ(b.budget.GetNumOwingAddresses(), c.expectedDebt > 0 ? 1u : 0u);
  }
}

TEST(PeerBudgetTest, ADebtStaysWithItsAddressWhateverItsConnectionsDo) {
  Budget b;
  b.budget.Charge(Address(1), 100 * kKiB);
  b.budget.Charge(Address(1), 100 * kKiB);  // another connection of the same address
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 200 * kKiB);
  EXPECT_EQ(b.budget.GetDebt(Address(2)), 0u);
  EXPECT_EQ(b.budget.GetNumOwingAddresses(), 1u);
  EXPECT_TRUE(b.budget.IsPaused(Address(1)));
  EXPECT_FALSE(b.budget.IsPaused(Address(2)));
}

// The server's limit is shared by the owing addresses; one paid off leaves its share to the rest.
TEST(PeerBudgetTest, OwingAddressesShareTheServersLimitAndOnePaidOffLeavesItsShareToTheOthers) {
  Budget b;
  b.budget.SetMaxBytesPerAddress(1024 * kKiB);
  b.budget.Charge(Address(1), 100 * kKiB);
  b.budget.Charge(Address(2), 1024 * kKiB);
  EXPECT_EQ(b.budget.GetAllowance(), 512 * kKiB);
  // Address 1 is paid off after 0.195 s at 512 KiB a second; address 2 then has the whole MiB.
  b.budget.Settle(kStart + kSecond);
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 0u);
  EXPECT_NEAR(static_cast<double>(b.budget.GetDebt(Address(2))), 100.0 * 1024, 2.0);
  EXPECT_EQ(b.budget.GetNumOwingAddresses(), 1u);
  EXPECT_EQ(b.budget.GetAllowance(), 1024 * kKiB);
  EXPECT_EQ(b.budget.GetTotalDebt(), b.budget.GetDebt(Address(2)));
}

TEST(PeerBudgetTest, AnAllowanceNeverRoundsToNothing) {
  struct Case {
    const char* name;
    uint64_t perAddress;
    uint64_t perServer;
    uint32_t numOwing;
  };
  const Case cases[] = {
      {"a per-address limit of 0", 0, PeerBudget::kDefaultMaxBytesPerServer, 1},
      {"a per-server limit of 0", PeerBudget::kDefaultMaxBytesPerAddress, 0, 1},
      {"more owing addresses than bytes", PeerBudget::kDefaultMaxBytesPerAddress, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.budget.SetMaxBytesPerAddress(c.perAddress);
    b.budget.SetMaxBytesPerServer(c.perServer);
    // 4 bytes: the cap, kMaxDebtSeconds of one byte a second.
    for (uint32_t i = 0; i < c.numOwing; ++i) b.budget.Charge(Address(i + 1), 4);
    EXPECT_EQ(b.budget.GetAllowance(), 1u);
    EXPECT_EQ(b.budget.GetBurstBytes(), 1u);
    // An address that owes nothing may still take its next Message, and a debt still shrinks.
    EXPECT_GT(b.budget.GetReadLimit(Address(1000), 3).maxReadBytes, 0u);
    b.budget.Settle(kStart + kSecond);
    EXPECT_EQ(b.budget.GetDebt(Address(1)), 3u);
    EXPECT_EQ(b.budget.GetMicrosUntilResumed(Address(1)), 3 * kSecond);
  }
}

TEST(PeerBudgetTest, AReadTakesOnlyMessagesThatFitWhatIsLeftForEveryReceiver) {
  struct Case {
    const char* name;
    uint64_t owedBefore;         // by the address read
    uint64_t owedByAnother;      // by another address
    uint32_t numReceivers;
    PeerBudget::ReadLimit expected;
    uint64_t maxPerMessage = PeerBudget::kUnlimited;
  };
  constexpr uint32_t kNoLimit = PeerBudget::kNoLimit;
  constexpr PeerBudget::Draw kBurst = PeerBudget::Draw::kBurst;
  constexpr PeerBudget::Draw kNewcomersTurn = PeerBudget::Draw::kNewcomersTurn;
  // The burst is a quarter of 256 KiB: 64 KiB.
  const Case cases[] = {
      {"owing nothing: its next Message whatever its size", 0, 0, 4, {kNoLimit, kNoLimit, kBurst}},
      {"owing nothing, a Message may cost 256 KiB: 64 KiB for each of 4 receivers",
       0,
       0,
       4,
       {kNoLimit, 64 * kKiB, kBurst},
       256 * kKiB},
      {"owing nothing, a Message may cost less than the burst: the burst",
       0,
       0,
       4,
       {kNoLimit, 16 * kKiB, kBurst},
       1 * kKiB},
      {"owing half its burst, 4 receivers", 32 * kKiB, 0, 4, {32 * kKiB, 8 * kKiB, kBurst}},
      {"owing all but 3 bytes of it, 4 receivers: the floor",
       64 * kKiB - 3,
       0,
       4,
       {PeerBudget::kMinMessageBytes, PeerBudget::kMinMessageBytes, kBurst}},
      {"owing half its burst, 1000 receivers: the floor",
       32 * kKiB,
       0,
       1000,
       {32 * kKiB, PeerBudget::kMinMessageBytes, kBurst}},
      {"owing its burst: paused", 64 * kKiB, 0, 4, {0, 0, kBurst}},
      {"owing nothing while the server is over its limit: its next Message from the "
       "newcomers' allowance",
       0,
       300 * kKiB,
       4,
       {kNoLimit, kNoLimit, kNewcomersTurn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.budget.SetMaxBytesPerMessage(c.maxPerMessage);
    if (c.owedByAnother > 0) {
      b.budget.Charge(Address(2), c.owedByAnother);
      ASSERT_TRUE(b.budget.IsOverServerLimit());
    }
    b.budget.Charge(Address(1), c.owedBefore);
    const PeerBudget::ReadLimit limit = b.budget.GetReadLimit(Address(1), c.numReceivers);
    EXPECT_EQ(limit.maxReadBytes, c.expected.maxReadBytes);
    EXPECT_EQ(limit.maxMessageBytes, c.expected.maxMessageBytes);
    EXPECT_EQ(limit.draw, c.expected.draw);
  }
}

// Messages of one size, each queued for every receiver, delivered for as long as the read's
// limit admits them: together they queue no more than what was left when the read began.
TEST(PeerBudgetTest, NoReadQueuesMoreThanWhatIsLeftAcrossItsReceivers) {
  struct Case {
    const char* name;
    uint64_t owedBefore;
    uint64_t messageBytes;
    uint32_t numReceivers;
    bool newcomer;
  };
  const Case cases[] = {
      {"small Messages to 3 receivers", 10 * kKiB, 100, 3, false},
      {"1 KB Messages to 3 receivers", 10 * kKiB, 1000, 3, false},
      {"5 KB Messages to 7 receivers", 1, 5000, 7, false},
      {"1 KB Messages from an address owing nothing, server over its limit", 0, 1000, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    if (c.newcomer) b.budget.Charge(Address(2), 300 * kKiB);
    b.budget.Charge(Address(1), c.owedBefore);
    const uint64_t left =
        c.newcomer ? b.budget.GetNewcomerBytesLeft() : b.budget.GetBurstBytes() - c.owedBefore;
    const PeerBudget::ReadLimit limit = b.budget.BeginRead(Address(1), c.numReceivers);
    ASSERT_EQ(PeerBudget::DrawsOnNewcomers(limit.draw), c.newcomer);
    uint32_t messageLimit = limit.maxMessageBytes;
    uint64_t queued = 0;
    int numDelivered = 0;
    while (c.messageBytes <= messageLimit) {
      for (uint32_t r = 0; r < c.numReceivers; ++r) {
        messageLimit = b.budget.ChargeRead(c.messageBytes);
        queued += c.messageBytes;
      }
      ++numDelivered;
    }
    b.budget.EndRead();
    EXPECT_GT(numDelivered, 0);
    EXPECT_LE(queued, left);
    EXPECT_GT(queued + c.messageBytes * c.numReceivers, left) << "the read stopped early";
  }
}

TEST(PeerBudgetTest, AddressesOwingNothingShareOneSmallAllowanceWhileTheServerIsOverItsLimit) {
  Budget b;
  b.budget.Charge(Address(1), 300 * kKiB);
  ASSERT_TRUE(b.budget.IsOverServerLimit());
  // Twenty newcomers each take 1 KB Messages for 2 receivers while they may.
  uint64_t queued = 0;
  for (uint32_t a = 100; a < 120; ++a) {
    const PeerBudget::ReadLimit limit = b.budget.BeginRead(Address(a), 2);
    if (limit.maxReadBytes == 0) {
      b.budget.EndRead();
      continue;
    }
    ASSERT_TRUE(PeerBudget::DrawsOnNewcomers(limit.draw));
    if (limit.maxMessageBytes >= 1000) {
      (void)b.budget.ChargeRead(1000);
      (void)b.budget.ChargeRead(1000);
      queued += 2000;
    }
    b.budget.EndRead();
  }
  // What fits the allowance, and no more: the 384 bytes left take no 2000-byte read.
  EXPECT_EQ(queued, PeerBudget::kNewcomerBytesPerSecond / PeerBudget::kBurstsPerSecond - 384u);
  EXPECT_EQ(b.budget.GetNewcomerBytesLeft(), 384u);
  EXPECT_EQ(b.budget.GetNewcomerDebt(), 0u);
  const PeerBudget::ReadLimit small = b.budget.GetReadLimit(Address(200), 2);
  EXPECT_EQ(small.maxMessageBytes, 192u) << "only what fits what is left, for 2 receivers";
  EXPECT_NE(small.draw, PeerBudget::Draw::kNewcomersTurn);
  // It comes back smoothly: a tenth of a second refills a tenth of a second's worth (6553.6).
  b.budget.Settle(kStart + kSecond / 10);
  EXPECT_EQ(b.budget.GetNewcomerBytesLeft(), 6553u + 384u);
}

TEST(PeerBudgetTest, UnlimitedChargesNothingAndLimitsNoRead) {
  Budget b;
  b.budget.SetMaxBytesPerAddress(PeerBudget::kUnlimited);
  b.budget.SetMaxBytesPerServer(PeerBudget::kUnlimited);
  const PeerBudget::ReadLimit limit = b.budget.BeginRead(Address(1), 5);
  EXPECT_EQ(limit.maxReadBytes, PeerBudget::kNoLimit);
  EXPECT_EQ(b.budget.ChargeRead(100 * 1024 * 1024), PeerBudget::kNoLimit);
  b.budget.EndRead();
  EXPECT_EQ(b.budget.GetTotalDebt(), 0u);
  EXPECT_FALSE(b.budget.IsPaused(Address(1)));
}

// What a reply continued later may queue now: what is left of the burst (of the newcomers'
// allowance too for a newcomer while the server is over its limit), and when there is more.
TEST(PeerBudgetTest, TheRoomLeftIsWhatIsLeftOfTheBurstAndComesBackAtTheAllowance) {
  struct Case {
    const char* name;
    uint64_t charged;        // to address 1
    uint64_t chargedOthers;  // to address 2
    uint64_t expectedRoom;
    bool expectWait;
  };
  const uint64_t burst = PeerBudget::kDefaultMaxBytesPerAddress / PeerBudget::kBurstsPerSecond;
  const uint64_t newcomerDepth = PeerBudget::kNewcomerBytesPerSecond / PeerBudget::kBurstsPerSecond;
  const Case cases[] = {
      {"owing nothing: the whole burst", 0, 0, burst, false},
      {"owing part: the rest of the burst", 10 * kKiB, 0, burst - 10 * kKiB, false},
      {"owing the burst: nothing until paid below it", burst, 0, 0, true},
      {"a newcomer while the server is over its limit: the newcomers' allowance", 0, 4 * burst,
       newcomerDepth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.budget.SetMaxBytesPerServer(4 * PeerBudget::kDefaultMaxBytesPerAddress);
    b.budget.Charge(Address(1), c.charged);
    b.budget.Charge(Address(2), c.chargedOthers);
    EXPECT_EQ(b.budget.GetRoomBetweenReads(Address(1)), c.expectedRoom);
    const uint64_t wait = b.budget.GetMicrosUntilRoomBetweenReads(Address(1));
    EXPECT_EQ(wait > 0, c.expectWait);
    if (wait > 0) {
      b.budget.Settle(kStart + wait);
      EXPECT_GT(b.budget.GetRoomBetweenReads(Address(1)), 0u);
    }
  }
  PeerBudget off;
  off.SetMaxBytesPerAddress(PeerBudget::kUnlimited);
  off.SetMaxBytesPerServer(PeerBudget::kUnlimited);
  EXPECT_EQ(off.GetRoomBetweenReads(Address(1)), PeerBudget::kUnlimited);
  EXPECT_EQ(off.GetMicrosUntilRoomBetweenReads(Address(1)), 0u);
}

// While other addresses owe the server's limit, a new address's large Message is not held for
// ever: it takes what is left of the newcomers' allowance and more, the allowance owes the rest
// within its cap (a quarter of a second of it), and the next newcomer, a listener joining
// say, waits no longer than that.
TEST(PeerBudgetTest, ANewcomerTakesOneLargeMessageAndTheNextWaitsUntilItIsPaid) {
  Budget b;
  b.budget.Charge(Address(1), 300 * kKiB);
  ASSERT_TRUE(b.budget.IsOverServerLimit());
  const PeerBudget::ReadLimit first = b.budget.BeginRead(Address(100), 1);
  ASSERT_TRUE(PeerBudget::DrawsOnNewcomers(first.draw));
  EXPECT_GE(first.maxMessageBytes, 250 * kKiB);
  EXPECT_EQ(b.budget.ChargeRead(250 * kKiB), 0u) << "nothing more in this read";
  b.budget.EndRead();
  EXPECT_EQ(b.budget.GetNewcomerDebt(), 16 * kKiB) << "a quarter of a second of 64 KiB a second";

  EXPECT_EQ(b.budget.GetReadLimit(Address(101), 1).maxReadBytes, 0u);
  const uint64_t wait = b.budget.GetMicrosUntilNewcomerRead();
  EXPECT_GT(wait, kSecond / 4);
  EXPECT_LE(wait, kSecond / 4 + 1000);
  b.budget.Settle(kStart + wait);
  // Paid back: small Messages go (a listener's subscribe), a large one waits for the full
  // allowance, a quarter of a second later.
  const PeerBudget::ReadLimit paidBack = b.budget.GetReadLimit(Address(101), 1);
  EXPECT_GT(paidBack.maxReadBytes, 0u);
  EXPECT_LT(paidBack.maxMessageBytes, 1024u);
  const uint64_t untilFull = b.budget.GetMicrosUntilNewcomerAllowanceFull();
  EXPECT_GT(untilFull, kSecond / 4 - 1000);
  EXPECT_LE(untilFull, kSecond / 4 + 1000);
  b.budget.Settle(kStart + wait + untilFull);
  EXPECT_GT(b.budget.GetReadLimit(Address(101), 1).maxMessageBytes, 250 * kKiB);
  EXPECT_LT(b.budget.GetReadLimit(Address(101), 1, {false, false}).maxMessageBytes, 20 * kKiB)
      << "not its turn: only what fits";
}

// Among new addresses asking for large replies, new input comes first: a newcomer's read's
// reply takes only what is left of the newcomers' allowance, a reply continued later takes it
// only once it is full again, and meanwhile another new address (a listener joining) is read.
TEST(PeerBudgetTest, NewInputTakesTheNewcomersAllowanceBeforeRepliesContinuedLater) {
  Budget b;
  const uint64_t newcomerDepth = PeerBudget::kNewcomerBytesPerSecond / PeerBudget::kBurstsPerSecond;
  b.budget.Charge(Address(1), 1024 * kKiB);  // over the server's limit for the whole test
  ASSERT_TRUE(b.budget.IsOverServerLimit());

  // An asker's read: its reply's room is the newcomers' allowance's, and it says so.
  (void)b.budget.BeginRead(Address(100), 1);
  EXPECT_TRUE(IsNewcomerRead(b.budget, Address(100)));
  EXPECT_EQ(b.budget.GetReadRoom(), newcomerDepth);
  EXPECT_FALSE(IsNewcomerRead(b.budget, Address(101))) << "another address's read";
  b.budget.EndRead();
  EXPECT_FALSE(IsNewcomerRead(b.budget, Address(100))) << "outside the read";
  (void)b.budget.BeginRead(Address(1), 1);
  EXPECT_FALSE(IsNewcomerRead(b.budget, Address(1))) << "an owing address reads its own burst";
  b.budget.EndRead();

  // Its reply continued later takes the full allowance and one node more.
  EXPECT_EQ(b.budget.GetRoomBetweenReads(Address(100)), newcomerDepth);
  (void)b.budget.BeginRead(Address(100), 1);
  (void)b.budget.ChargeRead(60 * kKiB);
  b.budget.EndRead();
  ASSERT_EQ(b.budget.GetNewcomerDebt(), newcomerDepth);

  // The next asker's continuation waits for the allowance to fill; a joiner's read only for it
  // to be paid back.
  EXPECT_EQ(b.budget.GetRoomBetweenReads(Address(101)), 0u);
  const uint64_t continuationWait = b.budget.GetMicrosUntilRoomBetweenReads(Address(101));
  const uint64_t readWait = b.budget.GetMicrosUntilNewcomerRead();
  EXPECT_GT(readWait, kSecond / 4);
  EXPECT_LE(readWait, kSecond / 4 + 1000);
  EXPECT_GE(continuationWait, kSecond / 2);
  EXPECT_LE(continuationWait, kSecond / 2 + 1000);

  b.budget.Settle(kStart + readWait);
  EXPECT_GT(b.budget.GetReadLimit(Address(102), 1).maxReadBytes, 0u) << "the joiner is read";
  EXPECT_EQ(b.budget.GetRoomBetweenReads(Address(101)), 0u) << "the continuation still waits";
  b.budget.Settle(kStart + continuationWait);
  EXPECT_EQ(b.budget.GetRoomBetweenReads(Address(101)), newcomerDepth);
  EXPECT_EQ(b.budget.GetMicrosUntilRoomBetweenReads(Address(101)), 0u);
}

// A debt stops at kMaxDebtSeconds of the allowance: one huge reply pauses its address for a
// few seconds, not for as long as its size would take.
TEST(PeerBudgetTest, ADebtStopsAtAFewSecondsOfItsAllowance) {
  struct Case {
    const char* name;
    uint64_t charged;
    uint64_t expectedDebt;
  };
  const uint64_t cap = PeerBudget::kDefaultMaxBytesPerAddress * PeerBudget::kMaxDebtSeconds;
  const Case cases[] = {
      {"below the cap: all of it", cap - 1, cap - 1},
      {"at the cap", cap, cap},
      {"16 MiB: the cap", 16 * 1024 * kKiB, cap},
      {"the largest count: the cap", ~0ULL, cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.budget.Charge(Address(1), c.charged);
    b.budget.Charge(Address(1), 1);  // a charge at the cap is forgiven too
    EXPECT_EQ(b.budget.GetDebt(Address(1)), std::min(c.expectedDebt + 1, cap));
    EXPECT_EQ(b.budget.GetTotalDebt(), b.budget.GetDebt(Address(1)));
    EXPECT_LE(b.budget.GetMicrosUntilPaid(Address(1)), PeerBudget::kMaxDebtSeconds * kSecond);
  }
}

// A read with its address's turn may take one burst more while the address owes its burst, as
// long as the debt stays within the cap; without the turn, or near the cap, it may not.
TEST(PeerBudgetTest, AReadWithItsAddresssTurnTakesOneBurstWithinTheCap) {
  struct Case {
    const char* name;
    uint64_t owed;
    bool hasTurn;
    uint32_t expectedReadBytes;
  };
  const uint64_t burst = PeerBudget::kDefaultMaxBytesPerAddress / PeerBudget::kBurstsPerSecond;
  const uint64_t cap = PeerBudget::kDefaultMaxBytesPerAddress * PeerBudget::kMaxDebtSeconds;
  const Case cases[] = {
      {"paused, no turn", burst, false, 0},
      {"paused, its turn: a burst", burst, true, static_cast<uint32_t>(burst)},
      {"its turn, a burst short of the cap: a burst", cap - burst, true,
       static_cast<uint32_t>(burst)},
      {"its turn, less than a burst short of the cap: nothing", cap - burst + 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.budget.Charge(Address(1), c.owed);
    const PeerBudget::ReadLimit limit = b.budget.BeginRead(Address(1), 2, {c.hasTurn, true});
    EXPECT_EQ(limit.maxReadBytes, c.expectedReadBytes);
    if (limit.maxReadBytes > 0) {
      EXPECT_EQ(limit.maxMessageBytes, burst / 2);
      EXPECT_EQ(b.budget.ChargeRead(burst / 2), burst / 4);
      EXPECT_EQ(b.budget.ChargeRead(burst / 2), 0u);
      EXPECT_LE(b.budget.GetDebt(Address(1)), cap);
    }
    b.budget.EndRead();
  }
}

// The loop's clock is monotonic, but a settlement must not trust that: a `now` earlier than the
// last one pays nothing, and the next later one pays only from the last settlement on.
TEST(PeerBudgetTest, ANowEarlierThanTheLastOnePaysNothing) {
  Budget b;
  b.budget.Charge(Address(1), 256 * kKiB);
  b.budget.Settle(kStart + kSecond / 2);
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 128 * kKiB);
  b.budget.Settle(kStart);
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 128 * kKiB);
  EXPECT_EQ(b.budget.GetSettlementTime(), kStart + kSecond / 2);
  b.budget.Settle(kStart + kSecond * 3 / 4);
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 64 * kKiB);
}

// A read's charges count at once toward its limits and the debts reported, and reach the
// ledger in one update when it ends.
TEST(PeerBudgetTest, AReadsChargesCountAtOnceAndAreAppliedWhenItEnds) {
  Budget b;
  (void)b.budget.BeginRead(Address(1), 2);
  for (int i = 0; i < 10; ++i) (void)b.budget.ChargeRead(1000);
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 10000u);
  EXPECT_EQ(b.budget.GetTotalDebt(), 10000u);
  EXPECT_EQ(b.budget.GetReadRoom(), b.budget.GetBurstBytes() - 10000u);
  b.budget.EndRead();
  EXPECT_EQ(b.budget.GetDebt(Address(1)), 10000u);
  EXPECT_EQ(b.budget.GetTotalDebt(), 10000u);
  EXPECT_EQ(b.budget.GetNumOwingAddresses(), 1u);
}

}  // namespace
}  // namespace kit
