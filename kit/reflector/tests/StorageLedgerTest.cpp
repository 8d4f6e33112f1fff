/*
 * Checks StorageLedger's quota arithmetic without a server. Fits is checked against node and byte
 * limits, per address and for the whole server. The per-address tally drops an address once it
 * holds nothing in either room, and refused writes produce a rate-limited warning. ShareOf shrinks
 * each new address's byte allowance as more addresses store. Every test builds its own ledger, so
 * no state passes between them, and addresses are parsed from text through Addr.
 */
#include "kit/reflector/StorageLedger.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

// kNone stands for "no limit" in Limits and floor arguments, and ShareOf returns it when the room
// or the floor is unlimited.
constexpr uint64_t kNone = StorageLedger::kUnlimited;

// A parse failure is reported as a test failure, but the default-constructed address is still
// returned so the test runs on.
IPAddress Addr(const char* text) {
  IPAddress address;
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address;
}
// Timestamps given to NoteRefusedWrite are counted in units of which kSecond, a million of them,
// make one second.
constexpr uint64_t kSecond = 1000 * 1000;

// Each case adds numNodes and numBytes to held and compares the sums with limits. 9+1 nodes meets
// a limit of 10 and 10+1 passes it; 900+100 bytes meets 1000 and 901+100 does not. A holding
// already over both limits still fits when nothing is added. In the last case the byte sum would
// pass the uint64 range, and it must count as not fitting rather than wrap to a small number.
TEST(StorageLedgerTest, FitsWhatStaysWithinBothLimits) {
  struct Case {
    const char* name;
    StorageLedger::Holding held;
    uint64_t numNodes;
    uint64_t numBytes;
    StorageLedger::Limits limits;
    bool fits;
  };
  const Case cases[] = {
      {"nothing held, no limits", {0, 0}, 1, 100, {kNone, kNone}, true},
      {"up to the node limit", {9, 0}, 1, 0, {10, kNone}, true},
      {"one node beyond it", {10, 0}, 1, 0, {10, kNone}, false},
      {"up to the byte limit", {0, 900}, 1, 100, {kNone, 1000}, true},
      {"one byte beyond it", {0, 901}, 1, 100, {kNone, 1000}, false},
      {"adding nothing to what is over", {20, 2000}, 0, 0, {10, 1000}, true},
      {"a new node holding nothing at the byte limit", {0, 1000}, 1, 0, {kNone, 1000}, true},
      {"a size that would wrap the sum", {0, 10}, 1, ~0ULL - 5, {kNone, ~0ULL - 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StorageLedger::Fits(c.held, c.numNodes, c.numBytes, c.limits), c.fits) << c.name;
  }
}

TEST(StorageLedgerTest, AllAddressesTogetherStayWithinTheServersLimits) {
  StorageLedger ledger;
  const StorageLedger::Limits perAddress{4, 500};
  const StorageLedger::Limits perServer{6, 700};
  ledger.Add(Addr("10.0.0.1"), 4, 400);
  ledger.Add(Addr("10.0.0.2"), 1, 200);
  EXPECT_EQ(ledger.GetTotalHolding().numNodes, 5u);
  EXPECT_EQ(ledger.GetTotalHolding().numBytes, 600u);

  struct Case {
    const char* name;
    const char* address;
    uint64_t numNodes;
    uint64_t numBytes;
    bool fits;
  };
  const Case cases[] = {
      {"a fresh address within the server's room", "10.0.0.3", 1, 100, true},
      {"a fresh address beyond the server's nodes", "10.0.0.3", 2, 0, false},
      {"a fresh address beyond the server's bytes", "10.0.0.3", 0, 101, false},
      {"within the server, beyond its own address", "10.0.0.1", 1, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger.Fits(Addr(c.address), c.numNodes, c.numBytes, perAddress, perServer), c.fits)
        << c.name;
  }

  ledger.Release(Addr("10.0.0.1"), 4, 400);
  ledger.Release(Addr("10.0.0.9"), 9, 900);  // unknown: the totals stay
  EXPECT_EQ(ledger.GetTotalHolding().numNodes, 1u);
  EXPECT_EQ(ledger.GetTotalHolding().numBytes, 200u);
  EXPECT_TRUE(ledger.Fits(Addr("10.0.0.3"), 4, 500, perAddress, perServer));
  ledger.Release(Addr("10.0.0.2"), 1, 200);
  EXPECT_EQ(ledger.GetTotalHolding().numNodes, 0u);
  EXPECT_EQ(ledger.GetTotalHolding().numBytes, 0u);
}

TEST(StorageLedgerTest, AddressesAreTalliedApartAndLeaveWhenTheyHoldNothing) {
  StorageLedger ledger;
  // Loopback in either family is its own address: neither shares the other's quota.
  ledger.Add(Addr("127.0.0.1"), 1, 1);
  // Each loopback address gets its own entry in the count.
  ledger.Add(Addr("::1"), 1, 1);
  EXPECT_EQ(ledger.GetNumAddresses(), 2u);
  EXPECT_EQ(ledger.GetHolding(Addr("::1")).numNodes, 1u);
  ledger.Release(Addr("127.0.0.1"), 1, 1);
  ledger.Release(Addr("::1"), 1, 1);

  // Two adds for one address sum to 3 nodes and 400 bytes, so 1 more node and 100 bytes reach {4,
  // 500} exactly, while 2 more nodes would make 5.
  ledger.Add(Addr("10.0.0.1"), 2, 300);
  ledger.Add(Addr("10.0.0.1"), 1, 100);
  ledger.Add(Addr("10.0.0.2"), 5, 50);
  EXPECT_EQ(ledger.GetNumAddresses(), 2u);
  EXPECT_EQ(ledger.GetHolding(Addr("10.0.0.1")).numNodes, 3u);
  EXPECT_EQ(ledger.GetHolding(Addr("10.0.0.1")).numBytes, 400u);
  EXPECT_TRUE(ledger.Fits(Addr("10.0.0.1"), 1, 100, {4, 500}));
  EXPECT_FALSE(ledger.Fits(Addr("10.0.0.1"), 2, 0, {4, 500})) << "the address's sessions together";
  EXPECT_TRUE(ledger.Fits(Addr("10.0.0.3"), 4, 500, {4, 500}))
      << "an unknown address holds nothing";

  // This leaves 0 nodes and 100 bytes, which keeps the address listed. Releasing more bytes than
  // held then clamps at zero, and the address leaves.
  ledger.Release(Addr("10.0.0.1"), 3, 300);
  EXPECT_EQ(ledger.GetNumAddresses(), 2u) << "100 bytes are still held";
  ledger.Release(Addr("10.0.0.1"), 0, 1000);
  EXPECT_EQ(ledger.GetHolding(Addr("10.0.0.1")).numBytes, 0u) << "never below nothing";
  EXPECT_EQ(ledger.GetNumAddresses(), 1u);
  ledger.Release(Addr("10.0.0.2"), 5, 50);
  ledger.Release(Addr("10.0.0.9"), 1, 1);  // unknown: nothing happens
  EXPECT_EQ(ledger.GetNumAddresses(), 0u);
}

TEST(StorageLedgerTest, RefusedWritesMakeOneLineASecondForAllAddresses) {
  CompleteSetupSystem setup;
  LogCapture log;
  log.SilenceConsole();
  StorageLedger ledger;
  const auto refusalLines = [&] {
    return log.Count(LogLevel::Warning, "beyond a peer's storage limit");
  };

  ledger.NoteRefusedWrite(Addr("10.0.0.1"), 5 * kSecond);
  EXPECT_EQ(refusalLines(), 1u);
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "refused 1 writes")) << log.Dump();
  for (uint64_t i = 0; i < 500; ++i) {
    ledger.NoteRefusedWrite(i % 2 == 0 ? Addr("10.0.0.1") : Addr("10.0.0.2"),
                            5 * kSecond + i * 1000);
  }
  EXPECT_EQ(refusalLines(), 1u) << "no second line within the second, whoever writes";
  ledger.NoteRefusedWrite(Addr("10.0.0.2"), 6 * kSecond);
  EXPECT_EQ(refusalLines(), 2u);
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "refused 501 writes")) << log.Dump();
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "from 10.0.0.2")) << log.Dump();
}

