/*
 * Exercises the stream-socket functions over loopback: listeners from CreateAcceptingSocket on a
 * system-chosen port, blocking and asynchronous connects, accepted and paired sockets, and the
 * bytes carried between them. ExpectBytesFlow is the shared round trip: one send on one end, then
 * reads on the other, each after WaitUntilReady, until the whole text has arrived. GetClosedPort
 * yields a port whose listener is already destroyed, for the refused-connect tests. Rows that
 * listen on every interface run only inside the private network namespace. Other tests pin the
 * error contract: BadArgument for empty or invalid sockets, and IOError with a count of -1 at end
 * of stream.
 */
#include "kit/net/TCPSockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/net/HostNames.h"
#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/tests/NetTestSupport.h"

namespace kit {
namespace {

using testing::NetTest;
using testing::WaitFor;
using testing::WaitUntilReady;

// Adds nothing of its own; every test here gets only NetTest's setup and teardown.
class TCPSocketsTest : public NetTest {};

// Sends `text` on `from` and expects exactly it on `to` (both may be non-blocking).
void ExpectBytesFlow(const ConstSocketRef& from, const ConstSocketRef& to,
                     const std::string& text) {
  // The whole text must be taken by one send call, so the texts passed in are kept short; a
  // partial send fails the test rather than being retried.
  const IoResult sent = SendStreamData(from, text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(sent.IsOK()) << sent.GetStatus().GetText();
  ASSERT_EQ(sent.GetByteCount(), static_cast<int32_t>(text.size()));
  std::string received;
  // A stream may hand the text over in pieces, and each read takes at most 256 bytes, so a
  // 300-byte text would need at least two rounds. The wait before each read matters because a
  // non-blocking read with nothing pending returns 0 at once.
  while (received.size() < text.size()) {
    ASSERT_TRUE(WaitUntilReady(to, WaitFor::Read)) << "no data arrived";
    char buffer[256];
    const IoResult got = ReceiveStreamData(to, buffer, sizeof(buffer));
    ASSERT_TRUE(got.IsOK()) << got.GetStatus().GetText();
    received.append(buffer, static_cast<size_t>(got.GetByteCount()));
  }
  EXPECT_EQ(received, text);
}

// A loopback port on which nothing listens: a listener's port, closed again.
uint16_t GetClosedPort(const IPAddress& loopback) {
  uint16_t port = 0;
  // Port 0 lets the system pick a free port, written into `port`; a backlog of 1 is enough because
  // nothing ever connects to this listener.
  ConstSocketRef listener = CreateAcceptingSocket(0, 1, &port, loopback);
  EXPECT_TRUE(listener) << listener.GetStatus().GetText();
  return port;  // the listener closes as it goes out of scope
}

// One row of the connect table below.
struct ConnectCase {
  const char* name;
  IPAddress listenOn;        // the listener's interface address
  IPAddress connectTo;       // the client's destination
  bool needsPrivateNetwork;  // listens on every interface
};

TEST_F(TCPSocketsTest, ConnectAndAcceptOverEachFamily) {
  // INVALID_IP_ADDRESS as listenOn is the listen-everywhere case; for both client families the
  // test expects the connection to arrive on the very address the client dialed.
  const ConnectCase cases[] = {
      {"IPv4 listener, IPv4 client", IPV4_LOOPBACK_ADDRESS, IPV4_LOOPBACK_ADDRESS, false},
      {"IPv6 listener, IPv6 client", IPV6_LOOPBACK_ADDRESS, IPV6_LOOPBACK_ADDRESS, false},
      {"dual-stack listener, IPv4 client", INVALID_IP_ADDRESS, IPV4_LOOPBACK_ADDRESS, true},
      {"dual-stack listener, IPv6 client", INVALID_IP_ADDRESS, IPV6_LOOPBACK_ADDRESS, true},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // These rows are skipped with `continue`, so outside the namespace they neither fail nor show
    // as skipped.
    if (c.needsPrivateNetwork && !testing::IsInsidePrivateNetworkNamespace()) continue;
    uint16_t port = 0;
    ConstSocketRef listener = CreateAcceptingSocket(0, DEFAULT_ACCEPT_BACKLOG, &port, c.listenOn);
    ASSERT_TRUE(listener) << listener.GetStatus().GetText();
    ASSERT_NE(port, 0);

    ConstSocketRef client = Connect(IPAddressAndPort(c.connectTo, port));
    ASSERT_TRUE(client) << client.GetStatus().GetText();
    // Waiting until the listener is readable means a connection is queued before AcceptConnection
    // is called.
    ASSERT_TRUE(WaitUntilReady(listener, WaitFor::Read));
    IPAddress arrivedOn;
    ConstSocketRef accepted = AcceptConnection(listener, &arrivedOn);
    ASSERT_TRUE(accepted) << accepted.GetStatus().GetText();
    // arrivedOn is the local address the connection came in on; over loopback it equals the
    // destination, for example the IPv6 loopback for the IPv6 client even on the listen-everywhere
    // listener.
    EXPECT_EQ(arrivedOn, c.connectTo);

    uint16_t peerPort = 0;
    // The accepted side's peer is the client's own port, so only nonzero is checked. The client's
    // peer port must be exactly the listening port.
    EXPECT_EQ(GetPeerIPAddress(accepted, false, &peerPort), c.connectTo);
    EXPECT_NE(peerPort, 0);
    uint16_t serverPort = 0;
    EXPECT_EQ(GetPeerIPAddress(client, false, &serverPort), c.connectTo);
    EXPECT_EQ(serverPort, port);

    // The accepted socket is non-blocking: with nothing sent a read returns at once.
    char byte = 0;
    // OK with a count of 0 is the nothing-pending result. End of stream differs: IOError with -1,
    // as ClosedPeerGivesEndOfStreamError shows.
    const IoResult nothing = ReceiveStreamData(accepted, &byte, 1);
    EXPECT_TRUE(nothing.IsOK()) << nothing.GetStatus().GetText();
    EXPECT_EQ(nothing.GetByteCount(), 0);

    // Both directions are checked, because one end came from Connect and the other from
    // AcceptConnection.
    ExpectBytesFlow(client, accepted, "hello from the client");
    ExpectBytesFlow(accepted, client, "and back from the server");
  }
}

// A second listener on a port already held must fail, leave its port output at 0, and carry a
// status that IsAddressInUse recognizes.
TEST_F(TCPSocketsTest, ListeningPortInUseIsRefused) {
  uint16_t port = 0;
  ConstSocketRef first =
      CreateAcceptingSocket(0, DEFAULT_ACCEPT_BACKLOG, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(first) << first.GetStatus().GetText();
  uint16_t secondPort = 0;
  ConstSocketRef second =
      CreateAcceptingSocket(port, DEFAULT_ACCEPT_BACKLOG, &secondPort, IPV4_LOOPBACK_ADDRESS);
  EXPECT_FALSE(second) << "two listeners on one port";
  EXPECT_TRUE(second.GetStatus().IsError());
  EXPECT_EQ(secondPort, 0) << "a failed listener reported a port";
  EXPECT_TRUE(IsAddressInUse(second.GetStatus())) << second.GetStatus().GetText();
}

// IsAddressInUse must not match general statuses; only the status of a real bind collision, as in
// the test above, counts.
TEST_F(TCPSocketsTest, OnlyTheAddressInUseErrorIsTakenForIt) {
  EXPECT_FALSE(IsAddressInUse(StatusOK));
  EXPECT_FALSE(IsAddressInUse(IOError));
  EXPECT_FALSE(IsAddressInUse(BadArgument));
}

TEST_F(TCPSocketsTest, AsyncConnectToListenerSucceeds) {
  for (const IPAddress& loopback : {IPV4_LOOPBACK_ADDRESS, IPV6_LOOPBACK_ADDRESS}) {
    SCOPED_TRACE(loopback.ToString().Cstr());
    uint16_t port = 0;
    ConstSocketRef listener = CreateAcceptingSocket(0, DEFAULT_ACCEPT_BACKLOG, &port, loopback);
    ASSERT_TRUE(listener) << listener.GetStatus().GetText();

    // isReady tells whether the connect finished at once. If not, writability signals that it is
    // done, and FinalizeAsyncConnect must be called after that wait to learn the result.
    bool isReady = false;
    ConstSocketRef client = StartAsyncConnect(IPAddressAndPort(loopback, port), isReady);
    ASSERT_TRUE(client) << client.GetStatus().GetText();
    if (!isReady) {
      ASSERT_TRUE(WaitUntilReady(client, WaitFor::Write));
      const Status finalized = FinalizeAsyncConnect(client);
      EXPECT_TRUE(finalized.IsOK()) << finalized.GetText();
    }
    ConstSocketRef accepted = AcceptConnection(listener);
    ASSERT_TRUE(accepted) << accepted.GetStatus().GetText();
    ExpectBytesFlow(client, accepted, "x");
  }
}

TEST_F(TCPSocketsTest, AsyncConnectToClosedPortReportsFailure) {
  for (const IPAddress& loopback : {IPV4_LOOPBACK_ADDRESS, IPV6_LOOPBACK_ADDRESS}) {
    SCOPED_TRACE(loopback.ToString().Cstr());
    const uint16_t port = GetClosedPort(loopback);
    // isReady starts true so the test proves a pending connect clears it.
    bool isReady = true;
    ConstSocketRef client = StartAsyncConnect(IPAddressAndPort(loopback, port), isReady);
    // Two outcomes are accepted. Either the refusal is immediate, as an empty reference carrying
    // an error, or the connect is pending and its failure shows as writability followed by an
    // error from FinalizeAsyncConnect.
    if (!client) {
      // Refused on the spot: the failure is reported by the start itself.
      EXPECT_TRUE(client.GetStatus().IsError());
      continue;
    }
    EXPECT_FALSE(isReady);
    ASSERT_TRUE(WaitUntilReady(client, WaitFor::Write)) << "the failed connect was never reported";
    const Status finalized = FinalizeAsyncConnect(client);
    EXPECT_TRUE(finalized.IsError()) << "a refused connect was reported as success";
  }
}

TEST_F(TCPSocketsTest, BlockingConnectToClosedPortFails) {
  const uint16_t port = GetClosedPort(IPV4_LOOPBACK_ADDRESS);
  // A blocking Connect reports the refusal directly, as an empty reference carrying an error.
  ConstSocketRef client = Connect(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port));
  EXPECT_FALSE(client);
  EXPECT_TRUE(client.GetStatus().IsError());
}

TEST_F(TCPSocketsTest, SocketPairIsConnectedNonBlockingAndLoopback) {
  ConstSocketRef first;
  ConstSocketRef second;
  // Without the third argument the pair is non-blocking, which the loop below checks on both ends.
  const Status status = CreateSocketPair(first, second);
  ASSERT_TRUE(status.IsOK()) << status.GetText();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  for (const ConstSocketRef* end : {&first, &second}) {
    char byte = 0;
    const IoResult nothing = ReceiveStreamData(*end, &byte, 1);
    EXPECT_TRUE(nothing.IsOK()) << nothing.GetStatus().GetText();
    EXPECT_EQ(nothing.GetByteCount(), 0) << "a read on an idle end did not return at once";
    // Each end's peer is a loopback address.
    EXPECT_TRUE(GetPeerIPAddress(*end, false).IsLoopback());
  }
  ExpectBytesFlow(first, second, "S");
  ExpectBytesFlow(second, first, "reply");
}

TEST_F(TCPSocketsTest, BlockingSocketPairStillCarriesBytes) {
  ConstSocketRef first;
  ConstSocketRef second;
  // Passing true gives a blocking pair. ExpectBytesFlow still works because it waits before each
  // read and the text is short.
  ASSERT_TRUE(CreateSocketPair(first, second, true).IsOK());
  ExpectBytesFlow(first, second, "blocking");
}

TEST_F(TCPSocketsTest, ClosedPeerGivesEndOfStreamError) {
  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  // Bytes flow first, so the pair is known to work before one end is closed.
  ExpectBytesFlow(first, second, "last words");
  first.Reset();  // closes that end

  // The peer's close makes `second` readable. The read then reports end of stream as IOError with
  // -1, unlike the 0 of an idle non-blocking read.
  ASSERT_TRUE(WaitUntilReady(second, WaitFor::Read));
  char buffer[16];
  const IoResult end = ReceiveStreamData(second, buffer, sizeof(buffer));
  EXPECT_EQ(end.GetStatus(), IOError);
  EXPECT_EQ(end.GetByteCount(), -1);
}

TEST_F(TCPSocketsTest, EmptyOrInvalidSocketsAreRefused) {
  const ConstSocketRef empty;
  // A non-empty reference that holds INVALID_SOCKET_DESCRIPTOR must be refused just like an empty
  // reference.
  const ConstSocketRef invalid(new Socket(INVALID_SOCKET_DESCRIPTOR, SocketFamily::IPv4));
  for (const ConstSocketRef* socket : {&empty, &invalid}) {
    char byte = 0;
    EXPECT_EQ(SendStreamData(*socket, &byte, 1).GetStatus(), BadArgument);
    EXPECT_EQ(SendStreamData(*socket, &byte, 1).GetByteCount(), -1);
    EXPECT_EQ(ReceiveStreamData(*socket, &byte, 1).GetStatus(), BadArgument);
    EXPECT_EQ(FinalizeAsyncConnect(*socket), BadArgument);
    EXPECT_EQ(SetSocketBlocking(*socket, false), BadArgument);
    EXPECT_EQ(FlushStreamOutput(*socket), BadArgument);
    EXPECT_FALSE(AcceptConnection(*socket));
    EXPECT_FALSE(GetPeerIPAddress(*socket, false).IsValid());
  }
  // isReady starts true to prove that refused starts clear it. Destination port 0 and an invalid
  // address are both BadArgument.
  bool isReady = true;
  EXPECT_EQ(StartAsyncConnect(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, 0), isReady).GetStatus(),
            BadArgument);
  EXPECT_EQ(StartAsyncConnect(IPAddressAndPort(INVALID_IP_ADDRESS, 80), isReady).GetStatus(),
            BadArgument);
  EXPECT_FALSE(isReady);
}

TEST_F(TCPSocketsTest, PeerAddressExpansionFollowsTheLocalhostRule) {
  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  const IPAddress plain = GetPeerIPAddress(first, false);
  ASSERT_TRUE(plain.IsLoopback());

  Queue<NetworkInterfaceInfo> interfaces;
  // Only enabled, non-loopback IPv4 interfaces are listed.
  const GNIIFlags flags = GNIIFlags()
                              .WithBit(GNII_INCLUDE_IPV4_INTERFACES)
                              .WithBit(GNII_INCLUDE_NONLOOPBACK_INTERFACES)
                              .WithBit(GNII_INCLUDE_ENABLED_INTERFACES);
  ASSERT_TRUE(GetNetworkInterfaces(interfaces, flags).IsOK());
  // The expanded peer address must equal ApplyLocalhostExpansion of the plain loopback address
  // over exactly this interface list. Changes to these flags or to GetPeerIPAddress's expansion
  // must stay in step.
  EXPECT_EQ(GetPeerIPAddress(first, true), ApplyLocalhostExpansion(plain, interfaces));
}

}  // namespace
}  // namespace kit
