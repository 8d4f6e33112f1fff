#include "audionet/private/AudioNetUDPSenderGateway.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audionet/private/tests/SenderTestSupport.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Hash.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/UDPSockets.h"
#include "testing/dataio/MemoryPacketDataIO.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::MemoryPacketDataIO;
using orvane::testing::MemoryPacketDataIORef;
using sendertest::Header;
using sendertest::MakeChunk;
using sendertest::MakeUpload;
using sendertest::PatternByte;
using sendertest::ReadHeader;
using sendertest::ResendRequest;
using sendertest::StereoFloatStream;

const kit::IPAddressAndPort kListenerA(kit::IPV4_LOOPBACK_ADDRESS, 40001);
const kit::IPAddressAndPort kListenerB(kit::IPV6_LOOPBACK_ADDRESS, 40002);
const kit::IPAddressAndPort kStranger(kit::IPAddress::FromIPv4(0x0A000001), 40003);  // 10.0.0.1

// A gateway on an in-memory datagram channel that takes resend requests from listeners A and B.
class AudioNetUDPSenderGatewayTest : public ::testing::Test {
 protected:
  void SetUpGateway(const AudioNetStreamFormat& format, const char* streamName = "stream") {
    gateway_.SetRef(new AudioNetUDPSenderGateway(format, streamName));
    io_.SetRef(new MemoryPacketDataIO());
    gateway_->SetDataIO(kit::DataIORef(io_));
    kit::Queue<kit::IPAddress> requesters;
    ASSERT_TRUE(requesters.AddTail(kListenerA.GetIPAddress()).IsOK());
    ASSERT_TRUE(requesters.AddTail(kListenerB.GetIPAddress()).IsOK());
    gateway_->SetResendRequesters(requesters);
  }
  void SetUp() override { SetUpGateway(StereoFloatStream()); }

  void Queue(const kit::MessageRef& msg) { ASSERT_TRUE(gateway_->AddOutgoingMessage(msg).IsOK()); }
  // Sends everything there is to send.
  void Flush() {
    const kit::IoResult result = gateway_->DoOutputImplementation();
    ASSERT_FALSE(result.IsError()) << result.GetStatus().GetText();
    EXPECT_FALSE(gateway_->HasBytesToOutput());
  }
  void Receive(const std::vector<uint8_t>& bytes, const kit::IPAddressAndPort& source) {
    io_->AppendDatagram(bytes, source);
    const kit::IoResult result = gateway_->DoInputImplementation(receiver_);
    ASSERT_FALSE(result.IsError()) << result.GetStatus().GetText();
  }
  // Puts n datagrams of one frame each (indexes 0 .. n-1) through the gateway.
  void SendSingleFrameDatagrams(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      // Each starts a datagram of its own: the next index is never contiguous.
      Queue(MakeUpload("stream", i * 1000, {MakeChunk(StereoFloatStream(), 1, i * 1000)}));
    }
    Flush();
  }

  // Time stands still unless a test moves it: every datagram is of the current second.
  orvane::testing::ScopedFakeClock clock_;
  kit::CompleteSetupSystem setup_;
  AudioNetUDPSenderGatewayRef gateway_;
  MemoryPacketDataIORef io_;
  AudioNetUDPSenderGateway receiver_{StereoFloatStream(), "unused"};
};

// Checks that the datagram's frames are the stream's frames from its first index on.
void ExpectFramesOfStream(const std::vector<uint8_t>& datagram, uint32_t bytesPerFrame) {
  const Header header = ReadHeader(datagram);
  ASSERT_EQ(datagram.size(), 16u + header.frameCount * bytesPerFrame);
  for (uint32_t f = 0; f < header.frameCount; ++f) {
    for (uint32_t b = 0; b < bytesPerFrame; ++b) {
      ASSERT_EQ(datagram[16 + f * bytesPerFrame + b],
                PatternByte(header.firstIndex + f, b, bytesPerFrame))
          << "frame " << f << " byte " << b;
    }
  }
}

TEST(AudioNetUDPSenderGatewayIdTest, StreamIdFoldsTheMurmurHashOfTheName) {
  for (const char* name : {"", "stream", "Studio A Mix@48000"}) {
    const kit::String text(name);
    const uint32_t h = kit::HashBytes32(text.Cstr(), text.Length());
    EXPECT_EQ(AudioNetUDPSenderGateway::GetDatagramStreamId(text),
              static_cast<uint16_t>(((h >> 16) ^ h) & 0xFFFF))
        << name;
  }
}

TEST_F(AudioNetUDPSenderGatewayTest,
       TwoUploadsOf480FramesPackInto171FrameDatagramsAcrossTheBoundary) {
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 480, 0)}));
  Queue(MakeUpload("stream", 480, {MakeChunk(StereoFloatStream(), 480, 480)}));
  Flush();

  const std::vector<uint64_t> firstIndexes = {0, 171, 342, 513, 684, 855};
  const std::vector<uint16_t> frameCounts = {171, 171, 171, 171, 171, 105};
  ASSERT_EQ(io_->written.size(), firstIndexes.size());
  for (size_t i = 0; i < io_->written.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const std::vector<uint8_t>& datagram = io_->written[i].bytes;
    EXPECT_FALSE(io_->written[i].address.IsValid());  // to every destination
    EXPECT_LE(datagram.size(), 1388u);
    const Header header = ReadHeader(datagram);
    EXPECT_EQ(header.streamId, AudioNetUDPSenderGateway::GetDatagramStreamId("stream"));
    EXPECT_EQ(header.firstIndex, firstIndexes[i]);
    EXPECT_EQ(header.frameCount, frameCounts[i]);
    EXPECT_EQ(header.bytesPerFrame, 8);
    EXPECT_EQ(header.channels, 2);
    ExpectFramesOfStream(datagram, 8);
  }
  EXPECT_EQ(io_->written[0].bytes.size(), 16u + 1368u);  // 171 frames: 1384 bytes
  EXPECT_EQ(gateway_->GetNumCachedPackets(), 6u);
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 0u);
}

