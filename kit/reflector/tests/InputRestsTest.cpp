// The peer connections whose input rests on the forwarding budget: when a rest ends, what keeps
// a connection from resting, and whose turn it is within an address. No sockets: time is passed
// in, and the sessions are never attached.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/InputRests.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

constexpr uint64_t kStart = 10 * 1000 * 1000;
constexpr uint64_t kMilli = 1000;

TEST(InputRestsTest, ARestEndsAtItsTimeOrWhenTheBudgetIsOffAndNeverHoldsInflationRoom) {
  struct Case {
    const char* name;
    uint64_t at;
    bool budgetOff;
    bool holdsInflationRoom;
    bool expectResting;
  };
  const Case cases[] = {
      {"within its rest", kStart + 10 * kMilli, false, false, true},
      {"at its end: looked at again", kStart + 50 * kMilli, false, false, false},
      {"the budget turned off", kStart + 10 * kMilli, true, false, false},
      // Resting, it would keep the frame's inflation room from every other connection.
      {"a frame part way through its inflation", kStart + 10 * kMilli, false, true, false},
  };
  CompleteSetupSystem setup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<DumbReflectSession> session(new DumbReflectSession());
    InputRests rests;
    rests.BeginCycle();
    InputRests::Rest(*session, InputRests::Reason::kPaused, kStart, 50 * kMilli);
    uint64_t wakeUpTime = TIME_NEVER;
    EXPECT_EQ(rests.IsResting(*session, c.budgetOff, c.holdsInflationRoom, c.at, wakeUpTime),
              c.expectResting);
    EXPECT_EQ(wakeUpTime, c.expectResting ? kStart + 50 * kMilli : TIME_NEVER);
    EXPECT_EQ(rests.GetNumPaused(), c.expectResting ? 1u : 0u);
  }
}

TEST(InputRestsTest, ARestLastsNoLongerThanTheRecheckOrTheTurn) {
  CompleteSetupSystem setup;
  Ref<DumbReflectSession> session(new DumbReflectSession());
  InputRests rests;
  rests.BeginCycle();
  InputRests::Rest(*session, InputRests::Reason::kHeld, kStart, 10 * 1000 * kMilli);
  uint64_t wakeUpTime = TIME_NEVER;
  EXPECT_TRUE(rests.IsResting(*session, false, false, kStart, wakeUpTime));
  EXPECT_EQ(wakeUpTime, kStart + InputRests::kRecheckInterval);
  // Rested since kStart: the next rest ends when its turn comes.
  const uint64_t later = kStart + InputRests::kTurnWait - 20 * kMilli;
  InputRests::Rest(*session, InputRests::Reason::kHeld, later, 10 * 1000 * kMilli);
  wakeUpTime = TIME_NEVER;
  EXPECT_TRUE(rests.IsResting(*session, false, false, later, wakeUpTime));
  EXPECT_EQ(wakeUpTime, kStart + InputRests::kTurnWait);
}

// Two connections of one address (these, never attached, share the invalid address): the one
// that has rested longest has the turn once it has rested kTurnWait; then the other.
TEST(InputRestsTest, TheConnectionThatHasWaitedLongestHasItsAddresssTurn) {
  CompleteSetupSystem setup;
  Ref<DumbReflectSession> quiet(new DumbReflectSession());
  Ref<DumbReflectSession> noisy(new DumbReflectSession());
  InputRests rests;
  InputRests::Rest(*quiet, InputRests::Reason::kHeld, kStart, 0);
  InputRests::Rest(*noisy, InputRests::Reason::kPaused, kStart + 100 * kMilli, 0);

  auto registerBoth = [&](uint64_t now) {
    rests.BeginCycle();
    uint64_t wakeUpTime = TIME_NEVER;
    (void)rests.IsResting(*quiet, false, false, now, wakeUpTime);
    (void)rests.IsResting(*noisy, false, false, now, wakeUpTime);
  };
  registerBoth(kStart + 200 * kMilli);
  EXPECT_FALSE(rests.HasTurn(*quiet, kStart + 200 * kMilli)) << "not rested long enough";
  const uint64_t due = kStart + InputRests::kTurnWait + 100 * kMilli;
  registerBoth(due);
  EXPECT_TRUE(rests.HasTurn(*quiet, due));
  EXPECT_FALSE(rests.HasTurn(*noisy, due)) << "its sibling has waited longer";
  InputRests::Served(*quiet, due);
  registerBoth(due + kMilli);
  EXPECT_FALSE(rests.HasTurn(*quiet, due + kMilli));
  EXPECT_TRUE(rests.HasTurn(*noisy, due + kMilli));
}

