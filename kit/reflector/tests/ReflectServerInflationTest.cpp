#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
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
// stay within the server's bounds on the bytes held for inflation and the inflation of a cycle,
// and share them: no session's frame waits behind the sessions that came before it.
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

  // The peer goes away; what it wrote stays readable at the server's end.
  void CloseTestEnd() { testEnd_.Reset(); }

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

MessageRef ZerosMessage(uint32_t what, uint32_t numBytes) {
  const MessageRef msg = GetMessageFromPool(what);
  const std::vector<uint8_t> zeros(numBytes, 0);
  EXPECT_TRUE(msg->AddData("zeros", TYPE_RAW_DATA, zeros.data(), numBytes).IsOK());
  return msg;
}

// numFrames compressed frames of msg as one connection sends them (one zlib stream).
ByteBufferRef StreamOf(const MessageRef& msg, uint32_t numFrames) {
  MessageIOGatewayRef writer(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_9));
  ByteBufferRef bytes(new ByteBuffer);
  for (uint32_t i = 0; i < numFrames; ++i) {
    const ByteBufferRef frame = writer->FlattenHeaderAndMessage(msg);
    if (!frame) return ByteBufferRef();
    const uint32_t offset = bytes->GetNumBytes();
    if (bytes->SetNumBytes(offset + frame->GetNumBytes(), true).IsError()) return ByteBufferRef();
    std::memcpy(bytes->GetBuffer() + offset, frame->GetBuffer(), frame->GetNumBytes());
  }
  return bytes;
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

// Waits while the server's loop makes progress: true once delivered() holds at a cycle's end;
// false once maxCycles cycles have ended without it (the work took more cycles than it can
// need), or when no cycle ends for the safety bound (the loop is stuck). However slow the
// machine, a loop that keeps cycling is given the cycles the work needs.
bool WaitWithinCycles(TestServer& server, uint64_t maxCycles,
                      const std::function<bool()>& delivered) {
  for (;;) {
    const uint64_t ended = server.GetCyclesEnded();
    if (delivered()) return true;
    if (ended >= maxCycles) return false;
    if (!server.WaitForCyclesEnded(ended + 1)) return delivered();
  }
}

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

  // 11 MiB of zeros each: two such frames fit the bound at once, the third does not.
  constexpr size_t kBombers = 3;
  const MessageRef big = ZerosMessage(1, 11 * 1024 * 1024);
  ASSERT_LE(2 * big->FlattenedSize(), maxHeld);
  ASSERT_GT(kBombers * big->FlattenedSize(), maxHeld);
  const ByteBufferRef bomb = FrameOf(big, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_TRUE(bomb);
  std::vector<Ref<PairSession>> bombers;
  for (size_t i = 0; i < kBombers; ++i) {
    bombers.emplace_back(new PairSession("bomber", probe));
    ASSERT_TRUE(server.AddNewSession(bombers.back()).IsOK());
    ASSERT_TRUE(bombers.back()->Write(bomb));
  }
  Ref<PairSession> neighbour(new PairSession("neighbour", probe));
  ASSERT_TRUE(server.AddNewSession(neighbour).IsOK());
  ASSERT_TRUE(neighbour->Write(FrameOf(GetMessageFromPool(2), MESSAGE_ENCODING_DEFAULT)));

  // The inflation takes at least this many cycles at the cycle's bound of work; the wait gives
  // the loop twice that and a few cycles for reading and delivering.
  const uint64_t totalInflation = kBombers * big->FlattenedSize();
  const uint64_t workCycles = (totalInflation + maxWork - 1) / maxWork;
  const uint64_t maxCycles = 2 * workCycles + 16;

  std::vector<BoundsRecord> cycles;  // written on the server's thread, read after it ended
  server.onCycleEnd = [&] {
    size_t bombsReceived = 0;
    for (const Ref<PairSession>& bomber : bombers) bombsReceived += bomber->received.size();
    cycles.push_back({budget->GetHeldBytes(), budget->GetWorkThisCycle(), bombsReceived,
                      neighbour->received.size()});
  };
  ServerThread thread(server);
  thread.Start();
  const bool delivered = WaitWithinCycles(server, maxCycles, [&] {
    return probe.Count("bomber") >= static_cast<int>(kBombers) && probe.Count("neighbour") >= 1;
  });
  thread.Stop();
  ASSERT_TRUE(thread.Join().IsOK());
  ASSERT_TRUE(delivered) << "not delivered within " << maxCycles << " cycles (" << cycles.size()
                         << " ran)";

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
    if (cycles[i].bombsReceived < kBombers) ++inflatingCycles;
  }
  // Never more than the cycle's bound of inflation: every cycle but the last inflated.
  EXPECT_GE(inflatingCycles, workCycles - 1);
  server.Cleanup();
}