TEST(StorageLedgerTest, AShareIsAPartOfTheRoomLeftThatShrinksWithTheStoringAddresses) {
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t totalHeld;
    uint64_t heldByAddress;
    uint64_t numStoring;
    uint64_t floor;
    uint64_t share;
  };
  // The cases fit this rule: take the room left (limit, less all that is held, plus what this
  // address holds), divide it by numStoring + 2, and raise the result to the floor. So 300/3 =
  // 100, (300-100)/4 = 50 and (300-150+50)/4 = 50. 100/102 rounds to 0, giving the floor of 1.
  // When more is held than the limit, only the floor of 10 remains.
  const Case cases[] = {
      {"the first address: a third of the room", 300, 0, 0, 1, 1, 100},
      {"the second: a quarter of what is left", 300, 100, 0, 2, 1, 50},
      {"what it holds counts as its own", 300, 150, 50, 2, 1, 50},
      {"a hundred addresses", 300, 200, 0, 100, 1, 1},
      {"never below the floor", 300, 299, 0, 100, 10, 10},
      {"nothing left, the floor still", 300, 400, 0, 3, 10, 10},
      {"an unlimited room", kNone, 100, 0, 1, 1, kNone},
      {"an unlimited floor: no shares", 300, 0, 0, 1, kNone, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StorageLedger::ShareOf(c.limit, c.totalHeld, c.heldByAddress, c.numStoring, c.floor),
              c.share)
        << c.name;
  }
}