TEST_F(AudioNetUDPSenderGatewayTest, AGapInTheFirstFrameIndexEndsTheDatagram) {
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 100, 0)}));
  Queue(MakeUpload("stream", 5000, {MakeChunk(StereoFloatStream(), 50, 5000)}));
  Flush();
  ASSERT_EQ(io_->written.size(), 2u);
  EXPECT_EQ(ReadHeader(io_->written[0].bytes).firstIndex, 0u);
  EXPECT_EQ(ReadHeader(io_->written[0].bytes).frameCount, 100);
  EXPECT_EQ(ReadHeader(io_->written[1].bytes).firstIndex, 5000u);
  EXPECT_EQ(ReadHeader(io_->written[1].bytes).frameCount, 50);
  ExpectFramesOfStream(io_->written[1].bytes, 8);
}

TEST_F(AudioNetUDPSenderGatewayTest, ChunksOfOneUploadFollowEachOtherInOneDatagram) {
  Queue(MakeUpload("stream", 10, {MakeChunk(StereoFloatStream(), 30, 10, 4),
                                  MakeChunk(StereoFloatStream(), 40, 40, 5)}));
  Flush();
  ASSERT_EQ(io_->written.size(), 1u);
  const Header header = ReadHeader(io_->written[0].bytes);
  EXPECT_EQ(header.firstIndex, 10u);
  EXPECT_EQ(header.frameCount, 70);
  EXPECT_EQ(header.transportAndBurst, 0x14);  // the first chunk's burst counter
  ExpectFramesOfStream(io_->written[0].bytes, 8);
}

TEST_F(AudioNetUDPSenderGatewayTest, HeaderByte7HoldsTransportTypeAndLowBurstBits) {
  struct Case {
    uint8_t transport;
    uint8_t burst;
    uint8_t expected;
  };
  const Case cases[] = {{TRANSPORT_TYPE_UNICAST_UDP, 0x13, 0x13},
                        {TRANSPORT_TYPE_UNICAST_UDP, 0x2F, 0x1F},
                        {TRANSPORT_TYPE_MULTICAST_UDP, 0x00, 0x20},
                        {TRANSPORT_TYPE_MULTICAST_UDP, 0xFF, 0x2F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transport " << int(c.transport) << " burst " << int(c.burst));
    SetUpGateway(StereoFloatStream(c.transport));
    Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 4, 0, c.burst)}));
    Flush();
    ASSERT_EQ(io_->written.size(), 1u);
    EXPECT_EQ(io_->written[0].bytes[7], c.expected);
  }
}

TEST_F(AudioNetUDPSenderGatewayTest, UnstructuredChunksGoAsWholeRecords) {
  const AudioNetStreamFormat raw(TRANSPORT_TYPE_UNICAST_UDP, 48000, 2, kit::TYPE_RAW_DATA);
  SetUpGateway(raw);
  auto makeRaw = [&](uint32_t numBytes, uint32_t frames, uint8_t fill) {
    AudioChunkRef chunk = GetAudioChunkFromPool(raw, frames, numBytes);
    for (uint32_t i = 0; i < numBytes; ++i) chunk->GetData()->GetBuffer()[i] = fill;
    return chunk;
  };
  LogCapture log;
  log.SilenceConsole();
  // 600 + 600 bytes fit one datagram (16 + 2 x 604); the third starts the next; the fourth can
  // never fit and is dropped, the fifth takes its place in the numbering.
  Queue(MakeUpload("stream", 100, {makeRaw(600, 10, 1), makeRaw(600, 20, 2), makeRaw(600, 30, 3),
                                   makeRaw(1369, 40, 4), makeRaw(5, 50, 5)}));
  Flush();
  ASSERT_EQ(io_->written.size(), 2u);
  const std::vector<uint8_t>& first = io_->written[0].bytes;
  EXPECT_EQ(first.size(), 16u + 2 * 604u);
  EXPECT_EQ(ReadHeader(first).firstIndex, 100u);
  EXPECT_EQ(ReadHeader(first).frameCount, 30);
  EXPECT_EQ(ReadHeader(first).bytesPerFrame, 0);
  EXPECT_EQ(kit::LoadLittleEndian(first.data() + 16, 2), 600u);
  EXPECT_EQ(kit::LoadLittleEndian(first.data() + 18, 2), 10u);
  EXPECT_EQ(first[20], 1);
  EXPECT_EQ(first[16 + 604 + 4], 2);
  const std::vector<uint8_t>& second = io_->written[1].bytes;
  EXPECT_EQ(ReadHeader(second).firstIndex, 130u);
  EXPECT_EQ(ReadHeader(second).frameCount, 80);
  EXPECT_EQ(second.size(), 16u + 604u + 9u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error,
                           "Unstructured data chunk is too large to fit into an AudioNet UDP "
                           "packet, dropping it!  (1369+20 > 1388)"));
}

