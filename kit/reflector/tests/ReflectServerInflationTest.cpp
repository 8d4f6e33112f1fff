#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/iogateway/InflationBudget.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"

// A compressed frame that inflates to megabytes costs the server's thread one bounded step per
// loop cycle, so that the other sessions are served while it inflates; many such frames at once
// stay within the server's bounds on the bytes held for inflation and the inflation of a cycle.
namespace kit {
namespace {

using orvane::testing::kSafetyBound;
using orvane::testing::Probe;
using orvane::testing::RealClock;
using orvane::testing::ServerThread;
using orvane::testing::TestServer;
using orvane::testing::WaitForSocket;

// A session with the standard gateway on one end of a socket pair; the test writes frames to the
// other end. What it receives is kept (read by the test after the server thread has ended).
class PairSession : public AbstractReflectSession {
 public:
  PairSession(const char* name, Probe& probe) : name_(name), probe_(probe) {
    EXPECT_TRUE(CreateSocketPair(serverEnd_, testEnd_).IsOK());
  }
  ConstSocketRef CreateDefaultSocket() override { return serverEnd_; }
  void MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
    received.push_back(msg);
    probe_.Note(name_);
  }

  // From the test thread, before the server thread starts: the frame's bytes, all of them
  // waiting at the server's end when this returns.
  bool Write(const ByteBufferRef& frame) {
    const auto deadline = RealClock::now() + kSafetyBound;
    for (uint32_t offset = 0; offset < frame->GetNumBytes();) {
      const IoResult sent =
          SendStreamData(testEnd_, frame->GetBuffer() + offset, frame->GetNumBytes() - offset);
      if (sent.IsError()) return false;
      offset += static_cast<uint32_t>(sent.GetByteCount());
      if (offset < frame->GetNumBytes() && !WaitForSocket(testEnd_, true, deadline)) return false;
    }
    return WaitForSocket(serverEnd_, false, deadline);
  }

  std::vector<MessageRef> received;