// Addresses come one after another and each stores all it may: with 24 MiB for the server and
// 4 MiB an address, six of them took the whole room; now each may store less than the one
// before, and the room left stays for those that come later.
TEST(StorageLedgerTest, AddressesStoringInTurnTakeShrinkingSharesAndNeverTheWholeRoom) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const StorageLedger::Limits perAddress{kNone, 4 * kMiB};
  const StorageLedger::Limits perServer{kNone, 24 * kMiB};
  const StorageLedger::Limits floor{kNone, 16 * 1024};
  struct Row {
    uint32_t storing;  // addresses that stored before this one
    uint64_t mayStore;
  };
  // free / (storing + 1 + 2), at most 4 MiB: 24/3, 20/4, 16/5, 12.8/6, ... MiB.
  const Row rows[] = {{0, 4194304}, {1, 4194304}, {2, 3355443},
                      {3, 2236962}, {4, 1597830}, {5, 1198372}};
  StorageLedger ledger;
  for (const Row& row : rows) {
    ASSERT_EQ(ledger.GetNumStoringAddresses(), row.storing);
    const IPAddress address = Addr(String::Format("fd00::%u", row.storing + 1).Cstr());
    EXPECT_TRUE(ledger.Fits(address, 1, row.mayStore, perAddress, perServer, floor)) << row.storing;
    EXPECT_FALSE(ledger.Fits(address, 1, row.mayStore + 1, perAddress, perServer, floor))
        << row.storing;
    ledger.Add(address, 1, row.mayStore);
  }
  EXPECT_EQ(ledger.GetTotalHolding().numBytes, 16777215u);
  EXPECT_EQ(24 * kMiB - ledger.GetTotalHolding().numBytes, 8388609u) << "a third left";

  // More come, each storing its share: the shares shrink to the floor (the 32nd address may
  // store 58 KiB), and the room lasts for 126 addresses where six took all of it.
  uint32_t numStored = 6;
  // Each pass asks ShareOf with the storing count plus the new address, and stores that much until
  // Fits refuses. ASSERT_LT ends the loop should the shares never run out.
  while (true) {
    const IPAddress address = Addr(String::Format("fd00::1:%x", numStored).Cstr());
    const uint64_t share =
        StorageLedger::ShareOf(perServer.maxBytes, ledger.GetTotalHolding().numBytes, 0,
                               ledger.GetNumStoringAddresses() + 1, floor.maxBytes);
    if (numStored == 31) {
      EXPECT_EQ(share, 59812u);
    }
    if (!ledger.Fits(address, 1, share, perAddress, perServer, floor)) break;
    ledger.Add(address, 1, share);
    ++numStored;
    ASSERT_LT(numStored, 1000u);
  }
  EXPECT_EQ(numStored, 126u);
}

TEST(StorageLedgerTest, TheReservedRoomIsTalliedApartFromTheSharedRoom) {
  StorageLedger ledger;
  const IPAddress listener = Addr("10.0.0.5");
  // A reserved holding shows only in the reserved totals. The shared holding, the shared total and
  // the storing count stay at zero, so the address may still take its full shared limits.
  ledger.Add(listener, 3, 60, StorageLedger::Room::kReserved);
  EXPECT_EQ(ledger.GetHolding(listener, StorageLedger::Room::kReserved).numNodes, 3u);
  EXPECT_EQ(ledger.GetHolding(listener).numNodes, 0u);
  EXPECT_EQ(ledger.GetTotalHolding().numNodes, 0u);
  EXPECT_EQ(ledger.GetTotalHolding(StorageLedger::Room::kReserved).numBytes, 60u);
  EXPECT_EQ(ledger.GetNumStoringAddresses(), 0u) << "it takes nothing of the shared room";
  EXPECT_TRUE(ledger.Fits(listener, 4, 500, {4, 500}, {4, 500})) << "the shared room is all there";

  ledger.Add(listener, 1, 10);
  EXPECT_EQ(ledger.GetNumStoringAddresses(), 1u);
  ledger.Release(listener, 1, 10);
  EXPECT_EQ(ledger.GetNumStoringAddresses(), 0u);
  // An address stays in the ledger while either of its rooms holds anything.
  EXPECT_EQ(ledger.GetNumAddresses(), 1u) << "its reserved room is still held";
  ledger.Release(listener, 3, 60, StorageLedger::Room::kReserved);
  EXPECT_EQ(ledger.GetNumAddresses(), 0u);
  EXPECT_EQ(ledger.GetTotalHolding(StorageLedger::Room::kReserved).numNodes, 0u);
}

}  // namespace
}  // namespace kit