// Forty sessions that connected first keep sending compressed frames that inflate to 300 KiB
// each, more than the server inflates in a cycle; a session that connects after them sends one
// that inflates to 100 KiB. It is delivered within one round of the frames waiting: each of
// the 41 inflates one frame (at most the cycle's bound per cycle), and a cycle more. Also when
// the forty have gone away and only their buffered input is left.
TEST(ReflectServerInflationTest, ALaterSessionsFrameIsInflatedWithinOneRoundOfTheWaitingFrames) {
  CompleteSetupSystem setup;
  constexpr uint32_t kSenders = 40;
  constexpr uint32_t kFramesEach = 20;
  constexpr uint32_t kSenderFrame = 300 * 1024;
  constexpr uint32_t kLateFrame = 100 * 1024;
  const MessageRef senderMsg = ZerosMessage(1, kSenderFrame);
  const MessageRef lateMsg = ZerosMessage(2, kLateFrame);
  const ByteBufferRef senderStream = StreamOf(senderMsg, kFramesEach);
  const ByteBufferRef lateFrame = StreamOf(lateMsg, 1);
  ASSERT_TRUE(senderStream && lateFrame);
  const uint32_t maxWork = InflationBudget::kDefaultMaxBytesPerCycle;
  ASSERT_GT(senderMsg->FlattenedSize(), maxWork / 4);
  // One turn of each of the 41 frames at the cycle's bound of work, and a cycle more.
  const uint64_t roundWork =
      kSenders * (senderMsg->FlattenedSize() + 8) + lateMsg->FlattenedSize() + 8;
  const uint64_t oneRound = (roundWork + maxWork - 1) / maxWork + 1;

  for (const bool sendersGone : {false, true}) {
    SCOPED_TRACE(sendersGone ? "the earlier senders have closed" : "the earlier senders stay");
    Probe probe;
    TestServer server;
    std::vector<Ref<PairSession>> senders;
    for (uint32_t i = 0; i < kSenders; ++i) {
      senders.emplace_back(new PairSession("sender", probe));
      ASSERT_TRUE(server.AddNewSession(senders.back()).IsOK());
      ASSERT_TRUE(senders.back()->Write(senderStream));
      if (sendersGone) senders.back()->CloseTestEnd();
    }
    Ref<PairSession> late(new PairSession("late", probe));
    ASSERT_TRUE(server.AddNewSession(late).IsOK());
    ASSERT_TRUE(late->Write(lateFrame));

    // Written on the server's thread at the end of each cycle, read after it has ended.
    size_t cycles = 0;
    size_t lateCycle = 0;
    size_t sendersReceivedThen = 0;
    server.onCycleEnd = [&] {
      ++cycles;
      if (lateCycle != 0 || late->received.empty()) return;
      lateCycle = cycles;
      for (const Ref<PairSession>& sender : senders) sendersReceivedThen += sender->received.size();
    };
    ServerThread thread(server);
    thread.Start();
    ASSERT_TRUE(probe.WaitForCount("late", 1));
    thread.Stop();
    ASSERT_TRUE(thread.Join().IsOK());

    ASSERT_EQ(late->received.size(), 1u);
    EXPECT_TRUE(*late->received[0] == *lateMsg);
    EXPECT_LE(lateCycle, oneRound) << "the later frame waited " << lateCycle << " cycles";
    // Not because the others had run out: most of their frames were still to come.
    EXPECT_LT(sendersReceivedThen, kSenders * kFramesEach / 4);
    server.Cleanup();
  }
}

}  // namespace
}  // namespace kit
