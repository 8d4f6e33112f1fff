/*
 * Tests UDPSocketDataIO with non-blocking sockets bound to system-chosen ports on IPv4 loopback.
 * MakeIO builds each endpoint and reports its address. ReceiveOne waits for one datagram and reads
 * it with its source, and NothingWaiting checks that no datagram is queued. The tests cover
 * addressed sends and the reported source, sending to a destination list and replacing it, a Write
 * that only some destinations take, an empty list, the size limit, and Shutdown.
 */
#include "kit/dataio/UDPSocketDataIO.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/net/SocketWaitSet.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

class UDPSocketDataIOTest : public ::testing::Test {
 protected:
  // A data I/O on a fresh socket bound to IPv4 loopback; its address goes to *retAddress.
  static UDPSocketDataIORef MakeIO(IPAddressAndPort* retAddress) {
    ConstSocketRef socket = CreateDatagramSocket(SocketFamily::IPv4);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that
    // return void.
    EXPECT_TRUE(socket) << socket.GetStatus().GetText();
    // Binding to port 0 lets the system pick a free port, which BindUDPSocket writes back into
    // port.
    uint16_t port = 0;
    EXPECT_TRUE(BindUDPSocket(socket, 0, &port, IPV4_LOOPBACK_ADDRESS).IsOK());
    *retAddress = IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port);
    return UDPSocketDataIORef(new UDPSocketDataIO(socket, false));
  }

  // The next datagram for `io` (waiting with a safety bound); "" when none came.
  static std::string ReceiveOne(UDPSocketDataIO& io, IPAddressAndPort* retSource = nullptr) {
    SocketWaitSet waitSet;
    if (waitSet.WatchForRead(io.GetReadSelectSocket()).IsError()) return "";
    // The 30-second bound only keeps a lost datagram from hanging the test.
    if (waitSet.WaitForEvents(GetMonotonicMicros() + 30ULL * 1000 * 1000).IsError()) return "";
    // Sized to the default maximum, so every datagram these tests send fits.
    char buffer[UDPSocketDataIO::kDefaultMaximumPacketSize];
    IPAddressAndPort source;
    const IoResult got = io.ReadFrom(buffer, sizeof(buffer), source);
    // This covers both an error (-1) and a would-block result (0).
    if (got.GetByteCount() <= 0) return "";
    if (retSource != nullptr) *retSource = source;
    return std::string(buffer, static_cast<size_t>(got.GetByteCount()));
  }

  // True when nothing is waiting on `io` right now (its socket is non-blocking).
  static bool NothingWaiting(UDPSocketDataIO& io) {
    char byte = 0;
    // A non-blocking read with nothing queued succeeds with 0 bytes, while a datagram present
    // gives a positive count.
    const IoResult got = io.Read(&byte, 1);
    return got.IsOK() && got.GetByteCount() == 0;
  }

  CompleteSetupSystem setup_;
};

TEST_F(UDPSocketDataIOTest, ReadFromReportsTheSourceAndWriteToReachesTheDestination) {
  IPAddressAndPort senderAddress;
  IPAddressAndPort receiverAddress;
  UDPSocketDataIORef sender = MakeIO(&senderAddress);
  UDPSocketDataIORef receiver = MakeIO(&receiverAddress);

  // 1388 is kDefaultMaximumPacketSize. The stall limit comes from DataIO's default, since
  // UDPSocketDataIO does not override it.
  EXPECT_EQ(sender->GetMaximumPacketSize(), 1388u);
  EXPECT_EQ(sender->GetOutputStallLimit(), TIME_NEVER);
  ASSERT_EQ(sender->WriteTo("abc", 3, receiverAddress).GetByteCount(), 3);
  IPAddressAndPort source;
  EXPECT_EQ(ReceiveOne(*receiver, &source), "abc");
  // The sender is bound to loopback, so the source ReadFrom reports must match the sender's own
  // bound address.
  EXPECT_EQ(source, senderAddress);
}

TEST_F(UDPSocketDataIOTest, WriteGoesToEveryDestination) {
  IPAddressAndPort senderAddress;
  IPAddressAndPort firstAddress;
  IPAddressAndPort secondAddress;
  UDPSocketDataIORef sender = MakeIO(&senderAddress);
  UDPSocketDataIORef first = MakeIO(&firstAddress);
  UDPSocketDataIORef second = MakeIO(&secondAddress);

  Queue<IPAddressAndPort> destinations;
  ASSERT_TRUE(destinations.AddTail(firstAddress).IsOK());
  ASSERT_TRUE(destinations.AddTail(secondAddress).IsOK());
  ASSERT_TRUE(sender->SetPacketSendDestinations(destinations).IsOK());
  // SetPacketSendDestinations copied both entries.
  EXPECT_EQ(sender->GetPacketSendDestinations().GetNumItems(), 2u);

  ASSERT_EQ(sender->Write("both", 4).GetByteCount(), 4);
  EXPECT_EQ(ReceiveOne(*first), "both");
  EXPECT_EQ(ReceiveOne(*second), "both");

  ASSERT_TRUE(sender->SetPacketSendDestination(secondAddress).IsOK());
  ASSERT_EQ(sender->Write("one", 3).GetByteCount(), 3);
  EXPECT_EQ(ReceiveOne(*second), "one");
  // A single destination replaces the whole list, so the first receiver must get nothing from the
  // second Write.
  EXPECT_TRUE(NothingWaiting(*first)) << "a replaced destination still got the datagram";
}

