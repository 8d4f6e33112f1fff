#include "kit/reflector/StorageLedger.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

constexpr uint64_t kNone = StorageLedger::kUnlimited;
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

TEST(StorageLedgerTest, AddressesAreTalliedApartAndLeaveWhenTheyHoldNothing) {
  StorageLedger ledger;
  ledger.Add("10.0.0.1", 2, 300);
  ledger.Add("10.0.0.1", 1, 100);
  ledger.Add("10.0.0.2", 5, 50);
  EXPECT_EQ(ledger.GetNumAddresses(), 2u);
  EXPECT_EQ(ledger.GetHolding("10.0.0.1").numNodes, 3u);
  EXPECT_EQ(ledger.GetHolding("10.0.0.1").numBytes, 400u);
  EXPECT_TRUE(ledger.Fits("10.0.0.1", 1, 100, {4, 500}));
  EXPECT_FALSE(ledger.Fits("10.0.0.1", 2, 0, {4, 500})) << "the address's sessions together";
  EXPECT_TRUE(ledger.Fits("10.0.0.3", 4, 500, {4, 500})) << "an unknown address holds nothing";

  ledger.Release("10.0.0.1", 3, 300);
  EXPECT_EQ(ledger.GetNumAddresses(), 2u) << "100 bytes are still held";
  ledger.Release("10.0.0.1", 0, 1000);
  EXPECT_EQ(ledger.GetHolding("10.0.0.1").numBytes, 0u) << "never below nothing";
  EXPECT_EQ(ledger.GetNumAddresses(), 1u);
  ledger.Release("10.0.0.2", 5, 50);
  ledger.Release("10.0.0.9", 1, 1);  // unknown: nothing happens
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

  ledger.NoteRefusedWrite("10.0.0.1", 5 * kSecond);
  EXPECT_EQ(refusalLines(), 1u);
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "refused 1 writes")) << log.Dump();
  for (uint64_t i = 0; i < 500; ++i) {
    ledger.NoteRefusedWrite(i % 2 == 0 ? "10.0.0.1" : "10.0.0.2", 5 * kSecond + i * 1000);
  }
  EXPECT_EQ(refusalLines(), 1u) << "no second line within the second, whoever writes";
  ledger.NoteRefusedWrite("10.0.0.2", 6 * kSecond);
  EXPECT_EQ(refusalLines(), 2u);
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "refused 501 writes")) << log.Dump();
  EXPECT_TRUE(log.Contains(LogLevel::Warning, "from 10.0.0.2")) << log.Dump();
}

}  // namespace
}  // namespace kit