// Among connections waiting for the newcomers' allowance, the one whose input was taken
// longest ago has the newcomers' turn (one never read first: a listener joining among addresses
// that send much); a connection whose turn passes unused gives it up.
TEST(InputRestsTest, TheNewcomersTurnGoesToTheConnectionReadLongestAgo) {
  CompleteSetupSystem setup;
  Ref<DumbReflectSession> recent(new DumbReflectSession());
  Ref<DumbReflectSession> earlier(new DumbReflectSession());
  Ref<DumbReflectSession> joiner(new DumbReflectSession());
  InputRests rests;
  InputRests::Served(*recent, kStart - 10 * kMilli);
  InputRests::Served(*earlier, kStart - 500 * kMilli);
  const uint64_t now = kStart + InputRests::kRecheckInterval;
  auto registerAll = [&](std::initializer_list<DumbReflectSession*> sessions) {
    rests.BeginCycle();
    uint64_t wakeUpTime = TIME_NEVER;
    for (DumbReflectSession* s : sessions) {
      EXPECT_FALSE(rests.IsResting(*s, false, false, now, wakeUpTime));
    }
  };

  for (DumbReflectSession* s : {recent.get(), earlier.get()}) {
    InputRests::WaitForNewcomersTurn(*s, kStart, 0);
  }
  registerAll({recent.get(), earlier.get(), joiner.get()});
  EXPECT_TRUE(rests.HasNewcomersTurn(*earlier));
  EXPECT_FALSE(rests.HasNewcomersTurn(*recent));
  EXPECT_FALSE(rests.HasNewcomersTurn(*joiner)) << "it has not asked yet";

  InputRests::WaitForNewcomersTurn(*joiner, kStart, 0);
  registerAll({recent.get(), earlier.get(), joiner.get()});
  EXPECT_TRUE(rests.HasNewcomersTurn(*joiner)) << "never read: its turn first";
  EXPECT_FALSE(rests.HasNewcomersTurn(*earlier));
  rests.NewcomersTurnTaken(*joiner);
  EXPECT_TRUE(rests.HasNewcomersTurn(*earlier)) << "the turn taken, the rest is anyone's";

  // The turn goes unused (nothing was read after all): given up, to the next one.
  registerAll({recent.get(), earlier.get(), joiner.get()});
  EXPECT_TRUE(rests.HasNewcomersTurn(*earlier));
  rests.EndService();
  registerAll({recent.get(), earlier.get(), joiner.get()});
  EXPECT_TRUE(rests.HasNewcomersTurn(*recent));
  EXPECT_FALSE(rests.HasNewcomersTurn(*earlier));
}

