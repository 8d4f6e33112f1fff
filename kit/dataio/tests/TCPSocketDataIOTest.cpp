/*
 * Tests TCPSocketDataIO over a connected socket pair made in SetUp. Text written on one end
 * arrives whole on the other. A non-blocking read with nothing queued succeeds with 0, and a
 * closed peer reads as IOError with -1. The stall limit defaults to 180 seconds and can be set,
 * and Shutdown empties both select sockets and ends the connection for the peer.
 */
#include "kit/dataio/TCPSocketDataIO.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

class TCPSocketDataIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Status status = CreateSocketPair(near_, far_);
    ASSERT_TRUE(status.IsOK()) << status.GetText();
  }

  // Waits (with a safety bound that only keeps a broken platform from hanging the test) until
  // the socket has something to read.
  static bool WaitUntilReadable(const ConstSocketRef& socket) {
    SocketWaitSet waitSet;
    if (waitSet.WatchForRead(socket).IsError()) return false;
    return waitSet.WaitForEvents(GetMonotonicMicros() + 30ULL * 1000 * 1000).IsOK() &&
           waitSet.IsReadable(socket);
  }

  // Held as a member so the setup object lives for the whole test, around the sockets made in
  // SetUp.
  CompleteSetupSystem setup_;
  ConstSocketRef near_;
  ConstSocketRef far_;
};

TEST_F(TCPSocketDataIOTest, BytesTravelBothWays) {
  TCPSocketDataIORef nearIO(new TCPSocketDataIO(near_, false));
  TCPSocketDataIORef farIO(new TCPSocketDataIO(far_, false));

  const std::string text = "through the data I/O";
  const IoResult written = nearIO->Write(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_EQ(written.GetByteCount(), static_cast<int32_t>(text.size()))
      << written.GetStatus().GetText();
  // Pushes out any bytes the socket held back, so the reader's wait does not depend on delayed
  // sending.
  nearIO->FlushOutput();

  std::string received;
  // A stream read may return fewer bytes than were written, so reads repeat until the whole text
  // has arrived.
  while (received.size() < text.size()) {
    ASSERT_TRUE(WaitUntilReadable(farIO->GetReadSelectSocket()));
    char buffer[64];
    const IoResult got = farIO->Read(buffer, sizeof(buffer));
    ASSERT_TRUE(got.IsOK()) << got.GetStatus().GetText();
    received.append(buffer, static_cast<size_t>(got.GetByteCount()));
  }
  EXPECT_EQ(received, text);
}

TEST_F(TCPSocketDataIOTest, NonBlockingReadOfNothingReturnsZero) {
  // Made from blocking sockets: the data I/O switches them to non-blocking.
  ConstSocketRef blockingNear;
  ConstSocketRef blockingFar;
  // The third argument asks for blocking sockets, so the read below tests the mode set by the data
  // I/O's constructor, not the pair's.
  ASSERT_TRUE(CreateSocketPair(blockingNear, blockingFar, true).IsOK());
  TCPSocketDataIO io(blockingNear, false);
  // The constructor records the requested mode in blocking_ as it switches the socket.
  EXPECT_FALSE(io.IsBlockingIOEnabled());
  char byte = 0;
  const IoResult got = io.Read(&byte, 1);
  EXPECT_TRUE(got.IsOK()) << got.GetStatus().GetText();
  // A count of 0 with OK status is the "would block" result, not end of stream.
  EXPECT_EQ(got.GetByteCount(), 0);
}

TEST_F(TCPSocketDataIOTest, EndOfStreamIsAnError) {
  TCPSocketDataIO io(near_, false);
  far_.Reset();  // the peer closes
  ASSERT_TRUE(WaitUntilReadable(io.GetReadSelectSocket()));
  char buffer[8];
  const IoResult got = io.Read(buffer, sizeof(buffer));
  // A peer closing is a failure for a stream, with -1 as the byte count, not a read of 0.
  EXPECT_EQ(got.GetStatus(), IOError);
  EXPECT_EQ(got.GetByteCount(), -1);
}

TEST_F(TCPSocketDataIOTest, OutputStallLimitIsThreeMinutes) {
  TCPSocketDataIO io(near_, false);
  // The value is in microseconds: 180 × 1000 × 1000 = 180000000, the 180-second default.
  EXPECT_EQ(io.GetOutputStallLimit(), 180000000u);
  io.SetOutputStallLimit(5);
  EXPECT_EQ(io.GetOutputStallLimit(), 5u);
}

TEST_F(TCPSocketDataIOTest, ShutdownClosesTheChannel) {
  TCPSocketDataIORef io(new TCPSocketDataIO(near_, false));
  EXPECT_EQ(io->GetReadSelectSocket(), near_);
  EXPECT_EQ(io->GetWriteSelectSocket(), near_);
  near_.Reset();  // the data I/O holds the last reference now

  io->Shutdown();
  EXPECT_FALSE(io->GetReadSelectSocket());
  EXPECT_FALSE(io->GetWriteSelectSocket());
  char byte = 'x';
  EXPECT_TRUE(io->Write(&byte, 1).IsError());
  // After Shutdown the socket reference is empty, so both directions fail.
  EXPECT_EQ(io->Read(&byte, 1).GetByteCount(), -1);

  // The peer sees the connection end.
  ASSERT_TRUE(WaitUntilReadable(far_));
  // Since the data I/O held the last reference, Shutdown closed the socket, and the far end reads
  // end of stream.
  EXPECT_EQ(ReceiveStreamData(far_, &byte, 1).GetStatus(), IOError);
}

}  // namespace
}  // namespace kit
