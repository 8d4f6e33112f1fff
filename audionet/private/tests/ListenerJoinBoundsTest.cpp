#include "audionet/private/ListenerJoinBounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/support/IPAddress.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::LogCapture;

constexpr uint64_t kSecond = 1000 * 1000;
const kit::String kStream = "S";

kit::IPAddress Address(const char* text, uint32_t interfaceIndex = kit::NO_INTERFACE_INDEX) {
  kit::IPAddress address;
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address.WithInterfaceIndex(interfaceIndex);
}

// The n-th of many addresses of one LAN's /64.
kit::IPAddress NthAddress(uint32_t n) {
  return Address(("fd00::" + std::to_string(n + 1)).c_str());
}

// One link-local address reached through two interfaces is one peer: its listeners and its
// joins are counted together.
TEST(ListenerJoinBoundsTest, ALinkLocalAddressInTwoScopesIsOneAddress) {
  LogCapture log;
  log.SilenceConsole();
  ListenerJoinBounds bounds({2, 100, 2});
  const kit::IPAddress viaEth = Address("fe80::1", 2);
  const kit::IPAddress viaWlan = Address("fe80::1", 3);
  EXPECT_TRUE(bounds.Join(viaEth, kStream, 0).IsOK());
  EXPECT_TRUE(bounds.Join(viaWlan, kStream, 0).IsOK());
  EXPECT_EQ(bounds.GetNumListeners(Address("fe80::1")), 2u);
  EXPECT_EQ(bounds.GetNumRecentJoins(viaEth, 0), 2u);
  EXPECT_EQ(bounds.Join(Address("fe80::1", 4), kStream, kSecond), ListenerJoinBounds::kAddressFull);
  EXPECT_TRUE(bounds.Join(Address("fe80::2", 2), kStream, kSecond).IsOK()) << "another address";

  bounds.Leave(viaWlan);
  EXPECT_TRUE(bounds.Join(viaEth, kStream, kSecond).IsOK()) << "a listener left in either scope";
}

// An address has at most so many listeners at once, whatever the pace of its joins; one that
// leaves gives its place back. The refusal is logged in plain words.
TEST(ListenerJoinBoundsTest, AnAddressHasAtMostItsListenersAtOnce) {
  LogCapture log;
  log.SilenceConsole();
  ListenerJoinBounds bounds;
  const kit::IPAddress machine = Address("192.168.1.20");
  uint64_t now = 0;
  for (uint32_t i = 0; i < ListenerJoinBounds::kMaxListenersPerAddress; ++i, now += kSecond) {
    EXPECT_TRUE(bounds.Join(machine, kStream, now).IsOK()) << "listener " << i;
  }
  EXPECT_EQ(bounds.Join(machine, kStream, now), ListenerJoinBounds::kAddressFull);
  EXPECT_TRUE(bounds.Join(Address("192.168.1.21"), kStream, now).IsOK());
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Warning,
                                  "Refused a listener of stream [S] at 192.168.1.20: its address "
                                  "has as many listeners as one address may have (at most 8 per "
                                  "address); it was told. 1 listener refused since the last such "
                                  "line\n"))
      << log.Dump();

  bounds.Leave(machine);
  EXPECT_TRUE(bounds.Join(machine, kStream, now).IsOK());
}