// A connection whose turn brought no Message (its next one is costlier than a turn's burst, a
// flood's large Message say) waits anew: the turn goes to its sibling, which would otherwise
// wait until the whole address had paid.
TEST(InputRestsTest, ATurnThatTakesNoMessageGoesToTheSiblingNext) {
  CompleteSetupSystem setup;
  Ref<DumbReflectSession> noisy(new DumbReflectSession());
  Ref<DumbReflectSession> quiet(new DumbReflectSession());
  InputRests rests;
  InputRests::Rest(*noisy, InputRests::Reason::kHeld, kStart, 0);
  InputRests::Rest(*quiet, InputRests::Reason::kPaused, kStart + 100 * kMilli, 0);
  auto registerBoth = [&](uint64_t now) {
    rests.BeginCycle();
    uint64_t wakeUpTime = TIME_NEVER;
    (void)rests.IsResting(*noisy, false, false, now, wakeUpTime);
    (void)rests.IsResting(*quiet, false, false, now, wakeUpTime);
  };
  const uint64_t due = kStart + InputRests::kTurnWait;
  registerBoth(due);
  ASSERT_TRUE(rests.HasTurn(*noisy, due));
  // Read with the turn, it stays held on its large Message.
  InputRests::TurnTakenWithoutInput(*noisy, due);
  InputRests::Rest(*noisy, InputRests::Reason::kHeld, due, 0);
  const uint64_t next = kStart + 100 * kMilli + InputRests::kTurnWait;
  registerBoth(next);
  EXPECT_TRUE(rests.HasTurn(*quiet, next));
  EXPECT_FALSE(rests.HasTurn(*noisy, next)) << "it has had its turn";
}

// A returning client (read before) waits for the newcomers' allowance beside a stream of new
// addresses, each never read, one more every half second (a turn at a large Message). Each
// cycle the turn goes to one of them, which takes it. The returning client's wait is bounded
// (kNewcomerWaitBound, and the turns of those that waited longer), not as long as the stream.
TEST(InputRestsTest, AStreamOfNewAddressesDelaysAReturningClientByABoundedWait) {
  struct Case {
    const char* name;
    uint64_t newcomerEvery;  // microseconds between two new addresses (0: none)
    uint64_t mostWait;       // what the returning client may wait at most
  };
  constexpr uint64_t kTurnEvery = 500 * kMilli;
  const Case cases[] = {
      {"alone: the next turn", 0, kTurnEvery / 2},
      {"a new address at every turn: within the bound", kTurnEvery,
       InputRests::kNewcomerWaitBound + kTurnEvery},
      {"two at every turn: within the bound", kTurnEvery / 2,
       InputRests::kNewcomerWaitBound + kTurnEvery},
  };
  CompleteSetupSystem setup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRests rests;
    Ref<DumbReflectSession> returning(new DumbReflectSession());
    InputRests::Served(*returning, kStart - 1000 * kMilli);
    std::vector<Ref<DumbReflectSession>> newcomers;
    std::vector<bool> served;
    uint64_t nextNewcomer = kStart;
    uint64_t servedAt = TIME_NEVER;
    InputRests::WaitForNewcomersTurn(*returning, kStart, 0);
    // Each cycle comes a while after the reads that found the allowance taken.
    for (uint64_t now = kStart + kTurnEvery / 2; now < kStart + 60 * 1000 * kMilli;
         now += kTurnEvery) {
      while (c.newcomerEvery != 0 && nextNewcomer < now) {
        newcomers.emplace_back(new DumbReflectSession());
        served.push_back(false);
        InputRests::WaitForNewcomersTurn(*newcomers.back(), nextNewcomer, 0);
        nextNewcomer += c.newcomerEvery;
      }
      rests.BeginCycle();
      uint64_t wakeUpTime = TIME_NEVER;
      (void)rests.IsResting(*returning, false, false, now, wakeUpTime);
      for (auto& newcomer : newcomers) {
        (void)rests.IsResting(*newcomer, false, false, now, wakeUpTime);
      }
      if (rests.HasNewcomersTurn(*returning)) {
        servedAt = now;
        break;
      }
      for (size_t i = 0; i < newcomers.size(); ++i) {
        if (!served[i] && rests.HasNewcomersTurn(*newcomers[i])) {
          rests.NewcomersTurnTaken(*newcomers[i]);
          InputRests::Served(*newcomers[i], now);
          served[i] = true;
          break;
        }
      }
      rests.EndService();
      // Still waiting: its read finds the allowance taken, and waits on.
      InputRests::WaitForNewcomersTurn(*returning, now, 0);
    }
    ASSERT_NE(servedAt, TIME_NEVER) << "never had its turn";
    EXPECT_LE(servedAt - kStart, c.mostWait);
  }
}

}  // namespace
}  // namespace kit