// Mend: a frame that can never fit into a datagram is dropped with an error line instead of
// leaving the sender stuck on a queue it cannot empty.
TEST_F(AudioNetUDPSenderGatewayTest, AFrameLargerThanADatagramIsDroppedAndTheQueueDrains) {
  const AudioNetStreamFormat huge(TRANSPORT_TYPE_UNICAST_UDP, 48000, 255, kit::TYPE_INT64);  // 2040
  SetUpGateway(huge);
  LogCapture log;
  log.SilenceConsole();
  Queue(MakeUpload("stream", 0, {MakeChunk(huge, 2, 0), MakeChunk(huge, 1, 2)}));
  Queue(MakeUpload("stream", 3, {MakeChunk(huge, 1, 3)}));
  Flush();
  EXPECT_TRUE(io_->written.empty());
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 0u);
  EXPECT_EQ(log.Count(kit::LogLevel::Error, "Audio frame is too large"), 3u);
}

TEST_F(AudioNetUDPSenderGatewayTest, ChunksWithoutFramesOrWithShortDataNeverStallOrOverread) {
  AudioChunkRef empty = GetAudioChunkFromPool(StereoFloatStream(), 0);
  AudioChunkRef shortData = GetAudioChunkFromPool(StereoFloatStream(), 10, int64_t{20});  // 2.5 frames
  for (uint32_t i = 0; i < 20; ++i) shortData->GetData()->GetBuffer()[i] = 0xAB;
  Queue(MakeUpload("stream", 0, {empty, shortData, empty}));
  Flush();
  ASSERT_EQ(io_->written.size(), 1u);
  const std::vector<uint8_t>& datagram = io_->written[0].bytes;
  EXPECT_EQ(ReadHeader(datagram).frameCount, 10);
  ASSERT_EQ(datagram.size(), 16u + 80u);
  EXPECT_EQ(datagram[16 + 19], 0xAB);
  EXPECT_EQ(datagram[16 + 20], 0);  // the missing bytes are zeros
}

TEST_F(AudioNetUDPSenderGatewayTest, AnIncompatibleChunkIsSentAsTheStreamsFramesAndLoggedOnce) {
  LogCapture log;
  const AudioNetFormat other(44100, 2, kit::TYPE_INT32);  // 8 bytes per frame as well
  Queue(MakeUpload("stream", 0, {MakeChunk(other, 300, 0)}));
  Flush();
  ASSERT_EQ(io_->written.size(), 2u);  // 171 + 129 frames
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, "isn't compatible with published AudioNetStreamFormat"),
            1u);
}

TEST_F(AudioNetUDPSenderGatewayTest, AResendRequestGetsTheCachedDatagramByteForByte) {
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 480, 0)}));
  Flush();
  ASSERT_EQ(io_->written.size(), 3u);
  const std::vector<uint8_t> original = io_->written[1].bytes;
  io_->written.clear();

  Receive(ResendRequest(171), kListenerA);
  EXPECT_TRUE(gateway_->HasBytesToOutput());
  Flush();
  ASSERT_EQ(io_->written.size(), 1u);
  EXPECT_EQ(io_->written[0].bytes, original);
  EXPECT_EQ(io_->written[0].address, kListenerA);
  EXPECT_EQ(gateway_->GetNumCachedPackets(), 3u);  // a resend is not cached again
}

TEST_F(AudioNetUDPSenderGatewayTest, TheCacheKeepsTheNewest100AndAnEvictedDatagramIsNotResent) {
  SendSingleFrameDatagrams(101);
  EXPECT_EQ(gateway_->GetNumCachedPackets(), 100u);
  EXPECT_FALSE(gateway_->GetCachedPacket(0));
  EXPECT_TRUE(gateway_->GetCachedPacket(1000));
  io_->written.clear();

  LogCapture log;
  Receive(ResendRequest(0), kListenerA);
  EXPECT_FALSE(gateway_->HasBytesToOutput());
  EXPECT_TRUE(log.Contains(kit::LogLevel::Debug,
                           "Received a request to resend packet at frame #0 to "));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Debug, "but we don't have that packet!"));
  Flush();
  EXPECT_TRUE(io_->written.empty());
}

TEST_F(AudioNetUDPSenderGatewayTest, TwoRequestsFromOneSourceGiveOneAnswerTheNewer) {
  SendSingleFrameDatagrams(3);
  io_->written.clear();
  Receive(ResendRequest(0), kListenerA);
  Receive(ResendRequest(2000), kListenerA);
  EXPECT_EQ(gateway_->GetNumPendingResends(), 1u);
  Flush();
  ASSERT_EQ(io_->written.size(), 1u);
  EXPECT_EQ(ReadHeader(io_->written[0].bytes).firstIndex, 2000u);
}

TEST_F(AudioNetUDPSenderGatewayTest, RequestsOfTwoListenersAreServedInArrivalOrderEachToItsSource) {
  SendSingleFrameDatagrams(3);
  io_->written.clear();
  Receive(ResendRequest(1000), kListenerB);
  Receive(ResendRequest(0), kListenerA);
  Receive(ResendRequest(2000), kListenerB);  // replaces B's request, which keeps its place
  Flush();
  ASSERT_EQ(io_->written.size(), 2u);
  EXPECT_EQ(io_->written[0].address, kListenerB);
  EXPECT_EQ(ReadHeader(io_->written[0].bytes).firstIndex, 2000u);
  EXPECT_EQ(io_->written[1].address, kListenerA);
  EXPECT_EQ(ReadHeader(io_->written[1].bytes).firstIndex, 0u);
}

