/*
 * Exercises the datagram functions over loopback: binding to system-chosen ports, sending and
 * receiving with the source address across IPv4, IPv6 and mixed families, truncation, send-buffer
 * sizing, reports of unreachable destinations, shared binds, IPv6-only binds and multicast
 * membership. The fixture's MakeBoundSocket is the usual setup: create, bind to port 0 so the
 * system picks the port, then set non-blocking. Every receive is therefore preceded by
 * WaitUntilReady, and a receive with nothing waiting returns zero bytes. Tests that bind every
 * address or join a group run only inside the private network namespace. Empty sockets and
 * mismatched addresses are expected to give BadArgument.
 */
#include "kit/net/UDPSockets.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/net/tests/NetTestSupport.h"

namespace kit {
namespace {

using testing::WaitFor;
using testing::WaitUntilReady;

// Holds the shared bound-socket setup for the tests below.
class UDPSocketsTest : public testing::NetTest {
 protected:
  // A non-blocking datagram socket of `family` bound to `address` (port chosen by the system).
  static ConstSocketRef MakeBoundSocket(SocketFamily family, const IPAddress& address,
                                        uint16_t* retPort) {
    // Failures are recorded with EXPECT, since gtest's ASSERT cannot return from a function that
    // returns a value. The socket may come back empty, so callers assert on it.
    ConstSocketRef socket = CreateDatagramSocket(family);
    EXPECT_TRUE(socket) << socket.GetStatus().GetText();
    if (!socket) return socket;
    // Port 0 asks the system for a free port, which is written through retPort so the test can
    // address this socket.
    const Status bound = BindUDPSocket(socket, 0, retPort, address);
    EXPECT_TRUE(bound.IsOK()) << bound.GetText();
    // Non-blocking is set after the bind, so receives never block and must be preceded by a
    // readiness wait.
    EXPECT_TRUE(SetSocketBlocking(socket, false).IsOK());
    return socket;
  }
};

// IPv4 loopback held the IPv6 way, for binding a dual-stack socket to it.
const IPAddress kMappedIPv4Loopback = IPV4_LOOPBACK_ADDRESS;

// One row of the send/receive family table below.
struct DatagramCase {
  const char* name;
  SocketFamily receiverFamily;
  IPAddress receiverAddress;
  SocketFamily senderFamily;
  IPAddress senderAddress;
};

TEST_F(UDPSocketsTest, DatagramArrivesWithItsSourceAddressAndPort) {
  // The mixed rows pair a SocketFamily::IPv6 socket bound to kMappedIPv4Loopback with a plain IPv4
  // socket, once in each direction. In every row the source must equal the sender's bound address
  // and port.
  const DatagramCase cases[] = {
      {"IPv4 to IPv4", SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, SocketFamily::IPv4,
       IPV4_LOOPBACK_ADDRESS},
      {"IPv6 to IPv6", SocketFamily::IPv6, IPV6_LOOPBACK_ADDRESS, SocketFamily::IPv6,
       IPV6_LOOPBACK_ADDRESS},
      {"dual-stack sender to IPv4", SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, SocketFamily::IPv6,
       kMappedIPv4Loopback},
      {"IPv4 to dual-stack receiver", SocketFamily::IPv6, kMappedIPv4Loopback, SocketFamily::IPv4,
       IPV4_LOOPBACK_ADDRESS},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t receiverPort = 0;
    uint16_t senderPort = 0;
    ConstSocketRef receiver = MakeBoundSocket(c.receiverFamily, c.receiverAddress, &receiverPort);
    ConstSocketRef sender = MakeBoundSocket(c.senderFamily, c.senderAddress, &senderPort);
    ASSERT_TRUE(receiver && sender);
    ASSERT_NE(receiverPort, 0);
    ASSERT_NE(senderPort, 0);

    const std::string payload = "datagram payload";
    const IoResult sent =
        SendDatagram(sender, payload.data(), static_cast<uint32_t>(payload.size()),
                     IPAddressAndPort(c.receiverAddress, receiverPort));
    // The whole payload must go out in one datagram. The status text is printed only when the
    // count differs.
    ASSERT_EQ(sent.GetByteCount(), static_cast<int32_t>(payload.size()))
        << sent.GetStatus().GetText();

    ASSERT_TRUE(WaitUntilReady(receiver, WaitFor::Read));
    char buffer[64];
    IPAddressAndPort source;
    const IoResult got = ReceiveDatagram(receiver, buffer, sizeof(buffer), &source);
    ASSERT_EQ(got.GetByteCount(), static_cast<int32_t>(payload.size()))
        << got.GetStatus().GetText();
    EXPECT_EQ(std::string(buffer, payload.size()), payload);
    // The source is compared exactly, so any change in the form ReceiveDatagram gives a source
    // address would show here, most likely in the mixed-family rows.
    EXPECT_EQ(source, IPAddressAndPort(c.senderAddress, senderPort))
        << "source " << source.ToString().Cstr();
  }
}

// On a non-blocking socket with nothing queued, a receive is OK with 0 bytes, not an error.
TEST_F(UDPSocketsTest, ReceiveWithNothingWaitingReturnsZero) {
  uint16_t port = 0;
  ConstSocketRef socket = MakeBoundSocket(SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, &port);
  ASSERT_TRUE(socket);
  char buffer[16];
  const IoResult got = ReceiveDatagram(socket, buffer, sizeof(buffer));
  EXPECT_TRUE(got.IsOK()) << got.GetStatus().GetText();
  EXPECT_EQ(got.GetByteCount(), 0);
}

TEST_F(UDPSocketsTest, DatagramLongerThanTheBufferIsAnErrorAndIsConsumed) {
  uint16_t receiverPort = 0;
  uint16_t senderPort = 0;
  ConstSocketRef receiver =
      MakeBoundSocket(SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, &receiverPort);
  ConstSocketRef sender = MakeBoundSocket(SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, &senderPort);
  ASSERT_TRUE(receiver && sender);
  const IPAddressAndPort destination(IPV4_LOOPBACK_ADDRESS, receiverPort);

  const std::string big(100, 'b');
  const std::string small = "small";
  // Both datagrams are queued before any read. This shows that the over-long one is dropped whole,
  // and that the next read gets the small one rather than the rest of the big one.
  ASSERT_EQ(SendDatagram(sender, big.data(), 100, destination).GetByteCount(), 100);
  ASSERT_EQ(SendDatagram(sender, small.data(), 5, destination).GetByteCount(), 5);

  // A 50-byte buffer against the 100-byte datagram forces truncation.
  char buffer[50];
  ASSERT_TRUE(WaitUntilReady(receiver, WaitFor::Read));
  IPAddressAndPort cutSource;
  const IoResult cut = ReceiveDatagram(receiver, buffer, sizeof(buffer), &cutSource);
  // Truncation must give DatagramTooLong with -1, yet the source is still filled in.
  EXPECT_TRUE(cut.IsError()) << "a truncated datagram was delivered as if whole";
  EXPECT_EQ(cut.GetStatus(), DatagramTooLong) << cut.GetStatus().GetText();
  EXPECT_EQ(cut.GetByteCount(), -1);
  EXPECT_EQ(cutSource, IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, senderPort))
      << "the source of a dropped datagram is still reported";