// The joins of a second are shared among the addresses that join within it: an address alone
// may take them all, and each address may take joinsPerSecond / (addresses joining), at least
// the floor, whatever the others took before.
TEST(ListenerJoinBoundsTest, TheJoinsOfASecondAreSharedAmongTheAddressesJoining) {
  struct Step {
    uint32_t address;
    uint32_t numJoins;
    uint32_t numAdmitted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // all within one second
  };
  const Case cases[] = {
      {"an address alone takes the whole window", {{0, 12, 10}}},
      {"a second address takes its half although the first took all", {{0, 10, 10}, {1, 6, 5}}},
      {"a third address its third", {{0, 10, 10}, {1, 5, 5}, {2, 4, 3}}},
      {"eleven addresses take their floor each",
       {{0, 3, 3},
        {1, 3, 3},
        {2, 3, 3},
        {3, 3, 2},
        {4, 3, 2},
        {5, 3, 2},
        {6, 3, 2},
        {7, 3, 2},
        {8, 3, 2},
        {9, 3, 2},
        {10, 3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    log.SilenceConsole();
    ListenerJoinBounds bounds({100, 10, 2});
    uint64_t now = 5 * kSecond;
    for (const Step& step : c.steps) {
      uint32_t admitted = 0;
      for (uint32_t i = 0; i < step.numJoins; ++i, now += 1000) {
        const kit::Status joined = bounds.Join(NthAddress(step.address), kStream, now);
        if (joined.IsOK()) {
          ++admitted;
        } else {
          EXPECT_EQ(joined, ListenerJoinBounds::kTooManyJoins);
        }
      }
      EXPECT_EQ(admitted, step.numAdmitted) << "address " << step.address;
    }
    // A second after its joins an address has its whole share again.
    EXPECT_TRUE(bounds.Join(NthAddress(0), kStream, now + kSecond).IsOK());
  }
}

TEST(ListenerJoinBoundsTest, TheRefusalOfAJoinBeyondTheShareSaysTheShare) {
  LogCapture log;
  log.SilenceConsole();
  ListenerJoinBounds bounds({100, 10, 2});
  for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(bounds.Join(NthAddress(0), kStream, 0).IsOK());
  EXPECT_TRUE(bounds.Join(NthAddress(1), kStream, 0).IsOK());
  EXPECT_EQ(bounds.Join(NthAddress(0), kStream, 0), ListenerJoinBounds::kTooManyJoins);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "Refused a listener of stream [S] at fd00::1: its address joined its "
                           "share of the listeners of the last second (5 listeners a second "
                           "while 2 addresses join); it was told. 1 listener refused"))
      << log.Dump();
}

// An address that joins and leaves twenty times a second, as fast as it is let, uses up its own
// share only: ten new listeners of other addresses, one a second, all get in at once.
TEST(ListenerJoinBoundsTest, AnAddressCyclingJoinsLocksNoOtherAddressOut) {
  LogCapture log;
  log.SilenceConsole();
  ListenerJoinBounds bounds;
  const kit::IPAddress cycler = Address("192.168.1.66");
  uint32_t admitted = 0;
  uint32_t cycled = 0;
  for (uint64_t now = 0; now < 10 * kSecond; now += 50 * 1000) {
    if (bounds.Join(cycler, kStream, now).IsOK()) {
      ++cycled;
      bounds.Leave(cycler);
    }
    if (now % kSecond == 500 * 1000) {
      const kit::IPAddress newcomer = NthAddress(static_cast<uint32_t>(now / kSecond));
      if (bounds.Join(newcomer, kStream, now).IsOK()) ++admitted;
    }
  }
  EXPECT_EQ(admitted, 10u);
  EXPECT_GE(cycled, 40u) << "the cycler keeps a share of its own";
}

// A join that did not become a listener gives its listener's place and its place among the
// second's joins back; a listener that leaves gives back its listener's place only.
TEST(ListenerJoinBoundsTest, AJoinThatDidNotBecomeAListenerGivesItsPlaceBack) {
  LogCapture log;
  log.SilenceConsole();
  ListenerJoinBounds bounds({3, 3, 1});
  const kit::IPAddress machine = Address("10.0.0.7");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bounds.Join(machine, kStream, 0).IsOK());
  EXPECT_FALSE(bounds.Join(machine, kStream, 0).IsOK());

  bounds.Withdraw(machine);
  EXPECT_EQ(bounds.GetNumListeners(machine), 2u);
  EXPECT_EQ(bounds.GetNumRecentJoins(machine, 0), 2u);
  EXPECT_TRUE(bounds.Join(machine, kStream, 0).IsOK()) << "the withdrawn join's place";

  bounds.Leave(machine);
  EXPECT_EQ(bounds.GetNumListeners(machine), 2u);
  EXPECT_EQ(bounds.Join(machine, kStream, 0), ListenerJoinBounds::kTooManyJoins)
      << "a listener that leaves keeps its join counted within its second";
  EXPECT_TRUE(bounds.Join(machine, kStream, kSecond).IsOK());

  // A withdrawal after its second is over gives the listener's place back only.
  EXPECT_EQ(bounds.GetNumRecentJoins(machine, 2 * kSecond), 0u);
  bounds.Withdraw(machine);
  EXPECT_EQ(bounds.GetNumListeners(machine), 2u);
  EXPECT_EQ(bounds.GetJoinShare(machine, 2 * kSecond), 3u);
  bounds.Withdraw(Address("10.0.0.8"));  // an address that never joined: nothing happens
  EXPECT_EQ(bounds.GetNumListeners(Address("10.0.0.8")), 0u);
}

}  // namespace
}  // namespace audionet