TEST_F(AudioNetUDPSenderGatewayTest, ResendsGoBeforeNewAudio) {
  SendSingleFrameDatagrams(2);
  io_->written.clear();
  Queue(MakeUpload("stream", 7000, {MakeChunk(StereoFloatStream(), 10, 7000)}));
  Receive(ResendRequest(1000), kListenerA);
  Flush();
  ASSERT_EQ(io_->written.size(), 2u);
  EXPECT_EQ(io_->written[0].address, kListenerA);
  EXPECT_EQ(ReadHeader(io_->written[0].bytes).firstIndex, 1000u);
  EXPECT_FALSE(io_->written[1].address.IsValid());
  EXPECT_EQ(ReadHeader(io_->written[1].bytes).firstIndex, 7000u);
}

TEST_F(AudioNetUDPSenderGatewayTest, DatagramsOfOtherLengthsAreIgnored) {
  SendSingleFrameDatagrams(1);
  std::vector<uint8_t> seven = ResendRequest(0);
  seven.pop_back();
  std::vector<uint8_t> nine = ResendRequest(0);
  nine.push_back(0);
  const std::vector<uint8_t> big(2000, 0);
  Receive(seven, kListenerA);
  Receive(nine, kListenerA);
  Receive(big, kListenerA);
  Receive({}, kListenerA);
  EXPECT_EQ(gateway_->GetNumPendingResends(), 0u);
  EXPECT_FALSE(gateway_->HasBytesToOutput());
}

// Mend: an 8-byte datagram whose source is not a listener must not make the sender fire a whole
// datagram at that address.
TEST_F(AudioNetUDPSenderGatewayTest, ARequestFromAnAddressThatIsNoDestinationIsIgnored) {
  SendSingleFrameDatagrams(1);
  io_->written.clear();
  Receive(ResendRequest(0), kStranger);
  EXPECT_FALSE(gateway_->HasBytesToOutput());
  // Any port of a listener's address is good, and an interface index does not matter.
  Receive(ResendRequest(0), kit::IPAddressAndPort(kListenerB.GetIPAddress().WithInterfaceIndex(3), 1));
  Flush();
  ASSERT_EQ(io_->written.size(), 1u);
  EXPECT_EQ(io_->written[0].address.GetPort(), 1);
}

// Requests forged from other ports of a listener's address must not make the sender flood that
// host: within any second an address gets no more resends than the stream sent new datagrams in
// the second before; the rest are dropped, counted and logged once a second.
TEST_F(AudioNetUDPSenderGatewayTest, AnAddressGetsNoMoreResendsASecondThanTheStreamSendsNewDatagrams) {
  LogCapture log;
  log.SilenceConsole();
  const std::string dropped = "AudioNetUDPSenderGateway:  Dropped ";
  auto fromA = [](uint16_t port) { return kit::IPAddressAndPort(kListenerA.GetIPAddress(), port); };
  auto askFromPorts = [&](uint16_t first, uint16_t last) {
    for (uint32_t port = first; port <= last; ++port) {
      Receive(ResendRequest(149000), fromA(static_cast<uint16_t>(port)));
    }
  };
  auto numResentTo = [this](const kit::IPAddress& address) {
    size_t count = 0;
    for (const auto& datagram : io_->written) count += datagram.address.GetIPAddress() == address;
    return count;
  };

  // 150 new datagrams this second: A may have 150 resends, from whichever of its ports.
  SendSingleFrameDatagrams(150);
  io_->written.clear();
  askFromPorts(1, 160);
  Receive(ResendRequest(149000), kListenerB);  // another address has an allowance of its own
  Flush();
  EXPECT_EQ(numResentTo(kListenerA.GetIPAddress()), 150u);
  EXPECT_EQ(numResentTo(kListenerB.GetIPAddress()), 1u);
  EXPECT_EQ(gateway_->GetNumDroppedResends(), 10u);
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, dropped), 1u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "Dropped 1 resend requests since the last such line (the latest from "
                           "127.0.0.1:151): an address gets no more resends a second than the "
                           "stream sends new datagrams (150 in the last second, at least 100)"));

  // The same second: A's are spent.
  io_->written.clear();
  askFromPorts(161, 161);
  Flush();
  EXPECT_TRUE(io_->written.empty());

  // A second later nothing new came (a paused stream, the end of a burst): A may still have the
  // whole cache once, no more.
  clock_.Advance(1000000);
  askFromPorts(200, 305);
  Flush();
  EXPECT_EQ(numResentTo(kListenerA.GetIPAddress()), 100u);
  EXPECT_EQ(gateway_->GetNumDroppedResends(), 17u);
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, dropped), 2u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "Dropped 11 resend requests since the last such line (the latest from "
                           "127.0.0.1:300): an address gets no more resends a second than the "
                           "stream sends new datagrams (0 in the last second, at least 100)"));
}