  // The second receive must give exactly the 5 bytes of `small`, proving that the failed receive
  // consumed the big datagram.
  ASSERT_TRUE(WaitUntilReady(receiver, WaitFor::Read));
  const IoResult next = ReceiveDatagram(receiver, buffer, sizeof(buffer));
  ASSERT_EQ(next.GetByteCount(), 5) << next.GetStatus().GetText();
  EXPECT_EQ(std::string(buffer, 5), small);
}

TEST_F(UDPSocketsTest, BadArgumentsAreRefused) {
  ConstSocketRef ipv4 = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(ipv4);
  const char byte = 0;
  // An IPv6 destination cannot be reached from an IPv4 socket.
  EXPECT_EQ(SendDatagram(ipv4, &byte, 1, IPAddressAndPort(IPV6_LOOPBACK_ADDRESS, 9)).GetStatus(),
            BadArgument);
  // Destination port 0 is refused, as is an IPv6 destination from an IPv4 socket.
  EXPECT_EQ(SendDatagram(ipv4, &byte, 1, IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, 0)).GetStatus(),
            BadArgument);
  // An IPv4 socket cannot be bound to an IPv6 address.
  EXPECT_EQ(BindUDPSocket(ipv4, 0, nullptr, IPV6_LOOPBACK_ADDRESS), BadArgument);

