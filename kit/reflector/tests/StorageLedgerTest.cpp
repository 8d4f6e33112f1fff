#include "kit/reflector/StorageLedger.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

constexpr uint64_t kNone = StorageLedger::kUnlimited;

IPAddress Addr(const char* text) {
  IPAddress address;
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address;
}
constexpr uint64_t kSecond = 1000 * 1000;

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
  ledger.Add(Addr("::1"), 1, 1);
  EXPECT_EQ(ledger.GetNumAddresses(), 2u);
  EXPECT_EQ(ledger.GetHolding(Addr("::1")).numNodes, 1u);
  ledger.Release(Addr("127.0.0.1"), 1, 1);
  ledger.Release(Addr("::1"), 1, 1);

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

}  // namespace
}  // namespace kit