// However an address's pending requests end, answered or for a datagram evicted before it could
// be sent, a second later the address has its whole allowance again: a listener that fell behind
// and asked for stale datagrams is not refused resends for good.
TEST_F(AudioNetUDPSenderGatewayTest, AnAddressHasItsAllowanceBackASecondAfterItsRequestsEnded) {
  struct Case {
    const char* name;
    uint64_t requestedIndex;  // 0 is evicted by the datagram in progress, 99000 stays cached
    size_t expectedResends;
  };
  const Case cases[] = {{"answered", 99000, 100}, {"for an evicted datagram", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpGateway(StereoFloatStream());
    SendSingleFrameDatagrams(100);  // the cache is full
    io_->written.clear();
    io_->blockWrites = true;
    Queue(MakeUpload("stream", 100000, {MakeChunk(StereoFloatStream(), 1, 100000)}));
    EXPECT_EQ(gateway_->DoOutputImplementation().GetByteCount(), 0);
    // The whole allowance of this second, one request from each of 100 ports.
    for (uint16_t port = 1; port <= AudioNetUDPSenderGateway::kMinResendsPerSecond; ++port) {
      Receive(ResendRequest(c.requestedIndex),
              kit::IPAddressAndPort(kListenerA.GetIPAddress(), port));
    }
    EXPECT_EQ(gateway_->GetNumPendingResends(), 100u);
    io_->blockWrites = false;
    Flush();
    ASSERT_EQ(io_->written.size(), 1u + c.expectedResends);
    EXPECT_EQ(gateway_->GetNumPendingResends(), 0u);

    clock_.Advance(1000000);
    io_->written.clear();
    Receive(ResendRequest(100000), kListenerA);
    Flush();
    ASSERT_EQ(io_->written.size(), 1u);
    EXPECT_EQ(io_->written[0].address, kListenerA);
    EXPECT_EQ(ReadHeader(io_->written[0].bytes).firstIndex, 100000u);
    EXPECT_EQ(gateway_->GetNumDroppedResends(), 0u);
  }
}

TEST_F(AudioNetUDPSenderGatewayTest, ADatagramThatWouldBlockStaysInProgress) {
  io_->blockWrites = true;
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 200, 0)}));
  const kit::IoResult blocked = gateway_->DoOutputImplementation();
  EXPECT_EQ(blocked.GetByteCount(), 0);
  EXPECT_TRUE(gateway_->HasPacketInProgress());
  EXPECT_TRUE(gateway_->HasBytesToOutput());
  io_->blockWrites = false;
  Flush();
  ASSERT_EQ(io_->written.size(), 2u);
  EXPECT_EQ(ReadHeader(io_->written[0].bytes).firstIndex, 0u);
  EXPECT_EQ(ReadHeader(io_->written[1].bytes).firstIndex, 171u);
}

TEST_F(AudioNetUDPSenderGatewayTest, AMessageWithoutChunksIsUsedUpWithoutADatagram) {
  Queue(MakeUpload("stream", 0, {}));
  Flush();
  EXPECT_TRUE(io_->written.empty());
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 0u);
}

const kit::IPAddressAndPort kListenerC(kit::IPV4_LOOPBACK_ADDRESS, 40004);
const kit::Status kUnreachable{"No route to host"};

// A channel whose socket (or link) has room for a given number of datagrams more, after which
// a send would block; sends to `broken` fail with an error of their own, and those to `full`
// would block whatever the room.
class FillingPacketDataIO : public MemoryPacketDataIO {
 public:
  kit::IoResult WriteTo(const void* buffer, uint32_t size,
                        const kit::IPAddressAndPort& destination) override {
    if (destination == broken) return kUnreachable;
    if (destination == full) return 0;
    if (room == 0) return 0;
    --room;
    return MemoryPacketDataIO::WriteTo(buffer, size, destination);
  }
  uint32_t room = 1000;
  kit::IPAddressAndPort broken;
  // A destination whose sends would block while the others' go.
  kit::IPAddressAndPort full;
};

// Listeners A, B and C came in that order; their datagrams go out on a channel that fills.
class AudioNetUDPSenderGatewayFanOutTest : public AudioNetUDPSenderGatewayTest {
 protected:
  void SetUp() override {
    AudioNetUDPSenderGatewayTest::SetUp();
    filling_.SetRef(new FillingPacketDataIO());
    io_.SetRef(filling_.get());  // requests come in on it too
    gateway_->SetDataIO(kit::DataIORef(filling_));
    kit::Queue<kit::IPAddressAndPort> destinations;
    for (const kit::IPAddressAndPort& d : {kListenerA, kListenerB, kListenerC}) {
      ASSERT_TRUE(destinations.AddTail(d).IsOK());
    }
    gateway_->SetDestinations(destinations);
  }
  // Who got which datagram, in the order sent: "A@0" is listener A with the one of frame 0.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const MemoryPacketDataIO::Datagram& d : filling_->written) {
      const char* who = d.address == kListenerA   ? "A"
                        : d.address == kListenerB ? "B"
                        : d.address == kListenerC ? "C"
                                                  : "?";
      sent.push_back(std::string(who) + "@" + std::to_string(ReadHeader(d.bytes).firstIndex));
    }
    return sent;
  }

  kit::Ref<FillingPacketDataIO> filling_;
};