  IPAddress ipv6Group;
  ASSERT_TRUE(ipv6Group.SetFromString("ff12::1234").IsOK());
  // Joining is refused both for an IPv6 group on an IPv4 socket and for an address that is not a
  // group.
  EXPECT_EQ(JoinMulticastGroup(ipv4, ipv6Group), BadArgument);
  EXPECT_EQ(JoinMulticastGroup(ipv4, IPV4_LOOPBACK_ADDRESS), BadArgument) << "not a group";

  const ConstSocketRef empty;
  char buffer[4];
  // An empty socket is refused by receive and by bind alike.
  EXPECT_EQ(ReceiveDatagram(empty, buffer, sizeof(buffer)).GetStatus(), BadArgument);
  EXPECT_EQ(BindUDPSocket(empty, 0), BadArgument);
}

// A sender asks for room for its listeners' queued datagrams: the system grants at least what
// was asked below its ceiling (Linux doubles it), and an empty socket is refused.
TEST_F(UDPSocketsTest, TheSendBufferGrowsAsAsked) {
  const ConstSocketRef socket = CreateDatagramSocket(SocketFamily::IPv6);
  ASSERT_TRUE(socket);
  uint32_t before = 0;
  ASSERT_TRUE(GetSendBufferSize(socket, before).IsOK());
  const uint32_t asked = 96 * 1024;  // below every system's ceiling
  ASSERT_TRUE(SetSendBufferSize(socket, asked).IsOK());
  uint32_t granted = 0;
  ASSERT_TRUE(GetSendBufferSize(socket, granted).IsOK());
  // Only a lower bound is checked, since the system may grant more than was asked.
  EXPECT_GE(granted, asked);
  // Asking for 8 KiB must give less than the 96 KiB asked before, so the setter shrinks the buffer
  // as well as growing it.
  ASSERT_TRUE(SetSendBufferSize(socket, 8 * 1024).IsOK());
  ASSERT_TRUE(GetSendBufferSize(socket, granted).IsOK());
  EXPECT_LT(granted, asked) << "it shrinks as asked too";
  EXPECT_EQ(SetSendBufferSize(ConstSocketRef(), asked), BadArgument);
  EXPECT_EQ(GetSendBufferSize(ConstSocketRef(), granted), BadArgument);
}