TEST_F(UDPSocketDataIOTest, WriteCountsAsSentWhenOneDestinationTookIt) {
  IPAddressAndPort senderAddress;
  IPAddressAndPort receiverAddress;
  UDPSocketDataIORef sender = MakeIO(&senderAddress);
  UDPSocketDataIORef receiver = MakeIO(&receiverAddress);

  // An IPv6 destination is unreachable from this IPv4 socket.
  const IPAddressAndPort unreachable(IPV6_LOOPBACK_ADDRESS, receiverAddress.GetPort());
  Queue<IPAddressAndPort> destinations;
  ASSERT_TRUE(destinations.AddTail(unreachable).IsOK());
  ASSERT_TRUE(destinations.AddTail(receiverAddress).IsOK());
  ASSERT_TRUE(sender->SetPacketSendDestinations(destinations).IsOK());
  // The unreachable send fails but the loopback one succeeds, and one acceptance is enough for the
  // full count of 6.
  EXPECT_EQ(sender->Write("partly", 6).GetByteCount(), 6);
  EXPECT_EQ(ReceiveOne(*receiver), "partly");

  ASSERT_TRUE(sender->SetPacketSendDestination(unreachable).IsOK());
  const IoResult failed = sender->Write("nowhere", 7);
  // With no destination accepting and none would-block, Write returns the error from the only
  // send.
  EXPECT_EQ(failed.GetStatus(), BadArgument) << "no destination took it, yet it was sent";
  EXPECT_EQ(failed.GetByteCount(), -1);
}

TEST_F(UDPSocketDataIOTest, WriteWithoutDestinationsGoesNowhere) {
  IPAddressAndPort senderAddress;
  UDPSocketDataIORef sender = MakeIO(&senderAddress);
  // An empty list sends nothing, yet still reports all 4 bytes as sent.
  EXPECT_EQ(sender->Write("void", 4).GetByteCount(), 4);
}

TEST_F(UDPSocketDataIOTest, OversizedDatagramsAreRefused) {
  IPAddressAndPort senderAddress;
  IPAddressAndPort receiverAddress;
  UDPSocketDataIORef sender = MakeIO(&senderAddress);
  UDPSocketDataIORef receiver = MakeIO(&receiverAddress);
  ASSERT_TRUE(sender->SetPacketSendDestination(receiverAddress).IsOK());

  // 1389 bytes, one over the limit, so both send paths refuse it before touching the socket.
  const std::string tooBig(UDPSocketDataIO::kDefaultMaximumPacketSize + 1, 'x');
  const uint32_t size = static_cast<uint32_t>(tooBig.size());
  EXPECT_EQ(sender->Write(tooBig.data(), size).GetStatus(), BadArgument);
  EXPECT_EQ(sender->WriteTo(tooBig.data(), size, receiverAddress).GetStatus(), BadArgument);
  const std::string largest(UDPSocketDataIO::kDefaultMaximumPacketSize, 'y');
  // size - 1 is 1388, exactly the limit, which is still accepted and delivered whole.
  EXPECT_EQ(sender->Write(largest.data(), size - 1).GetByteCount(), static_cast<int32_t>(size - 1));
  EXPECT_EQ(ReceiveOne(*receiver), largest);
}

TEST_F(UDPSocketDataIOTest, ShutdownLetsGoOfTheSocket) {
  IPAddressAndPort address;
  UDPSocketDataIORef io = MakeIO(&address);
  ASSERT_TRUE(io->GetReadSelectSocket());
  io->Shutdown();
  EXPECT_FALSE(io->GetReadSelectSocket());
  EXPECT_FALSE(io->GetWriteSelectSocket());
  char byte = 0;
  // After Shutdown the socket is empty, so reads and addressed writes fail instead of blocking or
  // returning 0.
  EXPECT_TRUE(io->Read(&byte, 1).IsError());
  EXPECT_TRUE(io->WriteTo(&byte, 1, address).IsError());
}

}  // namespace
}  // namespace kit