// When the socket or the link fills, the listeners that came first have each datagram: it goes
// to them in the order they came, and no further once a send would block, so that the next
// datagram reaches them first again. The cut is counted for the sender to let the newest go.
TEST_F(AudioNetUDPSenderGatewayFanOutTest,
       TheListenersThatCameFirstHaveEachDatagramWhenTheChannelFills) {
  struct Case {
    const char* name;
    uint32_t room;
    std::vector<std::string> sent;
    uint64_t cuts;
    uint32_t cutPosition;
    bool inProgress;
  };
  const Case cases[] = {
      {"room for all", 6, {"A@0", "B@0", "C@0", "A@1000", "B@1000", "C@1000"}, 0, 0, false},
      {"room for four", 4, {"A@0", "B@0", "C@0", "A@1000"}, 1, 1, false},
      {"room for two", 2, {"A@0", "B@0"}, 1, 2, true},
      {"no room", 0, {}, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    filling_->room = c.room;
    Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 1, 0)}));
    Queue(MakeUpload("stream", 1000, {MakeChunk(StereoFloatStream(), 1, 1000)}));
    const kit::IoResult result = gateway_->DoOutputImplementation();
    ASSERT_FALSE(result.IsError()) << result.GetStatus().GetText();
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(gateway_->GetNumCutFanOuts(), c.cuts);
    EXPECT_EQ(gateway_->GetLastCutPosition(), c.cutPosition);
    EXPECT_EQ(gateway_->HasBytesToOutput(), c.inProgress);
  }
  // Room again: what was left goes to the first listeners first; a datagram nobody had goes
  // to all.
  filling_->room = 1000;
  Flush();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A@0", "B@0", "C@0", "A@1000", "B@1000", "C@1000"}));
}

// A listener's resend goes before a newcomer's first datagram: C came last and has had nothing
// yet when A asks again for a datagram it missed.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, AResendGoesBeforeANewcomersFirstDatagram) {
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 1, 0)}));
  filling_->room = 2;
  ASSERT_FALSE(gateway_->DoOutputImplementation().IsError());  // C misses frame 0
  Queue(MakeUpload("stream", 1000, {MakeChunk(StereoFloatStream(), 1, 1000)}));
  Receive(ResendRequest(0), kListenerA);
  filling_->room = 1000;
  Flush();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A@0", "B@0", "A@0", "A@1000", "B@1000", "C@1000"}));
}

// A send that fails for one listener's own reasons (its host is unreachable) costs that one
// datagram to that one listener: the others have it and nothing counts as a full channel. When
// every destination fails, the error is returned (the socket is replaced) and the datagram stays.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, ASendThatFailsForOneListenerCostsOnlyThatListener) {
  filling_->broken = kListenerB;
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 1, 0)}));
  Flush();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A@0", "C@0"}));
  EXPECT_EQ(gateway_->GetNumCutFanOuts(), 0u);

  kit::Queue<kit::IPAddressAndPort> onlyB;
  ASSERT_TRUE(onlyB.AddTail(kListenerB).IsOK());
  gateway_->SetDestinations(onlyB);
  Queue(MakeUpload("stream", 1000, {MakeChunk(StereoFloatStream(), 1, 1000)}));
  EXPECT_EQ(gateway_->DoOutputImplementation().GetStatus(), kUnreachable);
  EXPECT_TRUE(gateway_->HasPacketInProgress());
}

// What one destination alone cannot take (its sends fail, or would block while the next
// destination's go) never holds a datagram back from the others, the first listener included:
// that destination misses it, nothing counts as a full channel, and the time since its sends
// began to fail is kept until one goes.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, WhatOneDestinationCannotTakeNeverHoldsTheOthersBack) {
  struct Case {
    const char* name;
    kit::IPAddressAndPort failing;
    bool wouldBlock;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"the first would block", kListenerA, true, {"B@0", "C@0", "B@1000", "C@1000"}},
      {"a middle one would block", kListenerB, true, {"A@0", "C@0", "A@1000", "C@1000"}},
      {"the first fails", kListenerA, false, {"B@0", "C@0", "B@1000", "C@1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    (c.wouldBlock ? filling_->full : filling_->broken) = c.failing;
    Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 1, 0)}));
    const uint64_t firstFailure = kit::GetMonotonicMicros();
    Flush();
    clock_.Advance(10 * 1000);
    Queue(MakeUpload("stream", 1000, {MakeChunk(StereoFloatStream(), 1, 1000)}));
    Flush();
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(gateway_->GetNumCutFanOuts(), 0u);
    EXPECT_EQ(gateway_->GetNumShortFanOuts(), 0u);
    EXPECT_EQ(gateway_->GetNumFannedOut(), 2u);
    uint64_t since = 0;
    ASSERT_TRUE(gateway_->GetFailingSince(c.failing, since));
    EXPECT_EQ(since, firstFailure);
    EXPECT_FALSE(gateway_->GetFailingSince(kListenerC, since));

    // One send that goes ends its failing.
    filling_->full = filling_->broken = kit::IPAddressAndPort();
    Queue(MakeUpload("stream", 2000, {MakeChunk(StereoFloatStream(), 1, 2000)}));
    Flush();
    EXPECT_FALSE(gateway_->GetFailingSince(c.failing, since));
  }
}