// A destination that cannot be reached comes back as a report naming it, where the system has
// them (Linux); without reading it, the socket's next receive fails once with its error, which
// is no failure of the socket. Elsewhere the reports are Unimplemented.
TEST_F(UDPSocketsTest, AnUnreachableDestinationIsReportedWithItsAddress) {
  uint16_t senderPort = 0;
  uint16_t closedPort = 0;
  ConstSocketRef sender = MakeBoundSocket(SocketFamily::IPv6, kMappedIPv4Loopback, &senderPort);
  ConstSocketRef closed = MakeBoundSocket(SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, &closedPort);
  ASSERT_TRUE(sender && closed);
  // Destroying the bound socket frees its port, so the sends below go to a port nobody holds.
  closed.Reset();  // nobody listens on that port now
  const IPAddressAndPort destination(IPV4_LOOPBACK_ADDRESS, closedPort);
  DatagramErrorReport report;
  // gotOne starts true so the Unimplemented branch proves that reading clears it.
  bool gotOne = true;
  const Status enabled = EnableDatagramErrorReports(sender);
  // Where reports are unavailable, reading one must also give Unimplemented, and the test ends
  // there.
  if (enabled == Unimplemented) {
    EXPECT_EQ(ReadDatagramErrorReport(sender, report, gotOne), Unimplemented);
    EXPECT_FALSE(gotOne);
    return;
  }
  ASSERT_TRUE(enabled.IsOK()) << enabled.GetText();
  // With nothing sent yet, reading is OK with gotOne false: an empty report queue is no error.
  ASSERT_TRUE(ReadDatagramErrorReport(sender, report, gotOne).IsOK());
  EXPECT_FALSE(gotOne) << "nothing to report yet";

  // Round 0 reads the report right after readiness. Round 1 first receives, which fails once with
  // a destination error, and the report must still be readable afterwards, so the receive does not
  // consume it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "read at once" : "a receive first");
    const std::string payload = "to nobody";
    ASSERT_EQ(SendDatagram(sender, payload.data(), static_cast<uint32_t>(payload.size()),
                           destination)
                  .GetByteCount(),
              static_cast<int32_t>(payload.size()));
    // A pending report makes the socket readable, which is what this wait relies on.
    ASSERT_TRUE(WaitUntilReady(sender, WaitFor::Read)) << "no report came";
    if (round == 1) {
      char buffer[16];
      const IoResult got = ReceiveDatagram(sender, buffer, sizeof(buffer));
      ASSERT_TRUE(got.IsError());
      EXPECT_TRUE(IsDestinationError(got.GetStatus())) << got.GetStatus().GetText();
    }
    ASSERT_TRUE(ReadDatagramErrorReport(sender, report, gotOne).IsOK());
    ASSERT_TRUE(gotOne);
    EXPECT_TRUE(IsDestinationError(report.error)) << report.error.GetText();
    EXPECT_EQ(report.destination, destination) << report.destination.ToString().Cstr();
    // After one report has been read the queue is empty again, so each send here yields exactly
    // one report.
    ASSERT_TRUE(ReadDatagramErrorReport(sender, report, gotOne).IsOK());
    EXPECT_FALSE(gotOne);
  }
  // IsDestinationError must not match an unrelated status such as this one.
  EXPECT_FALSE(IsDestinationError(Status("Datagram too long")));
  EXPECT_EQ(EnableDatagramErrorReports(ConstSocketRef()), BadArgument);
}

TEST_F(UDPSocketsTest, SharedBindLetsTwoSocketsUseOnePort) {
  uint16_t port = 0;
  ConstSocketRef first = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(first);
  // The first socket asks for sharing and lets the system pick the port.
  ASSERT_TRUE(BindUDPSocket(first, 0, &port, IPV4_LOOPBACK_ADDRESS, true).IsOK());

  ConstSocketRef exclusive = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(exclusive);
  // A socket that does not ask for sharing is refused the port, while one that does ask gets it
  // alongside the first.
  EXPECT_TRUE(BindUDPSocket(exclusive, port, nullptr, IPV4_LOOPBACK_ADDRESS, false).IsError());

  ConstSocketRef shared = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(shared);
  const Status status = BindUDPSocket(shared, port, nullptr, IPV4_LOOPBACK_ADDRESS, true);
  EXPECT_TRUE(status.IsOK()) << status.GetText();
}

