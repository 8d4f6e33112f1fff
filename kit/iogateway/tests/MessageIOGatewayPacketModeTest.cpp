/*
 * Checks a MessageIOGateway that runs over a datagram data I/O, first on an in-memory channel and
 * then on real loopback UDP sockets. On input, each datagram is read as one whole frame, and the
 * gateway stamps the datagram's source into the received Message's FIELD_PACKET_REMOTE_LOCATION.
 * On output, that field chooses each datagram's destination and is left out of the bytes sent. The
 * fixture's gateway reads datagrams queued on a MemoryPacketDataIO and writes to the channel's
 * `written` list. The tests parse those written bytes back with a separate stream-mode gateway.
 * The UDP suite runs once for IPv4 and once for IPv6, with two endpoints bound to ports the system
 * picks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/dataio/UDPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/zlib/ZLibCodec.h"
#include "testing/dataio/MemoryPacketDataIO.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using gateway_testing::Bytes;
using gateway_testing::DoBracketedInput;
using gateway_testing::FramesOf;
using gateway_testing::Header;
using gateway_testing::JournalReceiver;
using gateway_testing::kSafetyBoundMicros;
using gateway_testing::MakeMessage;
using gateway_testing::WordAt;
using orvane::testing::LogCapture;
using orvane::testing::MemoryPacketDataIO;
using orvane::testing::MemoryPacketDataIORef;

// Two sources on the same host but different ports, so each received Message can be matched to the
// datagram it came from.
const IPAddressAndPort kPeerA(IPV4_LOOPBACK_ADDRESS, 4001);
const IPAddressAndPort kPeerB(IPV4_LOOPBACK_ADDRESS, 4002);

// The message's "_rl" as an address (invalid when missing or unreadable).
IPAddressAndPort RemoteLocationOf(const Message& msg) {
  return msg.GetFlat<IPAddressAndPort>(FIELD_PACKET_REMOTE_LOCATION);
}

// Every test starts with a fresh gateway on an empty in-memory packet channel and a receiver that
// records both the Messages and the order of the gateway's callbacks.
class MessageIOGatewayPacketModeTest : public ::testing::Test {
 protected:
  MessageIOGatewayPacketModeTest() : gateway_(new MessageIOGateway), io_(new MemoryPacketDataIO) {
    gateway_->SetDataIO(io_);
  }

  // The Message a fresh stream-mode gateway reads from one written datagram.
  static MessageRef ParseDatagram(const Bytes& datagram) {
    // The size limit is raised to the largest 32-bit value so that the parser's size check never
    // refuses a datagram; only the bytes themselves decide what comes back.
    MessageIOGatewayRef parser(new MessageIOGateway);
    parser->SetMaxIncomingMessageSize(0xFFFFFFFF);
    return parser->UnflattenHeaderAndMessage(
        GetPooledByteBuffer(static_cast<uint32_t>(datagram.size()), datagram.data()));
  }

  CompleteSetupSystem setup_;
  MessageIOGatewayRef gateway_;
  MemoryPacketDataIORef io_;
  JournalReceiver receiver_;
};

TEST_F(MessageIOGatewayPacketModeTest, EachDatagramIsOneFrameAndCarriesItsSource) {
  const MessageRef first = MakeMessage(1);
  const MessageRef second = MakeMessage(2, 900);
  // The two datagrams sit queued with different sources, and one DoBracketedInput call below reads
  // both.
  io_->AppendDatagram(FramesOf({first}, MESSAGE_ENCODING_DEFAULT), kPeerA);
  io_->AppendDatagram(FramesOf({second}, MESSAGE_ENCODING_DEFAULT), kPeerB);

  const IoResult result = DoBracketedInput(*gateway_, receiver_);
  EXPECT_GT(result.GetByteCount(), 0);
  ASSERT_EQ(receiver_.messages.size(), 2u);
  EXPECT_EQ(RemoteLocationOf(*receiver_.messages[0]), kPeerA);
  EXPECT_EQ(RemoteLocationOf(*receiver_.messages[1]), kPeerB);
  // The stamped field has the address-and-port type, not a string form of it.
  EXPECT_TRUE(receiver_.messages[0]->HasName(FIELD_PACKET_REMOTE_LOCATION, TYPE_IP_ADDRESS_AND_PORT));
  (void)receiver_.messages[1]->RemoveName(FIELD_PACKET_REMOTE_LOCATION);
  // Once the stamped field is removed, the second Message equals the one that was sent.
  EXPECT_EQ(*receiver_.messages[1], *second);
  // Each Message is followed by its own after-callback, and one begin/end pair brackets the whole
  // call.
  EXPECT_EQ(receiver_.JoinedJournal(), "begin, msg 1, after 1, msg 2, after 2, end");
}

// A Message may arrive already carrying the field, here as a string. A valid source overwrites it,
// and an invalid source leaves the Message without the field.
TEST_F(MessageIOGatewayPacketModeTest, APeersOwnRemoteLocationFieldIsReplacedOrRemoved) {
  MessageRef forged = MakeMessage(1);
  ASSERT_TRUE(forged->AddString(FIELD_PACKET_REMOTE_LOCATION, "1.2.3.4:5").IsOK());
  io_->AppendDatagram(FramesOf({forged}, MESSAGE_ENCODING_DEFAULT), kPeerA);
  // A default-constructed address is invalid; it stands for a datagram whose source is unknown.
  io_->AppendDatagram(FramesOf({forged}, MESSAGE_ENCODING_DEFAULT), IPAddressAndPort());
  EXPECT_GT(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 0);
  ASSERT_EQ(receiver_.messages.size(), 2u);
  EXPECT_EQ(RemoteLocationOf(*receiver_.messages[0]), kPeerA);
  EXPECT_FALSE(receiver_.messages[1]->HasName(FIELD_PACKET_REMOTE_LOCATION))
      << "without a valid source no address is claimed";
}

TEST_F(MessageIOGatewayPacketModeTest, BadDatagramsAreDroppedAndReadingGoesOn) {
  LogCapture log;
  // The header declares a 50-byte body, but the datagram is 100 bytes long. Taking away the 8-byte
  // header leaves 92, which is the "expected 92" in the log line checked below.
  Bytes sizeMismatch = Header(50, MESSAGE_ENCODING_DEFAULT);
  sizeMismatch.resize(100, 0);
  // The lengths agree (8 + 20 = 28), but the filler bytes do not form a Message.
  Bytes notAMessage = Header(20, MESSAGE_ENCODING_DEFAULT);
  notAMessage.resize(28, 0x33);
  // The same shape marked as zlib, so the body fails to inflate rather than to parse.
  Bytes badZlib = Header(20, MESSAGE_ENCODING_ZLIB_3);
  badZlib.resize(28, 0x33);
  Bytes unknownEncoding = FramesOf({MakeMessage(1)}, MESSAGE_ENCODING_DEFAULT);
  unknownEncoding[7] = 'X';  // outside 'Enc0'..'Enc9': read as a plain body, as it is
  // Three bytes cannot even hold a header.
  const Bytes tooShort = {1, 2, 3};
  const Bytes tooLong(2000, 0);

  // All the bad datagrams come before the two good ones, so the two deliveries show that reading
  // went on past each drop.
  for (const Bytes& bad : {sizeMismatch, notAMessage, badZlib, tooShort, tooLong}) {
    io_->AppendDatagram(bad, kPeerA);
  }
  io_->AppendDatagram(unknownEncoding, kPeerA);
  io_->AppendDatagram(FramesOf({MakeMessage(7)}, MESSAGE_ENCODING_ZLIB_2), kPeerB);

  EXPECT_GT(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 0);
  // In this mode a bad datagram is only dropped; it does not hose the gateway.
  EXPECT_FALSE(gateway_->IsHosed());
  ASSERT_EQ(receiver_.messages.size(), 2u);
  EXPECT_EQ(receiver_.messages[0]->what, 1u);
  EXPECT_EQ(receiver_.messages[1]->what, 7u);
  EXPECT_EQ(RemoteLocationOf(*receiver_.messages[1]), kPeerB);
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "Unexpected lhb size 50, expected 92\n")) << log.Dump();
}

TEST_F(MessageIOGatewayPacketModeTest, DatagramLengthsCountAgainstTheBudget) {
  const Bytes frame = FramesOf({MakeMessage(1)}, MESSAGE_ENCODING_DEFAULT);
  for (int i = 0; i < 3; ++i) io_->AppendDatagram(frame, kPeerA);
  // The budget is one frame plus one byte. After the first datagram, 1 byte of budget is left, and
  // since it is still positive a second whole datagram is read (2 × frame bytes in all). The
  // budget is then used up, so the third datagram stays queued.
  const IoResult result = DoBracketedInput(*gateway_, receiver_, static_cast<uint32_t>(frame.size() + 1));
  EXPECT_EQ(result.GetByteCount(), static_cast<int32_t>(2 * frame.size()))
      << "a datagram is read whole, and the budget stops the next one";
  EXPECT_EQ(io_->GetNumDatagramsWaiting(), 1u);
}

TEST_F(MessageIOGatewayPacketModeTest, RemoteLocationFieldChoosesTheDestinationAndIsNotSent) {
  const MessageRef addressed = MakeMessage(1);
  // Added as an address-and-port value, which is the type the gateway reads as a destination.
  ASSERT_TRUE(addressed->AddFlat(FIELD_PACKET_REMOTE_LOCATION, kPeerB).IsOK());
  ASSERT_TRUE(addressed->AddInt32("after", 5).IsOK());
  const MessageRef unaddressed = MakeMessage(2);
  MessageRef wrongType = MakeMessage(3);
  // The same field stored as a string is not read as an address.
  ASSERT_TRUE(wrongType->AddString(FIELD_PACKET_REMOTE_LOCATION, "127.0.0.1:4002").IsOK());
  for (const MessageRef& msg : {addressed, unaddressed, wrongType}) {
    ASSERT_TRUE(gateway_->AddOutgoingMessage(msg).IsOK());
  }
  // One DoOutput call writes each queued Message as a datagram of its own.
  EXPECT_GT(gateway_->DoOutput().GetByteCount(), 0);

  ASSERT_EQ(io_->written.size(), 3u);
  EXPECT_EQ(io_->written[0].address, kPeerB);
  const MessageRef sent = ParseDatagram(io_->written[0].bytes);
  ASSERT_TRUE(sent) << sent.GetStatus().GetText();
  EXPECT_FALSE(sent->HasName(FIELD_PACKET_REMOTE_LOCATION)) << "the address field was sent";
  // The field is taken out only for the encoding, and the caller's Message has it again after the
  // write.
  EXPECT_EQ(RemoteLocationOf(*addressed), kPeerB) << "the field is back in the Message afterwards";

  // An invalid address in the written record means the channel's default destination.
  EXPECT_FALSE(io_->written[1].address.IsValid()) << "no field: the default destination";
  EXPECT_FALSE(io_->written[2].address.IsValid()) << "an unreadable field: the default destination";
  const MessageRef sentAsIs = ParseDatagram(io_->written[2].bytes);
  ASSERT_TRUE(sentAsIs);
  EXPECT_EQ(*sentAsIs, *wrongType) << "and the Message goes as it is";
}

TEST_F(MessageIOGatewayPacketModeTest, ADatagramThatWouldBlockIsKeptForTheNextCall) {
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(1)).IsOK());
  // While writes are refused, DoOutput reports 0 bytes and keeps the datagram instead of dropping
  // it.
  io_->blockWrites = true;
  EXPECT_EQ(gateway_->DoOutput().GetByteCount(), 0);
  EXPECT_TRUE(gateway_->HasBytesToOutput());
  io_->blockWrites = false;
  EXPECT_GT(gateway_->DoOutput().GetByteCount(), 0);
  EXPECT_EQ(io_->written.size(), 1u);
  EXPECT_FALSE(gateway_->HasBytesToOutput());
}

TEST_F(MessageIOGatewayPacketModeTest, CompressedDatagramsDecodeEvenWhenOthersAreLost) {
  // Every outgoing datagram is compressed at level 6.
  gateway_->SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_6);
  std::vector<MessageRef> msgs;
  for (uint32_t what = 1; what <= 4; ++what) {
    msgs.push_back(MakeMessage(what, 600));
    ASSERT_TRUE(gateway_->AddOutgoingMessage(msgs.back()).IsOK());
  }
  EXPECT_GT(gateway_->DoOutput().GetByteCount(), 0);
  ASSERT_EQ(io_->written.size(), 4u);

  MessageIOGatewayRef receiver(new MessageIOGateway);
  MemoryPacketDataIORef incoming(new MemoryPacketDataIO);
  receiver->SetDataIO(incoming);
  // Only datagrams 4 and 2 reach the receiver, in that order. That both decode shows that neither
  // depends on a datagram that came before it.
  for (const size_t kept : {3u, 1u}) {  // the others are lost, and these come in reverse order
    // The encoding word sits at offset 4, and the codec's independent-block marker sits at offset
    // 8, right after the 8-byte header.
    EXPECT_EQ(WordAt(io_->written[kept].bytes, 4), MESSAGE_ENCODING_ZLIB_6);
    EXPECT_EQ(WordAt(io_->written[kept].bytes, 8), ZLibCodec::kIndependentBlockMagic);
    incoming->AppendDatagram(io_->written[kept].bytes, kPeerA);
  }
  JournalReceiver journal;
  EXPECT_GT(DoBracketedInput(*receiver, journal).GetByteCount(), 0);
  ASSERT_EQ(journal.messages.size(), 2u);
  // Messages are delivered in the order their datagrams arrived, not the order they were sent.
  EXPECT_EQ(journal.messages[0]->what, 4u);
  EXPECT_EQ(journal.messages[1]->what, 2u);
}

TEST_F(MessageIOGatewayPacketModeTest, DatagramsBiggerThanTheScratchBufferUseTheirOwn) {
  // The gateway takes its maximum packet size from the data I/O, so this 60000-byte channel lets a
  // 20000-byte Message through as one datagram.
  MemoryPacketDataIORef big(new MemoryPacketDataIO(60000));
  gateway_->SetDataIO(big);
  EXPECT_EQ(gateway_->GetMaximumPacketSize(), 60000u);
  const MessageRef msg = MakeMessage(1, 20000);
  big->AppendDatagram(FramesOf({msg}, MESSAGE_ENCODING_DEFAULT), kPeerA);
  // More than 20000 bytes were read from the single datagram.
  EXPECT_GT(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 20000);
  ASSERT_EQ(receiver_.messages.size(), 1u);
  (void)receiver_.messages[0]->RemoveName(FIELD_PACKET_REMOTE_LOCATION);
  EXPECT_EQ(*receiver_.messages[0], *msg);
}

TEST_F(MessageIOGatewayPacketModeTest, AFrameTooBigForADatagramHosesTheGateway) {
  // A 5000-byte Message is too big for the fixture channel's datagrams. That is an output error
  // that hoses the gateway, not a silent drop.
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(1, 5000)).IsOK());
  const IoResult result = gateway_->DoOutput();
  EXPECT_TRUE(result.IsError());
  EXPECT_TRUE(gateway_->IsHosed());
}

// ---- over loopback UDP ----

class MessageIOGatewayUdpTest : public ::testing::TestWithParam<const IPAddress*> {
 protected:
  // One UDP socket, the address it is bound to, and a gateway that reads and writes through that
  // socket.
  struct Endpoint {
    ConstSocketRef socket;
    IPAddressAndPort address;
    MessageIOGatewayRef gateway;
  };

  // Binding to port 0 lets the system choose a free port; BindUDPSocket writes that port back so
  // the endpoint knows its own address.
  Endpoint MakeEndpoint() {
    Endpoint endpoint;
    const IPAddress& loopback = *GetParam();
    // The socket family must match the loopback address the suite is running with.
    endpoint.socket = CreateDatagramSocket(loopback.IsIPv4() ? SocketFamily::IPv4 : SocketFamily::IPv6);
    EXPECT_TRUE(endpoint.socket) << endpoint.socket.GetStatus().GetText();
    uint16_t port = 0;
    EXPECT_TRUE(BindUDPSocket(endpoint.socket, 0, &port, loopback).IsOK());
    endpoint.address = IPAddressAndPort(loopback, port);
    endpoint.gateway.SetRef(new MessageIOGateway);
    endpoint.gateway->SetDataIO(DataIORef(new UDPSocketDataIO(endpoint.socket, false)));
    return endpoint;
  }

  // Reads on the endpoint until `count` Messages have come (or the safety bound passes).
  static void ReceiveUntil(Endpoint& endpoint, JournalReceiver& receiver, size_t count) {
    // The deadline bounds the wait if a datagram never arrives; the loop then ends with fewer
    // Messages, and the caller's size check fails.
    const uint64_t deadline = GetMonotonicMicros() + kSafetyBoundMicros;
    SocketWaitSet waitSet;
    while (receiver.messages.size() < count && GetMonotonicMicros() < deadline) {
      ASSERT_TRUE(waitSet.WatchForRead(endpoint.socket).IsOK());
      ASSERT_TRUE(waitSet.WaitForEvents(deadline).IsOK());
      // WaitForEvents can return at the deadline with nothing readable; the loop condition then
      // ends the wait.
      if (!waitSet.IsReadable(endpoint.socket)) continue;
      const IoResult result = DoBracketedInput(*endpoint.gateway, receiver);
      ASSERT_TRUE(result.IsOK()) << result.GetStatus().GetText();
    }
  }

  CompleteSetupSystem setup_;
};

TEST_P(MessageIOGatewayUdpTest, BadDatagramIsDroppedAndTheNextArrivesWithItsSource) {
  Endpoint sender = MakeEndpoint();
  Endpoint receiverEnd = MakeEndpoint();
  LogCapture log;

  Bytes bad = Header(50, MESSAGE_ENCODING_DEFAULT);
  bad.resize(100, 0);
  // Raw bytes are sent straight from the sender's socket, bypassing its gateway, so that a
  // malformed datagram reaches the receiver.
  ASSERT_EQ(SendDatagram(sender.socket, bad.data(), static_cast<uint32_t>(bad.size()), receiverEnd.address)
                .GetByteCount(),
            100);
  const Bytes oversized(3000, 0x5A);  // longer than the receiving channel takes
  ASSERT_EQ(SendDatagram(sender.socket, oversized.data(), static_cast<uint32_t>(oversized.size()),
                         receiverEnd.address).GetByteCount(),
            3000);
  MessageRef good = MakeMessage(9, 300);
  // The field is the only thing that tells the sender's gateway where the datagram goes.
  ASSERT_TRUE(good->AddFlat(FIELD_PACKET_REMOTE_LOCATION, receiverEnd.address).IsOK());
  ASSERT_TRUE(sender.gateway->AddOutgoingMessage(good).IsOK());
  ASSERT_GT(sender.gateway->DoOutput().GetByteCount(), 0);

  JournalReceiver journal;
  ReceiveUntil(receiverEnd, journal, 1);
  ASSERT_EQ(journal.messages.size(), 1u) << log.Dump();
  EXPECT_EQ(journal.messages[0]->what, 9u);
  // The receiver stamps the sender's bound address, as the socket reported it.
  EXPECT_EQ(RemoteLocationOf(*journal.messages[0]), sender.address);
  EXPECT_FALSE(receiverEnd.gateway->IsHosed());
  // The same log line as in the in-memory test, now reached through a real socket.
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "Unexpected lhb size 50, expected 92\n")) << log.Dump();
}

TEST_P(MessageIOGatewayUdpTest, CompressedMessagesTravelBothWays) {
  Endpoint a = MakeEndpoint();
  Endpoint b = MakeEndpoint();
  // The two directions use different compression levels, so each side must inflate frames the
  // other made.
  a.gateway->SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_9);
  b.gateway->SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_1);
  JournalReceiver atA;
  JournalReceiver atB;
  for (uint32_t what = 1; what <= 5; ++what) {
    MessageRef toB = MakeMessage(what, 800);
    ASSERT_TRUE(toB->AddFlat(FIELD_PACKET_REMOTE_LOCATION, b.address).IsOK());
    ASSERT_TRUE(a.gateway->AddOutgoingMessage(toB).IsOK());
  }
  ASSERT_GT(a.gateway->DoOutput().GetByteCount(), 0);
  ReceiveUntil(b, atB, 5);
  ASSERT_EQ(atB.messages.size(), 5u);

  // Answer each to where it came from.
  for (const MessageRef& msg : atB.messages) ASSERT_TRUE(b.gateway->AddOutgoingMessage(msg).IsOK());
  // Each Message that arrived at b still carries the field stamped with a's address, so b's
  // gateway sends every one of them back to a without further addressing.
  ASSERT_GT(b.gateway->DoOutput().GetByteCount(), 0);
  ReceiveUntil(a, atA, 5);
  ASSERT_EQ(atA.messages.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(atA.messages[i]->what, i + 1);
    // On the way back, each Message is stamped with b's address in turn.
    EXPECT_EQ(RemoteLocationOf(*atA.messages[i]), b.address);
  }
}

// The test names get an IPv4 or IPv6 suffix, taken from the family of the loopback address passed
// in.
INSTANTIATE_TEST_SUITE_P(Loopback, MessageIOGatewayUdpTest,
                         ::testing::Values(&IPV4_LOOPBACK_ADDRESS, &IPV6_LOOPBACK_ADDRESS),
                         [](const ::testing::TestParamInfo<const IPAddress*>& param) {
                           return param.param->IsIPv4() ? std::string("IPv4") : std::string("IPv6");
                         });

}  // namespace
}  // namespace kit
