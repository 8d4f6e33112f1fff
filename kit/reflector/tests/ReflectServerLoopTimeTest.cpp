// The loop's time on a peer's input is charged to its address: every Message's, the last of a
// read too, and on the loop thread's CPU clock unless a test gives another, so that the loop's
// work is charged and its waits are not. The peer's session queues nothing: what its address
// owes is the loop's time alone. The kit's clock stands still, so nothing is paid meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MakeTextMessage;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;

constexpr uint32_t kWorkWhat = 0x776f726b;  // 'work'
constexpr uint64_t kMilli = 1000;

// Runs work, on the loop's thread, for every Message its peer sends; sends nothing anywhere.
class WorkingSession : public DumbReflectSession {
 public:
  explicit WorkingSession(std::function<void()> work) : work_(std::move(work)) {
    SetReflectFlags(0);
  }
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {
    work_();
  }

 private:
  std::function<void()> work_;
};

class WorkingFactory : public ReflectSessionFactory {
 public:
  explicit WorkingFactory(std::function<void()> work) : work_(std::move(work)) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef(new WorkingSession(work_));
  }

 private:
  std::function<void()> work_;
};

// Busy until the calling thread has run micros more on its CPU clock (or, where that clock
// stands still, the safety bound has passed in real time).
void RunFor(uint64_t micros) {
  const uint64_t start = GetThreadCpuMicros();
  const auto giveUp = orvane::testing::RealClock::now() + orvane::testing::kSafetyBound;
  while (GetThreadCpuMicros() - start < micros && orvane::testing::RealClock::now() < giveUp) {
  }
}

class ReflectServerLoopTimeTest : public ::testing::Test {
 protected:
  ReflectServerLoopTimeTest() {
    log_.SilenceConsole();
    server_.SetLoggingEnabled(false);
    server_.onCycleEnd = [this] { owed_ = server_.GetForwardedBytesOwed(); };
  }
  ~ReflectServerLoopTimeTest() override {
    thread_.reset();  // stops and joins the loop
    server_.Cleanup();
  }

  // Each Message a peer sends runs work on the loop's thread.
  void Start(std::function<void()> work) {
    ASSERT_TRUE(server_
                    .PutAcceptFactory(0, ReflectSessionFactoryRef(new WorkingFactory([this, work] {
                                        work();
                                        ++numHandled_;
                                      })),
                                      IPV4_LOOPBACK_ADDRESS, &port_)
                    .IsOK());
    thread_ = std::make_unique<ServerThread>(server_);
    thread_->Start();
    ASSERT_TRUE(client_.Connect(Loopback(port_)).IsOK());
  }

  // Sends one Message, in a read of its own, and returns what the client's address owes once
  // the loop has handled it.
  uint64_t OwedAfterOneMessage() {
    EXPECT_TRUE(client_.Send(MakeTextMessage(kWorkWhat, "w")).IsOK());
    for (int step = 0; step < 50 && numHandled_.load() == 0; ++step) {
      EXPECT_TRUE(thread_->Step());
    }
    EXPECT_EQ(numHandled_.load(), 1u);
    EXPECT_TRUE(thread_->Step());  // the cycle that handled it has ended
    return owed_.load();
  }

  static uint64_t CostOf(uint64_t micros) { return PeerBudget().GetLoopTimeCost(micros); }

  ScopedFakeClock clock_{10 * 1000 * 1000};
  CompleteSetupSystem setup_;
  LogCapture log_;
  TestServer server_;
  std::unique_ptr<ServerThread> thread_;
  TestClient client_;
  std::atomic<uint64_t> owed_{0};
  std::atomic<uint32_t> numHandled_{0};
  uint16_t port_ = 0;
};