// The error this system reports for a destination that cannot be reached (a datagram to a
// closed port on loopback); OK where the platform has no such reports.
kit::Status DestinationErrorOfThisSystem() {
  const kit::ConstSocketRef sender = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  kit::ConstSocketRef closed = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  uint16_t port = 0;
  if (!sender || !closed ||
      kit::BindUDPSocket(sender, 0, nullptr, kit::IPV4_LOOPBACK_ADDRESS).IsError() ||
      kit::BindUDPSocket(closed, 0, &port, kit::IPV4_LOOPBACK_ADDRESS).IsError() ||
      kit::EnableDatagramErrorReports(sender).IsError()) {
    return kit::StatusOK;
  }
  closed.Reset();  // nobody receives at that port now
  const uint8_t byte = 0;
  if (kit::SendDatagram(sender, &byte, 1, kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port))
          .IsError()) {
    return kit::StatusOK;
  }
  kit::SocketWaitSet waitSet;
  if (waitSet.WatchForRead(sender).IsError() || waitSet.WaitForEvents().IsError()) {
    return kit::StatusOK;
  }
  kit::DatagramErrorReport report;
  bool gotOne = false;
  if (kit::ReadDatagramErrorReport(sender, report, gotOne).IsError() || !gotOne) {
    return kit::StatusOK;
  }
  return report.error;
}

// A channel on which the next send and the next receive fail once with `pending`, as a socket
// with error reports on does after the system reported an earlier datagram's destination.
class ReportingPacketDataIO : public FillingPacketDataIO {
 public:
  kit::IoResult WriteTo(const void* buffer, uint32_t size,
                        const kit::IPAddressAndPort& destination) override {
    if (pendingSend.IsError()) {
      const kit::Status error = pendingSend;
      pendingSend = kit::StatusOK;
      return error;
    }
    return FillingPacketDataIO::WriteTo(buffer, size, destination);
  }
  kit::IoResult ReadFrom(void* buffer, uint32_t size, kit::IPAddressAndPort& retSource) override {
    if (pendingRead.IsError()) {
      const kit::Status error = pendingRead;
      pendingRead = kit::StatusOK;
      return error;
    }
    return FillingPacketDataIO::ReadFrom(buffer, size, retSource);
  }
  kit::Status pendingSend;
  kit::Status pendingRead;
};

// What the system reported for an earlier datagram's destination is not the next call's own
// failure: a send that fails with it is tried again (nobody misses the datagram, nothing counts
// as failing), and a receive that fails with it is passed over (the requests behind it are
// served). Any other error stays the call's own.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, AReportedDestinationErrorFailsNoSendAndNoReceive) {
  const kit::Status reported = DestinationErrorOfThisSystem();
  if (reported.IsOK()) GTEST_SKIP() << "the system gives no error reports";
  ASSERT_TRUE(kit::IsDestinationError(reported)) << reported.GetText();
  kit::Ref<ReportingPacketDataIO> io(new ReportingPacketDataIO());
  filling_.SetRef(io.get());
  io_.SetRef(io.get());
  gateway_->SetDataIO(kit::DataIORef(io));

  io->pendingSend = reported;
  Queue(MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 1, 0)}));
  Flush();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A@0", "B@0", "C@0"}));
  EXPECT_FALSE(gateway_->HasFailingDestinations());

  io->pendingRead = reported;
  io->AppendDatagram(ResendRequest(0), kListenerB);
  const kit::IoResult read = gateway_->DoInputImplementation(receiver_);
  EXPECT_FALSE(read.IsError()) << read.GetStatus().GetText();
  EXPECT_EQ(gateway_->GetNumPendingResends(), 1u);

  const kit::Status broken("The socket broke");  // the socket's own failure
  io->pendingRead = broken;
  EXPECT_EQ(gateway_->DoInputImplementation(receiver_).GetStatus(), broken);
}

// Each listener's part of the judgement: the new datagrams sent to it and those it asked again
// for (by its address and port, and by its address alone), until the counts are reset; and how
// long the system has reported it unreachable, while its reports keep coming.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, EachListenersSendsRequestsAndReportsAreCounted) {
  SendSingleFrameDatagrams(5);
  Receive(ResendRequest(1000), kListenerA);
  Receive(ResendRequest(2000), kListenerA);
  Receive(ResendRequest(3000), kit::IPAddressAndPort(kListenerB.GetIPAddress(), 9999));
  Receive(ResendRequest(99000), kListenerA);  // not cached: no loss the sender can repair
  Flush();
  uint64_t sent = 0;
  uint64_t asked = 0;
  gateway_->GetDestinationCounts(kListenerA, sent, asked);
  EXPECT_EQ(sent, 5u) << "resends are not counted as sent";
  EXPECT_EQ(asked, 2u);
  gateway_->GetDestinationCounts(kListenerB, sent, asked);
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(asked, 0u) << "asked from another port";
  EXPECT_EQ(gateway_->GetAskedAgainFromAddress(kListenerB.GetIPAddress()), 1u);
  gateway_->ResetDestinationCounts();
  gateway_->GetDestinationCounts(kListenerA, sent, asked);
  EXPECT_EQ(sent + asked, 0u);

  constexpr uint64_t kGap = AudioNetUDPSenderGateway::kReportGapMicros;
  const uint64_t start = kit::GetMonotonicMicros();
  gateway_->NoteErrorReport(kListenerC, start);
  gateway_->NoteErrorReport(kStranger, start);  // not served: not followed
  gateway_->NoteErrorReport(kListenerC, start + kGap);
  uint64_t since = 0;
  ASSERT_TRUE(gateway_->GetReportedUnreachableSince(kListenerC, start + 2 * kGap, since));
  EXPECT_EQ(since, start);
  EXPECT_FALSE(gateway_->GetReportedUnreachableSince(kListenerC, start + 2 * kGap + 1, since))
      << "reports stopped coming";
  EXPECT_FALSE(gateway_->GetReportedUnreachableSince(kStranger, start, since));
  gateway_->NoteErrorReport(kListenerC, start + 3 * kGap);
  ASSERT_TRUE(gateway_->GetReportedUnreachableSince(kListenerC, start + 3 * kGap, since));
  EXPECT_EQ(since, start + 3 * kGap) << "after a pause, they start afresh";
}