// Another program's IPv4 socket holds a port on every address without sharing it: a dual-stack
// socket cannot have that port on every address, an IPv6-only one can.
TEST_F(UDPSocketsTest, IPv6OnlySocketBindsAPortThatAnIPv4SocketHolds) {
  if (!testing::IsInsidePrivateNetworkNamespace()) {
    GTEST_SKIP() << "binds every local address: only inside scripts/netns-run";
  }
  uint16_t port = 0;
  const ConstSocketRef ipv4Holder = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(ipv4Holder);
  // No address is given, so this socket holds the port on every address, as the comment above the
  // test relies on.
  ASSERT_TRUE(BindUDPSocket(ipv4Holder, 0, &port).IsOK());

  const ConstSocketRef dualStack = CreateDatagramSocket(SocketFamily::IPv6);
  ASSERT_TRUE(dualStack);
  // A dual-stack socket needs the IPv4 side of the port too, so its bind must fail.
  EXPECT_TRUE(BindUDPSocket(dualStack, port).IsError()) << "the IPv4 side of the port is taken";

  const ConstSocketRef ipv6Only = CreateDatagramSocket(SocketFamily::IPv6);
  ASSERT_TRUE(ipv6Only);
  // IPv6-only is set before the bind, which is where it takes effect.
  ASSERT_TRUE(SetSocketIPv6Only(ipv6Only, true).IsOK());
  const Status bound = BindUDPSocket(ipv6Only, port);
  EXPECT_TRUE(bound.IsOK()) << bound.GetText();
}

TEST_F(UDPSocketsTest, IPv6OnlyIsRefusedForSocketsThatAreNotIPv6) {
  // An IPv4 socket and an empty socket are both refused.
  EXPECT_EQ(SetSocketIPv6Only(CreateDatagramSocket(SocketFamily::IPv4), true), BadArgument);
  EXPECT_EQ(SetSocketIPv6Only(ConstSocketRef(), true), BadArgument);
}

// Joining a group sends membership reports on the network, so this runs only in the test
// suite's private network namespace (where a route sends 224.0.0.0/4 to the loopback interface).
TEST_F(UDPSocketsTest, MulticastGroupMembershipDeliversGroupDatagrams) {
  if (!testing::IsInsidePrivateNetworkNamespace()) {
    GTEST_SKIP() << "joins a multicast group: only inside scripts/netns-run";
  }
  IPAddress group;
  ASSERT_TRUE(group.SetFromString("239.255.19.14").IsOK());

  uint16_t port = 0;
  ConstSocketRef listener = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(listener);
  // The listener binds every address with sharing, so the group datagram can reach it. It is set
  // non-blocking by hand because MakeBoundSocket binds one address without sharing.
  ASSERT_TRUE(BindUDPSocket(listener, 0, &port, INVALID_IP_ADDRESS, true).IsOK());
  ASSERT_TRUE(SetSocketBlocking(listener, false).IsOK());
  const Status joined = JoinMulticastGroup(listener, group);
  ASSERT_TRUE(joined.IsOK()) << joined.GetText();

  uint16_t senderPort = 0;
  ConstSocketRef sender = MakeBoundSocket(SocketFamily::IPv4, IPV4_LOOPBACK_ADDRESS, &senderPort);
  ASSERT_TRUE(sender);
  const char ping[] = "ping";
  // The datagram is addressed to the group at the listener's port, not to the listener's own
  // address.
  ASSERT_EQ(SendDatagram(sender, ping, 4, IPAddressAndPort(group, port)).GetByteCount(), 4);

  ASSERT_TRUE(WaitUntilReady(listener, WaitFor::Read)) << "the group datagram never arrived";
  char buffer[16];
  IPAddressAndPort source;
  ASSERT_EQ(ReceiveDatagram(listener, buffer, sizeof(buffer), &source).GetByteCount(), 4);
  // Only the source port is compared; the source address is not checked.
  EXPECT_EQ(source.GetPort(), senderPort);

  // Leaving succeeds once. A second leave must be an error, so membership is not left silently
  // twice.
  EXPECT_TRUE(LeaveMulticastGroup(listener, group).IsOK());
  EXPECT_TRUE(LeaveMulticastGroup(listener, group).IsError()) << "left a group twice";
}

}  // namespace
}  // namespace kit