 private:
  const char* name_;
  Probe& probe_;
  ConstSocketRef serverEnd_;
  ConstSocketRef testEnd_;
};

ByteBufferRef FrameOf(const MessageRef& msg, uint32_t encoding) {
  MessageIOGatewayRef writer(new MessageIOGateway(encoding));
  return writer->FlattenHeaderAndMessage(msg);
}

struct CycleRecord {
  bool bomberInflating;
  size_t bomberReceived;
  size_t neighbourReceived;
};

TEST(ReflectServerInflationTest, ABigCompressedFrameInflatesOverSeveralCyclesWhileANeighbourIsServed) {
  CompleteSetupSystem setup;
  Probe probe;
  TestServer server;
  Ref<PairSession> bomber(new PairSession("bomber", probe));
  Ref<PairSession> neighbour(new PairSession("neighbour", probe));
  ASSERT_TRUE(server.AddNewSession(bomber).IsOK());
  ASSERT_TRUE(server.AddNewSession(neighbour).IsOK());

  // 8 MiB of zeros: a few kilobytes on the wire.
  const MessageRef big = GetMessageFromPool(1);
  const std::vector<uint8_t> zeros(8 * 1024 * 1024, 0);
  ASSERT_TRUE(big->AddData("zeros", TYPE_RAW_DATA, zeros.data(), static_cast<uint32_t>(zeros.size())).IsOK());
  const ByteBufferRef bomb = FrameOf(big, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_TRUE(bomb);
  ASSERT_LT(bomb->GetNumBytes(), 64u * 1024u);
  const ByteBufferRef ping = FrameOf(GetMessageFromPool(2), MESSAGE_ENCODING_DEFAULT);
  ASSERT_TRUE(ping);
  ASSERT_TRUE(bomber->Write(bomb));
  ASSERT_TRUE(neighbour->Write(ping));

  // Written on the server's thread at the end of each cycle, read after it has ended.
  std::vector<CycleRecord> cycles;
  server.onCycleEnd = [&] {
    cycles.push_back({bomber->HasBufferedInput(), bomber->received.size(), neighbour->received.size()});
  };
  ServerThread thread(server);
  thread.Start();
  ASSERT_TRUE(probe.WaitForCount("bomber", 1));
  ASSERT_TRUE(probe.WaitForCount("neighbour", 1));
  thread.Stop();
  ASSERT_TRUE(thread.Join().IsOK());

  ASSERT_EQ(bomber->received.size(), 1u);
  EXPECT_TRUE(*bomber->received[0] == *big);
  ASSERT_EQ(neighbour->received.size(), 1u);

  // One step of inflation per cycle: every cycle but the last of the frame ends with it part
  // inflated and undelivered.
  const uint32_t step = MessageIOGateway::kMaxInflatedBytesPerCall;
  const size_t steps = (big->FlattenedSize() + step - 1) / step;
  size_t inflatingCycles = 0;
  for (const CycleRecord& cycle : cycles) {
    if (!cycle.bomberInflating) continue;
    ++inflatingCycles;
    EXPECT_EQ(cycle.bomberReceived, 0u);
  }
  EXPECT_EQ(inflatingCycles, steps - 1);
  EXPECT_GE(inflatingCycles, 7u);

  // The neighbour, whose frame was waiting from the start, did not wait for the inflation.
  size_t neighbourServed = 0;
  while (neighbourServed < cycles.size() && cycles[neighbourServed].neighbourReceived == 0) {
    ++neighbourServed;
  }
  ASSERT_LT(neighbourServed, cycles.size());
  EXPECT_TRUE(cycles[neighbourServed].bomberInflating) << "the neighbour was served only in cycle "
                                                       << neighbourServed;
  server.Cleanup();
}

struct BoundsRecord {
  uint64_t held;
  uint32_t work;
  size_t bombsReceived;
  size_t neighbourReceived;
};

TEST(ReflectServerInflationTest, ManyBigCompressedFramesAtOnceStayWithinTheServersBounds) {
  CompleteSetupSystem setup;
  Probe probe;
  TestServer server;
  const InflationBudget* budget = server.GetInflationBudget();
  ASSERT_NE(budget, nullptr);
  const uint64_t maxHeld = InflationBudget::kDefaultMaxHeldBytes;
  const uint32_t maxWork = InflationBudget::kDefaultMaxBytesPerCycle;
  ASSERT_EQ(maxHeld, 33554432u);
  ASSERT_EQ(maxWork, 1048576u);

  // 12 MiB of zeros each: two such frames fit the bound at once, a third does not.
  const MessageRef big = GetMessageFromPool(1);
  const std::vector<uint8_t> zeros(12 * 1024 * 1024, 0);
  ASSERT_TRUE(big->AddData("zeros", TYPE_RAW_DATA, zeros.data(), static_cast<uint32_t>(zeros.size())).IsOK());
  const ByteBufferRef bomb = FrameOf(big, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_TRUE(bomb);
  std::vector<Ref<PairSession>> bombers;
  for (int i = 0; i < 4; ++i) {
    bombers.emplace_back(new PairSession("bomber", probe));
    ASSERT_TRUE(server.AddNewSession(bombers.back()).IsOK());
    ASSERT_TRUE(bombers.back()->Write(bomb));
  }
  Ref<PairSession> neighbour(new PairSession("neighbour", probe));
  ASSERT_TRUE(server.AddNewSession(neighbour).IsOK());
  ASSERT_TRUE(neighbour->Write(FrameOf(GetMessageFromPool(2), MESSAGE_ENCODING_DEFAULT)));

  std::vector<BoundsRecord> cycles;  // written on the server's thread, read after it ended
  server.onCycleEnd = [&] {
    size_t bombsReceived = 0;
    for (const Ref<PairSession>& bomber : bombers) bombsReceived += bomber->received.size();
    cycles.push_back({budget->GetHeldBytes(), budget->GetWorkThisCycle(), bombsReceived,
                      neighbour->received.size()});
  };
  ServerThread thread(server);
  thread.Start();
  ASSERT_TRUE(probe.WaitForCount("bomber", 4));
  ASSERT_TRUE(probe.WaitForCount("neighbour", 1));
  thread.Stop();
  ASSERT_TRUE(thread.Join().IsOK());

  for (const Ref<PairSession>& bomber : bombers) {
    ASSERT_EQ(bomber->received.size(), 1u);
    EXPECT_TRUE(*bomber->received[0] == *big);
  }
  EXPECT_LE(budget->GetPeakHeldBytes(), maxHeld);
  EXPECT_GT(budget->GetPeakHeldBytes(), 2 * big->FlattenedSize()) << "two frames inflated at once";
  EXPECT_EQ(budget->GetHeldBytes(), 0u);
  ASSERT_FALSE(cycles.empty());
  EXPECT_EQ(cycles[0].neighbourReceived, 1u) << "the neighbour waited for the inflation";
  size_t inflatingCycles = 0;
  for (size_t i = 0; i < cycles.size(); ++i) {
    EXPECT_LE(cycles[i].held, maxHeld) << "cycle " << i;
    EXPECT_LE(cycles[i].work, maxWork) << "cycle " << i;
    if (cycles[i].bombsReceived < 4) ++inflatingCycles;
  }
  // 48 MiB of inflation, 1 MiB per cycle.
  EXPECT_GE(inflatingCycles, 47u);
  server.Cleanup();
}

}  // namespace
}  // namespace kit