// A read's last Message is charged at the read's end: here the only one, so a read would
// otherwise be free however long its Message held the loop.
TEST_F(ReflectServerLoopTimeTest, TheLastMessageOfAReadIsChargedTheLoopsTime) {
  auto workClock = std::make_shared<std::atomic<uint64_t>>(0);
  server_.SetWorkClock([workClock] { return workClock->load(); });
  Start([workClock] { *workClock += 10 * kMilli; });
  const uint64_t cost = CostOf(10 * kMilli);
  ASSERT_GT(cost, 0u);
  EXPECT_GE(OwedAfterOneMessage(), cost);
}

// The loop watches its own turns: one that takes more than 50 ms of its work clock is logged
// with the kind of Message and the peer's address that took it, at most a line a second, and
// the next line counts the long turns in between.
TEST_F(ReflectServerLoopTimeTest, ALongTurnIsLoggedWithItsMessageAndPeerAtMostOnceASecond) {
  server_.SetLoggingEnabled(true);
  // The loop's time is not what this is about: the peer never owes for it.
  server_.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  server_.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  auto workClock = std::make_shared<std::atomic<uint64_t>>(0);
  server_.SetWorkClock([workClock] { return workClock->load(); });
  std::atomic<uint64_t> workPerMessage{LoopTurnWatch::kLongTurnMicros / 2};
  Start([workClock, &workPerMessage] { *workClock += workPerMessage.load(); });
  const std::string line = "Long loop turn";
  const auto handleOne = [this] {
    const uint32_t before = numHandled_.load();
    ASSERT_TRUE(client_.Send(MakeTextMessage(kWorkWhat, "w")).IsOK());
    for (int step = 0; step < 50 && numHandled_.load() == before; ++step) {
      ASSERT_TRUE(thread_->Step());
    }
    ASSERT_EQ(numHandled_.load(), before + 1);
    ASSERT_TRUE(thread_->Step());
  };
  handleOne();
  EXPECT_EQ(log_.Count(line), 0u) << "a turn within the bound was logged";

  workPerMessage = LoopTurnWatch::kLongTurnMicros + 10 * kMilli;
  handleOne();
  ASSERT_EQ(log_.Count(LogLevel::Warning, line), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count(LogLevel::Warning, "'work' Message from 127.0.0.1"), 1u) << log_.Dump();
  handleOne();
  handleOne();
  EXPECT_EQ(log_.Count(line), 1u) << "more than a line a second";
  EXPECT_EQ(server_.GetLoopTurnWatch().GetNumLongTurns(), 3u);

  clock_.Advance(LoopTurnWatch::kLogIntervalMicros);
  handleOne();
  EXPECT_EQ(log_.Count(line), 2u);
  EXPECT_EQ(log_.Count("(3 long turns since the last such line)"), 1u) << log_.Dump();
}

// Without a clock of its own, the loop's time is its thread's CPU time: 20 ms of work is
// charged, 20 ms of waiting (for another thread's work) is not. Nothing sleeps: the wait is as
// long as the other thread's work.
struct DefaultClockCase {
  const char* name;
  bool waits;
  friend void PrintTo(const DefaultClockCase& c, std::ostream* out) { *out << c.name; }
};

class ReflectServerDefaultWorkClockTest
    : public ReflectServerLoopTimeTest,
      public ::testing::WithParamInterface<DefaultClockCase> {};

TEST_P(ReflectServerDefaultWorkClockTest, ChargesTheLoopsWorkNotItsWaits) {
  constexpr uint64_t kTaken = 20 * kMilli;
  server_.SetWorkClock(nullptr);
  const bool waits = GetParam().waits;
  Start([waits] {
    if (!waits) {
      RunFor(kTaken);
      return;
    }
    std::thread other([] { RunFor(kTaken); });
    other.join();
  });
  const uint64_t owed = OwedAfterOneMessage();
  if (waits) {
    EXPECT_LT(owed, CostOf(kTaken / 2)) << "the loop's wait was charged";
  } else {
    EXPECT_GE(owed, CostOf(kTaken / 2)) << "the loop's work was not charged";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReflectServerDefaultWorkClockTest,
                         ::testing::Values(DefaultClockCase{"work", false},
                                           DefaultClockCase{"wait", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kit