// The losses a listener reports form runs of datagrams sent one right after the other, in
// either order: a burst asked for after an outage is one run, scattered losses one run each.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, ALossesRunsAreTheDatagramsSentOneAfterTheOther) {
  struct Case {
    const char* name;
    std::vector<int64_t> asked;  // datagrams by first frame index / 1000, in request order
    uint64_t runs;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"one", {4}, 1},
      {"a burst", {2, 3, 4, 5}, 1},
      {"a burst newest first", {5, 4, 3}, 1},
      {"asked twice", {3, 3, 4}, 1},
      {"scattered", {1, 3, 5, 7}, 4},
      {"two bursts", {1, 2, 6, 7}, 2},
  };
  // Each case has ten datagrams of its own: a loss is heard once.
  int64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 100;
    for (int64_t i = 0; i < 10; ++i) {
      const int64_t index = (base + i) * 1000;
      Queue(MakeUpload("stream", index,
                       {MakeChunk(StereoFloatStream(), 1, static_cast<uint64_t>(index))}));
    }
    Flush();
    for (const int64_t index : c.asked) {
      Receive(ResendRequest(static_cast<uint64_t>(base + index) * 1000), kListenerA);
      Receive(ResendRequest(static_cast<uint64_t>(base + index) * 1000),
              kit::IPAddressAndPort(kListenerB.GetIPAddress(), 9999));
    }
    Flush();
    EXPECT_EQ(gateway_->GetLossRuns(kListenerA), c.runs);
    EXPECT_EQ(gateway_->GetLossRunsFromAddress(kListenerB.GetIPAddress()), c.runs)
        << "asked from another port";
    EXPECT_EQ(gateway_->GetLossRuns(kListenerC), 0u);
    gateway_->ResetDestinationCounts();
  }
}

// A request is its listener's loss report while its datagram was sent within kLossAgeMicros,
// cached or not, once per listener and datagram however often it asks; a datagram sent before
// the time given with CountLossesSentFrom tells of no loss.
TEST_F(AudioNetUDPSenderGatewayFanOutTest, ARecentLossIsHeardOnceWhetherOrNotItIsCached) {
  constexpr uint32_t kCached = AudioNetUDPSenderGateway::kMaxCachedPackets;
  const auto askedBy = [this](const kit::IPAddressAndPort& listener) {
    uint64_t sent = 0;
    uint64_t asked = 0;
    gateway_->GetDestinationCounts(listener, sent, asked);
    gateway_->ResetDestinationCounts();
    return asked;
  };
  const auto ask = [this](uint64_t index, const kit::IPAddressAndPort& listener, int times) {
    for (int i = 0; i < times; ++i) Receive(ResendRequest(index * 1000), listener);
    Flush();
  };
  SendSingleFrameDatagrams(kCached + 50);  // 0 .. 49 have left the cache
  ASSERT_FALSE(gateway_->GetCachedPacket(10 * 1000));
  ask(10, kListenerA, 3);
  EXPECT_EQ(askedBy(kListenerA), 1u) << "no longer cached, asked three times";
  ask(120, kListenerA, 3);
  EXPECT_EQ(askedBy(kListenerA), 1u) << "cached, asked three times";
  ask(10, kListenerA, 1);
  ask(10, kit::IPAddressAndPort(kListenerA.GetIPAddress(), 9999), 1);
  EXPECT_EQ(gateway_->GetAskedAgainFromAddress(kListenerA.GetIPAddress()), 0u)
      << "its address's loss was heard already, whatever the port";
  EXPECT_EQ(askedBy(kListenerA), 0u);
  ask(10, kListenerB, 2);
  EXPECT_EQ(askedBy(kListenerB), 1u) << "another listener's loss of it";

  clock_.Advance(AudioNetUDPSenderGateway::kLossAgeMicros + 1);
  ask(20, kListenerA, 1);
  ask(130, kListenerA, 1);
  EXPECT_EQ(askedBy(kListenerA), 0u) << "sent too long ago";

  // Sent before the time losses count from: judged already.
  const uint64_t before = kit::GetMonotonicMicros();
  Queue(MakeUpload("stream", 500000, {MakeChunk(StereoFloatStream(), 1, 500000)}));
  Flush();
  clock_.Advance(1000);
  gateway_->CountLossesSentFrom(before + 1000);
  Queue(MakeUpload("stream", 600000, {MakeChunk(StereoFloatStream(), 1, 600000)}));
  Flush();
  ask(500, kListenerA, 1);
  EXPECT_EQ(askedBy(kListenerA), 0u) << "sent before";
  ask(600, kListenerA, 1);
  EXPECT_EQ(askedBy(kListenerA), 1u) << "sent after";
}

}  // namespace
}  // namespace audionet
