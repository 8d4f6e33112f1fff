/*
 * Tests SignalMessageIOGateway, which reads raw bytes, ignores their content, and delivers one
 * signal Message for each read that brings bytes. On output it drops everything queued and writes
 * nothing. The fixture gives each test a gateway over in-memory IO, and JournalReceiver records
 * the callbacks that bracketed input makes. The cases cover the read size cap, a smaller budget, a
 * signal Message supplied at construction, reads that bring nothing or fail, a gateway with no
 * DataIO, output, and a real socket pair.
 */
#include "kit/iogateway/SignalMessageIOGateway.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/dataio/MemoryDataIO.h"

namespace kit {
namespace {

using gateway_testing::DoBracketedInput;
using gateway_testing::JournalReceiver;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;

class SignalMessageIOGatewayTest : public ::testing::Test {
 protected:
  SignalMessageIOGatewayTest() : gateway_(new SignalMessageIOGateway), io_(new MemoryDataIO) {
    gateway_->SetDataIO(io_);
  }

  CompleteSetupSystem setup_;
  SignalMessageIOGatewayRef gateway_;
  MemoryDataIORef io_;
};

TEST_F(SignalMessageIOGatewayTest, EachReadThatBringsBytesDeliversOneSignal) {
  struct Case {
    const char* name;
    size_t bytesWaiting;
    int32_t expectedRead;
  };
  // The 300-byte case expects 256 bytes: one read takes no more than that, leaving 44 bytes
  // unread.
  const Case cases[] = {{"one byte", 1, 1}, {"200 bytes", 200, 200}, {"more than a read takes", 300, 256}};
  for (const Case& c : cases) {
    // A new gateway and IO for each case keep unread bytes from carrying into the next case.
    SignalMessageIOGatewayRef gateway(new SignalMessageIOGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    io->AppendInput(std::vector<uint8_t>(c.bytesWaiting, 'S'));
    JournalReceiver receiver;

    const IoResult result = DoBracketedInput(*gateway, receiver);
    EXPECT_EQ(result.GetByteCount(), c.expectedRead) << c.name;
    // One delivery per read, whether the read brought 1 byte or 256.
    EXPECT_EQ(receiver.JoinedJournal(), "begin, msg null, after null, end") << c.name;
    EXPECT_EQ(io->largestReadRequest, SignalMessageIOGateway::kReadChunkBytes) << c.name;
  }
}

TEST_F(SignalMessageIOGatewayTest, ReadsStayWithinASmallerBudget) {
  io_->AppendInput(std::vector<uint8_t>(10, 'S'));
  JournalReceiver receiver;
  // A budget of 3 caps the read request at 3 bytes, and that single read still yields one signal.
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver, 3).GetByteCount(), 3);
  EXPECT_EQ(io_->largestReadRequest, 3u);
  EXPECT_EQ(receiver.messages.size(), 1u);
}

TEST_F(SignalMessageIOGatewayTest, DeliversTheSignalMessageGivenAtConstruction) {
  MessageRef signal = GetMessageFromPool(0x77616B65);
  SignalMessageIOGatewayRef gateway(new SignalMessageIOGateway(signal));
  gateway->SetDataIO(io_);
  io_->AppendInput(std::vector<uint8_t>(2, 'S'));
  JournalReceiver receiver;
  EXPECT_EQ(DoBracketedInput(*gateway, receiver).GetByteCount(), 2);
  ASSERT_EQ(receiver.messages.size(), 1u);
  // The delivered ref equals the one given at construction.
  EXPECT_EQ(receiver.messages[0], signal);
}

TEST_F(SignalMessageIOGatewayTest, ReadsThatBringNothingDeliverNothingAndReturnTheReadsResult) {
  JournalReceiver receiver;
  // With no input waiting, the read returns OK with zero bytes and delivers nothing.
  const IoResult wouldBlock = DoBracketedInput(*gateway_, receiver);
  EXPECT_TRUE(wouldBlock.IsOK());
  EXPECT_EQ(wouldBlock.GetByteCount(), 0);

  // After end of input, the read fails with IOError and a byte count of -1.
  io_->SetEndOfInput();
  const IoResult failed = DoBracketedInput(*gateway_, receiver);
  EXPECT_EQ(failed.GetStatus(), IOError);
  EXPECT_EQ(failed.GetByteCount(), -1);
  // Neither read produced any journal entry.
  EXPECT_TRUE(receiver.journal.empty()) << receiver.JoinedJournal();
}

TEST_F(SignalMessageIOGatewayTest, InputWithoutDataIOIsBadObject) {
  // SetDataIO is never called on this gateway.
  SignalMessageIOGatewayRef detached(new SignalMessageIOGateway);
  JournalReceiver receiver;
  const IoResult result = DoBracketedInput(*detached, receiver);
  EXPECT_EQ(result.GetStatus(), BadObject);
  EXPECT_EQ(result.GetByteCount(), -1);
}

TEST_F(SignalMessageIOGatewayTest, OutputDiscardsEverythingQueued) {
  for (uint32_t what = 1; what <= 3; ++what) ASSERT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(what)).IsOK());
  // Queued Messages do not count as bytes to output.
  EXPECT_FALSE(gateway_->HasBytesToOutput());
  const IoResult result = gateway_->DoOutput();
  EXPECT_TRUE(result.IsOK());
  EXPECT_EQ(result.GetByteCount(), 0);
  // DoOutput empties the queue without writing or flushing.
  EXPECT_TRUE(gateway_->GetOutgoingMessageQueue().IsEmpty());
  EXPECT_TRUE(io_->GetOutput().empty());
  EXPECT_EQ(io_->numFlushes, 0u);
}

TEST_F(SignalMessageIOGatewayTest, WakesUpOverASocketPair) {
  ConstSocketRef near;
  ConstSocketRef far;
  ASSERT_TRUE(CreateSocketPair(near, far).IsOK());
  gateway_->SetDataIO(DataIORef(new TCPSocketDataIO(near, false)));
  ASSERT_EQ(SendStreamData(far, "SSS", 3).GetByteCount(), 3);

  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(gateway_->GetDataIO()->GetReadSelectSocket()).IsOK());
  // Waits up to 30 seconds for the bytes from far to make near readable, so the input below does
  // not meet an empty socket.
  ASSERT_TRUE(waitSet.WaitForEvents(GetMonotonicMicros() + 30ULL * 1000 * 1000).IsOK());
  JournalReceiver receiver;
  const IoResult result = DoBracketedInput(*gateway_, receiver);
  EXPECT_GT(result.GetByteCount(), 0);
  // Three bytes arrive, yet one read delivers a single signal.
  EXPECT_EQ(receiver.messages.size(), 1u);
}

}  // namespace
}  // namespace kit
