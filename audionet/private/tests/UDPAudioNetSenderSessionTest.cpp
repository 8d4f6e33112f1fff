#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "audionet/common/AudioNetNames.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/private/AudioNetTCPSession.h"
#include "audionet/private/AudioNetThreadSupervisorSession.h"
#include "audionet/private/AudioNetUDPSenderGateway.h"
#include "audionet/private/ListenerJoinBounds.h"
#include "audionet/private/UDPAudioNetSenderSession.h"
#include "audionet/private/UplinkJudgement.h"
#include "audionet/private/tests/SenderTestSupport.h"
#include "kit/dataio/UDPSocketDataIO.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/net/TCPSockets.h"
#include "kit/net/UDPSockets.h"
#include "kit/reflector/DataNode.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/system/MessageTransceiverThread.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::RealClock;
using orvane::testing::ServerThread;
using orvane::testing::SignalSession;
using orvane::testing::TestServer;
using orvane::testing::WaitForSocket;
using sendertest::MakeChunk;
using sendertest::MakeUpload;
using sendertest::ReadHeader;
using sendertest::ResendRequest;
using sendertest::StereoFloatStream;

const kit::String kStream("stream");
const kit::GNIIFlags kAllInterfaces(0x1F);

// A listener's storage session under a host name of the test's choosing, as an accepted
// connection from that address would have.
template <class Base>
class HostedSession : public Base {
 public:
  template <class... Args>
  explicit HostedSession(const char* host, Args... args) : Base(args...), host_(host) {}
  kit::String GenerateHostName(const kit::IPAddress& /*address*/,
                               const kit::String& /*defaultHostName*/) const override {
    return host_;
  }

 private:
  kit::String host_;
};
using Listener = HostedSession<kit::StorageReflectSession>;

// A listener's TCP session that keeps the codes of what it sends its client (it has none here),
// and whose peer has acknowledged nothing for silentMicros with data outstanding (0: it answers).
class TCPListener : public HostedSession<AudioNetTCPSession> {
 public:
  using HostedSession<AudioNetTCPSession>::HostedSession;
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override {
    if (&from == this && msg) told.push_back(msg->what);
    HostedSession<AudioNetTCPSession>::MessageReceivedFromSession(from, msg, userData);
  }
  std::vector<uint32_t> told;
  uint64_t silentMicros = 0;
  // The quiet after which its socket was set to probe the peer, each time it was.
  std::vector<uint32_t> probeIdles;

 protected:
  kit::Status ReadPeerState(kit::StreamPeerState& retState) const override {
    retState.microsSinceLastAck = silentMicros;
    retState.numUnacknowledgedSegments = silentMicros > 0 ? 2 : 0;
    return kit::StatusOK;
  }
  kit::Status SetProbeIdle(uint32_t idleSeconds) override {
    probeIdles.push_back(idleSeconds);
    return kit::StatusOK;
  }
};

kit::MessageRef PortPayload(int32_t port) {
  kit::MessageRef payload = kit::GetMessageFromPool(0x73756273);  // 'subs'
  if (port >= 0) {
    EXPECT_TRUE(
        payload->AddInt16(AUDIONET_NAME_UDP_UNICAST_PORT, static_cast<int16_t>(port)).IsOK());
  }
  return payload;
}

class UDPAudioNetSenderSessionTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.Cleanup(); }

  // A listener session on host that subscribes to stream with the UDP port (none when -1).
  template <class Session = Listener, class... Args>
  kit::Ref<Session> AddListener(const char* host, int32_t port, const kit::String& stream = kStream,
                                Args... args) {
    kit::Ref<Session> session(new Session(host, args...));
    EXPECT_TRUE(server_.AddNewSession(session, kit::ConstSocketRef()).IsOK());
    EXPECT_TRUE(
        session
            ->SetDataNode(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + stream,
                          PortPayload(port))
            .IsOK());
    return session;
  }
  UDPAudioNetSenderSessionRef AddSender(const AudioNetStreamFormat& format = StereoFloatStream()) {
    UDPAudioNetSenderSessionRef sender(
        new UDPAudioNetSenderSession(kStream, format, kAllInterfaces));
    EXPECT_TRUE(server_.AddNewSession(sender, kit::ConstSocketRef()).IsOK());
    return sender;
  }
  static kit::UDPSocketDataIO* DataIOOf(const UDPAudioNetSenderSessionRef& sender) {
    return dynamic_cast<kit::UDPSocketDataIO*>(sender->GetDataIO().get());
  }
  static AudioNetUDPSenderGateway* GatewayOf(const UDPAudioNetSenderSessionRef& sender) {
    return dynamic_cast<AudioNetUDPSenderGateway*>(sender->GetGateway().get());
  }
  static std::vector<std::string> Destinations(const UDPAudioNetSenderSessionRef& sender) {
    std::vector<std::string> texts;
    kit::UDPSocketDataIO* dataIO = DataIOOf(sender);
    if (dataIO == nullptr) return texts;
    for (const kit::IPAddressAndPort& d : dataIO->GetPacketSendDestinations()) {
      texts.push_back(d.ToString().StdString());
    }
    return texts;
  }

  kit::CompleteSetupSystem setup_;
  TestServer server_;
  // Where audio comes from: the stream's supervisor (never attached here).
  kit::Ref<AudioNetThreadSupervisorSession> supervisor_{
      new AudioNetThreadSupervisorSession(kAllInterfaces)};
};

TEST_F(UDPAudioNetSenderSessionTest,
       ASenderOwnsADualStackSocketAndAGatewayAndWantsItsDestinationsAtOnce) {
  UDPAudioNetSenderSessionRef sender = AddSender();
  ASSERT_NE(DataIOOf(sender), nullptr);
  ASSERT_NE(GatewayOf(sender), nullptr);
  EXPECT_EQ(GatewayOf(sender)->GetStreamId(),
            AudioNetUDPSenderGateway::GetDatagramStreamId(kStream));
  EXPECT_EQ(GatewayOf(sender)->GetMaximumPacketSize(), 1388u);
  EXPECT_EQ(sender->GetSessionReadSelectSocket()->GetFamily(), kit::SocketFamily::IPv6);
  EXPECT_TRUE(sender->AreDestinationsDirty());
  EXPECT_EQ(sender->GetPulseTime(kit::PulseArgs(0, kit::TIME_NEVER)), 0u);
  sender->Pulse(kit::PulseArgs(0, 0));
  EXPECT_FALSE(sender->AreDestinationsDirty());
}

// The listeners are served in the order they came (here, all found at once: the node tree's).
TEST_F(UDPAudioNetSenderSessionTest, SubscriberNodesGiveUniqueDestinationsInTheOrderListenersCame) {
  AddListener("192.168.1.9", 0xFFFF);  // the int16 -1 is port 65535
  AddListener("127.0.0.1", 5000);
  AddListener("127.0.0.1", 5000);  // a second session of that host, same port: one
  AddListener("127.0.0.1", 4000);
  AddListener("10.0.0.2", -1);  // no "uuport": no destination
  AddListener("10.0.0.3", 0);   // port 0: no destination
  AddListener("::1", 6000);
  AddListener("10.0.0.4", 7000, "other");  // another stream's listener
  UDPAudioNetSenderSessionRef sender = AddSender();

  LogCapture log;
  sender->UpdateUDPDestinations();
  const std::vector<std::string> expected = {"192.168.1.9:65535", "127.0.0.1:5000",
                                             "127.0.0.1:4000", "[::1]:6000"};
  EXPECT_EQ(Destinations(sender), expected);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Debug,
                           "(stream / NumChannels=2 SampleType=FLOT FramesPerSecond=48000 "
                           "TransportType=UDP/Unicast) is now sending to: 192.168.1.9:65535, "
                           "127.0.0.1:5000, 127.0.0.1:4000, [::1]:6000"))
      << log.Dump();

  // Requests are answered to the destinations' addresses only.
  AudioNetUDPSenderGateway* gateway = GatewayOf(sender);
  EXPECT_TRUE(gateway->IsResendRequester(kit::IPV4_LOOPBACK_ADDRESS));
  EXPECT_TRUE(gateway->IsResendRequester(kit::IPV6_LOOPBACK_ADDRESS));
  kit::IPAddress portless;
  ASSERT_TRUE(portless.SetFromString("10.0.0.2").IsOK());
  EXPECT_FALSE(gateway->IsResendRequester(portless));
}

// The user reads where each listener's audio goes: once per listener, and again when that
// changes (a new port, or a listener that left and came back).
TEST_F(UDPAudioNetSenderSessionTest, EachListenersDestinationIsLoggedOnceAndAgainWhenItChanges) {
  kit::Ref<Listener> first = AddListener("192.168.1.9", 5000);
  kit::Ref<Listener> second = AddListener("::1", 6000);
  AddListener("10.0.0.2", -1);  // no port: nothing is sent there, nothing to tell
  UDPAudioNetSenderSessionRef sender = AddSender();
  LogCapture log(kit::LogLevel::Info);
  const auto lineFor = [](const kit::Ref<Listener>& listener, const std::string& at) {
    return "UDPAudioNetSenderSession:  Sending stream [stream] to listener [" +
           listener->GetSessionIDString().StdString() + "] at " + at + " by UDP\n";
  };
  const std::string path =
      (AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + kStream).StdString();

  sender->UpdateUDPDestinations();
  sender->UpdateUDPDestinations();
  EXPECT_EQ(log.Count(kit::LogLevel::Info, lineFor(first, "192.168.1.9:5000")), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kit::LogLevel::Info, lineFor(second, "[::1]:6000")), 1u) << log.Dump();
  EXPECT_EQ(log.Count("Sending stream"), 2u) << log.Dump();

  ASSERT_TRUE(first->SetDataNode(path.c_str(), PortPayload(5001)).IsOK());
  ASSERT_TRUE(second->SetDataNode(path.c_str(), PortPayload(-1)).IsOK());
  sender->UpdateUDPDestinations();
  ASSERT_TRUE(second->SetDataNode(path.c_str(), PortPayload(6000)).IsOK());
  sender->UpdateUDPDestinations();
  EXPECT_EQ(log.Count(kit::LogLevel::Info, lineFor(first, "192.168.1.9:5001")), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kit::LogLevel::Info, lineFor(second, "[::1]:6000")), 2u) << log.Dump();
  EXPECT_EQ(log.Count("Sending stream"), 4u) << log.Dump();
}

// Subscribing is a peer's doing: a crowd that joins at once costs a bounded number of lines a
// second, and the next line says how many went untold.
TEST_F(UDPAudioNetSenderSessionTest, ListenerLinesAreBoundedASecondAndTheRestCounted) {
  orvane::testing::ScopedFakeClock clock;
  constexpr uint32_t kCrowd = UDPAudioNetSenderSession::kMaxListenerLinesPerSecond + 2;
  for (uint32_t i = 0; i < kCrowd; ++i) AddListener("10.1.0.1", static_cast<int32_t>(5000 + i));
  UDPAudioNetSenderSessionRef sender = AddSender();
  LogCapture log(kit::LogLevel::Info);
  sender->UpdateUDPDestinations();
  EXPECT_EQ(log.Count("Sending stream [stream] to listener ["),
            UDPAudioNetSenderSession::kMaxListenerLinesPerSecond)
      << log.Dump();
  EXPECT_EQ(Destinations(sender).size(), kCrowd) << "every listener gets the audio all the same";

  clock.Advance(1000000);
  AddListener("10.1.0.2", 7000);
  sender->UpdateUDPDestinations();
  EXPECT_EQ(log.Count(kit::LogLevel::Info,
                      "at 10.1.0.2:7000 by UDP (2 more listeners were not logged: too many "
                      "joined at once)\n"),
            1u)
      << log.Dump();
}

// When no listener joins after a crowd, the count of those left out is still told: once, at the
// first pulse after their second is over, and the session wants that pulse.
TEST_F(UDPAudioNetSenderSessionTest, UntoldListenersAreCountedAtTheEndOfTheirSecondWhenNoneJoins) {
  orvane::testing::ScopedFakeClock clock;
  constexpr uint32_t kCrowd = UDPAudioNetSenderSession::kMaxListenerLinesPerSecond + 3;
  for (uint32_t i = 0; i < kCrowd; ++i) AddListener("10.1.0.1", static_cast<int32_t>(5000 + i));
  UDPAudioNetSenderSessionRef sender = AddSender();
  sender->Pulse(kit::PulseArgs(clock.Now(), 0));  // the first destinations, 10 told, 3 not
  LogCapture log(kit::LogLevel::Info);
  const std::string countLine =
      "UDPAudioNetSenderSession:  3 more listeners of stream [stream] were not logged: too many "
      "joined at once\n";
  const uint64_t secondOver = clock.Now() + 1000000;
  EXPECT_EQ(sender->GetPulseTime(kit::PulseArgs(clock.Now(), kit::TIME_NEVER)), secondOver);

  clock.Advance(999999);
  sender->Pulse(kit::PulseArgs(clock.Now(), secondOver));
  EXPECT_EQ(log.Count("more listeners"), 0u) << "told before its second is over\n" << log.Dump();

  clock.Advance(1);
  sender->Pulse(kit::PulseArgs(clock.Now(), secondOver));
  clock.Advance(5000000);
  sender->Pulse(kit::PulseArgs(clock.Now(), kit::TIME_NEVER));
  EXPECT_EQ(log.Count(kit::LogLevel::Info, countLine), 1u) << log.Dump();
  EXPECT_EQ(log.Count("more listeners"), 1u) << log.Dump();
  EXPECT_EQ(sender->GetPulseTime(kit::PulseArgs(clock.Now(), secondOver)), kit::TIME_NEVER)
      << "nothing left to tell, yet the session still wants a pulse";
}

TEST_F(UDPAudioNetSenderSessionTest, NoListenersMeansNobodyAndAnUnparsableHostIsLoggedAndSkipped) {
  AddListener("not-an-address", 5000);
  UDPAudioNetSenderSessionRef sender = AddSender();
  LogCapture log;
  log.SilenceConsole();
  sender->UpdateUDPDestinations();
  EXPECT_TRUE(Destinations(sender).empty());
  EXPECT_TRUE(log.Contains(kit::LogLevel::Debug, "is now sending to: (Nobody)"));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error,
                           "GetUDPUnicastDestinations():  Couldn't parse IP address for node "
                           "[/not-an-address/"));
}

TEST_F(UDPAudioNetSenderSessionTest, OnlyUploadMessagesAreQueued) {
  UDPAudioNetSenderSessionRef sender = AddSender();
  LogCapture log;
  sender->MessageReceivedFromSession(*supervisor_, MakeUpload("stream", 0, {}), nullptr);
  sender->MessageReceivedFromSession(*supervisor_, kit::GetMessageFromPool(1234), nullptr);
  EXPECT_EQ(GatewayOf(sender)->GetOutgoingMessageQueue().GetNumItems(), 1u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "AudioNetUDPSenderGateway::MessageReceivedFromSession()  Got unknown "
                           "message type 1234"));
}

// A listener's client can route a Message to every session: an upload (and a "count") from any
// session but the supervisor is not audio for the listeners.
TEST_F(UDPAudioNetSenderSessionTest, AudioFromAnyOtherSessionIsRefused) {
  const AudioNetStreamFormat multicast = StereoFloatStream(TRANSPORT_TYPE_MULTICAST_UDP);
  UDPAudioNetSenderSessionRef sender = AddSender(multicast);
  kit::Ref<Listener> client = AddListener("192.168.1.10", 5000);
  LogCapture log;
  log.SilenceConsole();
  uint32_t forgedCount = 0x00050000;
  sender->MessageReceivedFromSession(
      *client, MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 10, 0)}), &forgedCount);
  sender->MessageReceivedFromSession(*sender, MakeUpload("stream", 0, {}), nullptr);
  EXPECT_EQ(GatewayOf(sender)->GetOutgoingMessageQueue().GetNumItems(), 0u);
  EXPECT_EQ(sender->GetLastListenerCount(), 0u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "UDPAudioNetSenderSession:  Ignoring Message 1634628451 for stream "
                           "[stream] from session ["));
}

TEST_F(UDPAudioNetSenderSessionTest, RefusalsAreLoggedAtMostOnceASecondWithTheirCount) {
  orvane::testing::ScopedFakeClock clock;
  UDPAudioNetSenderSessionRef sender = AddSender();
  kit::Ref<Listener> client = AddListener("192.168.1.10", 5000);
  LogCapture log;
  log.SilenceConsole();
  const std::string refusal =
      "UDPAudioNetSenderSession:  Ignoring Message 1234 for stream [stream] from session [";
  sendertest::ExpectRefusalsLoggedOnceASecondWithTheirCount(clock, log, refusal, [&] {
    sender->MessageReceivedFromSession(*client, kit::GetMessageFromPool(1234), nullptr);
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(GatewayOf(sender)->GetOutgoingMessageQueue().GetNumItems(), 0u);
}

TEST_F(UDPAudioNetSenderSessionTest, ABrokenSocketIsReplacedWhileQueueAndCacheStay) {
  UDPAudioNetSenderSessionRef sender = AddSender();
  sender->Pulse(kit::PulseArgs(0, 0));  // nobody to send to: datagrams are cached all the same
  AudioNetUDPSenderGateway* gateway = GatewayOf(sender);
  sender->MessageReceivedFromSession(
      *supervisor_, MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 10, 0)}), nullptr);
  ASSERT_FALSE(gateway->DoOutputImplementation().IsError());
  sender->MessageReceivedFromSession(
      *supervisor_, MakeUpload("stream", 10, {MakeChunk(StereoFloatStream(), 10, 10)}), nullptr);
  const kit::DataIORef oldDataIO = sender->GetDataIO();

  LogCapture log;
  EXPECT_FALSE(sender->ClientConnectionClosed());
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning, "forcing creation of a new UDP socket"));
  EXPECT_EQ(sender->GetGateway().get(), gateway);
  EXPECT_NE(sender->GetDataIO().get(), oldDataIO.get());
  ASSERT_NE(DataIOOf(sender), nullptr);
  EXPECT_EQ(gateway->GetNumCachedPackets(), 1u);
  EXPECT_EQ(gateway->GetOutgoingMessageQueue().GetNumItems(), 1u);
  EXPECT_TRUE(sender->AreDestinationsDirty());
}

TEST_F(UDPAudioNetSenderSessionTest, AChangedNetworkMarksTheDestinationsDirty) {
  UDPAudioNetSenderSessionRef sender = AddSender();
  sender->Pulse(kit::PulseArgs(0, 0));
  ASSERT_FALSE(sender->AreDestinationsDirty());
  sender->NetworkInterfacesChanged(kit::InterfaceNameSet());
  EXPECT_TRUE(sender->AreDestinationsDirty());
}

TEST_F(UDPAudioNetSenderSessionTest, AMulticastStreamGoesToItsGroupsOnTheListenersInterfacesOnly) {
  const AudioNetStreamFormat multicast = StereoFloatStream(TRANSPORT_TYPE_MULTICAST_UDP);
  UDPAudioNetSenderSessionRef sender = AddSender(multicast);
  MulticastAddressTable groups;
  ASSERT_TRUE(GetMulticastAddressesForKey(groups, kAllInterfaces, kStream).IsOK());

  // No listener counted: no group, whoever subscribes.
  kit::Queue<kit::IPAddressAndPort> destinations;
  AddListener<TCPListener>("127.0.0.1", 5000, kStream, 0u, uint64_t{0});
  sender->GetUDPMulticastDestinations(0, destinations);
  EXPECT_TRUE(destinations.IsEmpty());

  // IPv4 and IPv6 listeners counted, the TCP session accepted on no known interface (0): the
  // IPv4 group (which has no interface index) and any IPv6 group without index.
  sender->GetUDPMulticastDestinations(0x00010001, destinations);
  std::vector<std::string> expected;
  for (auto it = groups.GetIterator(); it.HasData(); ++it) {
    const kit::IPAddress& group = it.GetKey().GetIPAddress();
    if ((group.HasInterfaceIndex() ? group.GetInterfaceIndex() : 0) == 0) {
      expected.push_back(it.GetKey().ToString().StdString());
    }
  }
  std::vector<std::string> actual;
  for (const kit::IPAddressAndPort& d : destinations) actual.push_back(d.ToString().StdString());
  EXPECT_EQ(actual, expected);

  // The listener count comes with each upload; a change recomputes the destinations, and the
  // subscribers' hosts may ask for resends.
  sender->MessageReceivedFromSession(*supervisor_, MakeUpload("stream", 0, {}), nullptr);
  uint32_t count = 0x00010000;
  sender->MessageReceivedFromSession(*supervisor_, MakeUpload("stream", 0, {}), &count);
  EXPECT_EQ(sender->GetLastListenerCount(), count);
  EXPECT_TRUE(GatewayOf(sender)->IsResendRequester(kit::IPV4_LOOPBACK_ADDRESS));
}

// The whole road on loopback: a listener subscribes with its UDP port, the sender's datagrams
// reach it, and its resend request gets the same datagram back.
TEST_F(UDPAudioNetSenderSessionTest, AListenerOnLoopbackGetsDatagramsAndAResend) {
  const kit::ConstSocketRef listenerSocket = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  ASSERT_TRUE(listenerSocket);
  uint16_t listenerPort = 0;
  ASSERT_TRUE(
      kit::BindUDPSocket(listenerSocket, 0, &listenerPort, kit::IPV4_LOOPBACK_ADDRESS).IsOK());
  AddListener("127.0.0.1", listenerPort);
  UDPAudioNetSenderSessionRef sender = AddSender();

  kit::Ref<SignalSession> uploader(new SignalSession([&](SignalSession& /*self*/) {
    sender->MessageReceivedFromSession(
        *supervisor_, MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 200, 0)}), nullptr);
  }));
  ASSERT_TRUE(server_.AddNewSession(uploader).IsOK());
  ServerThread loop(server_);
  loop.Start();
  ASSERT_TRUE(loop.Step());  // the first pulse computes the destinations
  uploader->Trigger();

  auto receive = [&](std::vector<uint8_t>& bytes, kit::IPAddressAndPort& source) {
    bytes.assign(1388, 0);
    if (!WaitForSocket(listenerSocket, false, RealClock::now() + orvane::testing::kSafetyBound)) {
      return false;
    }
    const kit::IoResult got = kit::ReceiveDatagram(listenerSocket, bytes.data(), 1388, &source);
    if (got.IsError() || got.GetByteCount() <= 0) return false;
    bytes.resize(static_cast<size_t>(got.GetByteCount()));
    return true;
  };
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
  kit::IPAddressAndPort senderAddress;
  ASSERT_TRUE(receive(first, senderAddress));
  ASSERT_TRUE(receive(second, senderAddress));
  EXPECT_EQ(ReadHeader(first).firstIndex, 0u);
  EXPECT_EQ(ReadHeader(first).frameCount, 171);
  EXPECT_EQ(ReadHeader(second).firstIndex, 171u);
  EXPECT_EQ(ReadHeader(second).frameCount, 29);

  const std::vector<uint8_t> request = ResendRequest(0);
  ASSERT_EQ(kit::SendDatagram(listenerSocket, request.data(), 8, senderAddress).GetByteCount(), 8);
  std::vector<uint8_t> resent;
  kit::IPAddressAndPort resentFrom;
  ASSERT_TRUE(receive(resent, resentFrom));
  EXPECT_EQ(resent, first);
  EXPECT_EQ(resentFrom, senderAddress);

  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
}

// A listener whose port nobody receives at: the system reports each datagram sent there (an
// error report, read at every turn), while its sends report success. After kUnreachableMicros
// of reports it is let go; the listener beside it keeps every datagram.
TEST_F(UDPAudioNetSenderSessionTest, AListenerTheSystemReportsUnreachableIsLetGo) {
  orvane::testing::ScopedFakeClock clock;
  LogCapture log;
  log.SilenceConsole();
  const kit::ConstSocketRef listenerSocket = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  kit::ConstSocketRef closedSocket = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  ASSERT_TRUE(listenerSocket && closedSocket);
  uint16_t listenerPort = 0;
  uint16_t closedPort = 0;
  ASSERT_TRUE(
      kit::BindUDPSocket(listenerSocket, 0, &listenerPort, kit::IPV4_LOOPBACK_ADDRESS).IsOK());
  ASSERT_TRUE(kit::SetSocketBlocking(listenerSocket, false).IsOK());
  ASSERT_TRUE(kit::BindUDPSocket(closedSocket, 0, &closedPort, kit::IPV4_LOOPBACK_ADDRESS).IsOK());
  closedSocket.Reset();
  AddListener("127.0.0.1", listenerPort);
  AddListener("127.0.0.1", closedPort);
  UDPAudioNetSenderSessionRef sender = AddSender();
  if (kit::EnableDatagramErrorReports(DataIOOf(sender)->GetSocket()) == kit::Unimplemented) {
    GTEST_SKIP() << "the system gives no error reports";
  }
  sender->UpdateUDPDestinations();
  ASSERT_EQ(Destinations(sender).size(), 2u);

  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  uint64_t numReceived = 0;
  uint64_t numSent = 0;
  uint64_t letGoAfter = 0;
  for (uint64_t t = 0; t < 2 * UDPAudioNetSenderSession::kUnreachableMicros && letGoAfter == 0;
       t += 10 * 1000) {
    clock.Advance(10 * 1000);
    sender->MessageReceivedFromSession(
        *supervisor_,
        MakeUpload("stream", static_cast<int64_t>(numSent * 1000),
                   {MakeChunk(StereoFloatStream(), 1, numSent * 1000)}),
        nullptr);
    ++numSent;
    ASSERT_FALSE(sender->DoOutput(kit::AbstractMessageIOGateway::kUnlimitedBytes).IsError());
    // The system's report of this datagram comes back before the next turn (loopback).
    if (!WaitForSocket(listenerSocket, false, RealClock::now() + orvane::testing::kSafetyBound)) {
      FAIL() << "the listener beside it missed a datagram";
    }
    uint8_t buffer[1500];
    while (kit::ReceiveDatagram(listenerSocket, buffer, sizeof(buffer)).GetByteCount() > 0) {
      ++numReceived;
    }
    const std::vector<std::string> now = Destinations(sender);
    if (std::find(now.begin(), now.end(), closed) == now.end()) letGoAfter = t + 10 * 1000;
  }
  EXPECT_GE(letGoAfter, UDPAudioNetSenderSession::kUnreachableMicros);
  EXPECT_LE(letGoAfter, UDPAudioNetSenderSession::kUnreachableMicros + 50 * 1000);
  EXPECT_EQ(numReceived, numSent);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "at " + closed + " of stream [stream] cannot be reached"))
      << log.Dump();
}

// The sender's socket with room for a given number of datagrams more, after which a send would
// block (the socket or the link is full). It keeps what it would have sent, and where to.
class FillingSocketDataIO : public kit::UDPSocketDataIO {
 public:
  explicit FillingSocketDataIO(const kit::ConstSocketRef& socket)
      : kit::UDPSocketDataIO(socket, false) {}
  kit::IoResult WriteTo(const void* /*buffer*/, uint32_t size,
                        const kit::IPAddressAndPort& destination) override {
    if (destination.ToString().StdString() == failing) return failError;
    if (room == 0) return 0;
    --room;
    sentTo.push_back(destination.ToString().StdString());
    return static_cast<int32_t>(size);
  }
  uint32_t room = 1000;
  std::vector<std::string> sentTo;
  // A destination ("address:port") whose sends fail with failError (0: would block) whatever
  // the room.
  std::string failing;
  kit::IoResult failError = 0;
};

class FillingSender : public UDPAudioNetSenderSession {
 public:
  FillingSender() : UDPAudioNetSenderSession(kStream, StereoFloatStream(), kAllInterfaces) {}
  kit::DataIORef CreateDataIO(const kit::ConstSocketRef& socket) override {
    io_.SetRef(new FillingSocketDataIO(socket));
    SetDestinationsDirty();
    return kit::DataIORef(io_);
  }
  FillingSocketDataIO& GetIO() { return *io_; }

 private:
  kit::Ref<FillingSocketDataIO> io_;
};

// What the listener session was told: the codes of the Messages it sent its client.
std::vector<uint32_t> Told(const kit::Ref<TCPListener>& listener) { return listener->told; }

bool HasSubscriberNode(const kit::Ref<TCPListener>& listener) {
  const kit::DataNodeRef& node = listener->GetSessionNode();
  return node && node->GetDescendant("ansbase/subs/stream");
}

// A sender on a socket that fills, its TCP listeners (each from an address of its own, their
// joins counted), and datagrams sent one at a time as the engine's output would come.
class UplinkTest : public UDPAudioNetSenderSessionTest {
 protected:
  using Sent = std::vector<std::string>;

  void SetUp() override {
    log_.SilenceConsole();
    PublishStream();
    ASSERT_TRUE(server_.AddNewSession(sender_, kit::ConstSocketRef()).IsOK());
  }
  // The engine's supervisor publishes the stream by UDP unicast: its subscriber nodes are joins.
  // Its events collect in a transceiver thread object that never runs.
  void PublishStream() {
    publisher_.SetRef(new AudioNetThreadSupervisorSession(kit::GNIIFlags(0x1F)));
    publisher_->SetOwnerThread(&publisherOwner_);
    ASSERT_TRUE(server_.AddNewSession(publisher_, kit::ConstSocketRef()).IsOK());
    ASSERT_TRUE(
        publisher_->MessageReceivedFromOwner(sendertest::PublishStreamCommand(kStream), 0).IsOK());
  }
  // A listener from 127.0.0.<n> at port 5000 + n joins.
  kit::Ref<TCPListener> Join(int n, int port = 0) {
    const std::string host = "127.0.0." + std::to_string(n);
    kit::Ref<TCPListener> listener(
        new TCPListener(hosts_.emplace_back(host).c_str(), 0u, uint64_t{0}));
    listener->SetListenerJoinBounds(bounds_);
    EXPECT_TRUE(server_.AddNewSession(listener, kit::ConstSocketRef()).IsOK());
    (void)listener->SetDataNode(kSubscriberPath, PortPayload(port != 0 ? port : 5000 + n));
    sender_->UpdateUDPDestinations();
    return listener;
  }
  void Leave(const kit::Ref<TCPListener>& listener) {
    (void)listener->RemoveDataNodes("ansbase/subs/stream");
    sender_->UpdateUDPDestinations();
  }
  // One datagram with room for `room` sends, `stepMicros` after the one before; who had it.
  Sent SendOne(uint32_t room, uint64_t stepMicros = kStepMicros) {
    clock_.Advance(stepMicros);
    sender_->GetIO().sentTo.clear();
    sender_->GetIO().room = room;
    sender_->MessageReceivedFromSession(*supervisor_,
                                        MakeUpload("stream", static_cast<int64_t>(nextIndex_),
                                                   {MakeChunk(StereoFloatStream(), 1, nextIndex_)}),
                                        nullptr);
    nextIndex_ += 1000;
    (void)sender_->DoOutput(kit::AbstractMessageIOGateway::kUnlimitedBytes);
    // Let-go listeners' nodes went: the sender learns it as it would at its next pulse.
    sender_->UpdateUDPDestinations();
    return sender_->GetIO().sentTo;
  }
  // Datagrams for `micros` with that room each; false once one did not reach `mustHave`.
  bool SendFor(uint64_t micros, uint32_t room, const std::string& mustHave = "") {
    bool allHad = true;
    for (uint64_t t = 0; t < micros; t += kStepMicros) {
      const Sent sent = SendOne(room);
      if (!mustHave.empty() && std::find(sent.begin(), sent.end(), mustHave) == sent.end()) {
        allHad = false;
      }
    }
    return allHad;
  }
  static bool WasLetGo(const kit::Ref<TCPListener>& listener) {
    return Told(listener) == std::vector<uint32_t>{kit::STORAGE_RESULT_ACCESSDENIED} &&
           !HasSubscriberNode(listener);
  }
  std::vector<std::string> Served() const {
    kit::Queue<kit::IPAddressAndPort> served;
    sender_->GetServedDestinations(served);
    std::vector<std::string> texts;
    for (const kit::IPAddressAndPort& d : served) texts.push_back(d.ToString().StdString());
    return texts;
  }

  const kit::String kSubscriberPath =
      AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + kStream;
  // A datagram each hundredth of a second, as a stream of 48 kHz in chunks of 480 frames.
  static constexpr uint64_t kStepMicros = 10 * 1000;
  orvane::testing::ScopedFakeClock clock_;
  LogCapture log_;
  kit::Ref<FillingSender> sender_{new FillingSender()};
  ListenerJoinBoundsRef bounds_{new ListenerJoinBounds(ListenerJoinBounds::Limits{8, 1000})};
  std::deque<std::string> hosts_;
  uint64_t nextIndex_ = 0;
  kit::MessageTransceiverThread publisherOwner_;
  AudioNetThreadSupervisorSessionRef publisher_;
};

// A listener that rewrites its subscriber node with a new port keeps its place: the first one
// still has each datagram first, at its new port, and a full uplink still lets the newest go.
TEST_F(UplinkTest, AListenerThatRewritesItsNodeWithANewPortKeepsItsPlace) {
  const kit::Ref<TCPListener> first = Join(1);
  Join(2);
  const kit::Ref<TCPListener> third = Join(3);
  (void)first->SetDataNode(kSubscriberPath, PortPayload(6001));
  sender_->UpdateUDPDestinations();
  EXPECT_EQ(Served(), (Sent{"127.0.0.1:6001", "127.0.0.2:5002", "127.0.0.3:5003"}));
  EXPECT_EQ(SendOne(1000), (Sent{"127.0.0.1:6001", "127.0.0.2:5002", "127.0.0.3:5003"}));
  EXPECT_TRUE(SendFor(1500 * 1000, 2, "127.0.0.1:6001"));
  EXPECT_TRUE(Told(first).empty());
  EXPECT_TRUE(WasLetGo(third));
}

// Full means mostly cut: a socket full for one datagram every 150 ms (a moment's EAGAIN, as on
// Wi-Fi) costs the newest those datagrams, which they ask again, never their place.
TEST_F(UplinkTest, ASocketFullForOneDatagramNowAndThenLetsNobodyGo) {
  const std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3)};
  for (int i = 0; i < 30; ++i) {  // 4.5 s
    EXPECT_EQ(SendOne(2), (Sent{"127.0.0.1:5001", "127.0.0.2:5002"}));
    (void)SendFor(140 * 1000, 1000);
  }
  for (const kit::Ref<TCPListener>& listener : listeners) EXPECT_TRUE(Told(listener).empty());
  EXPECT_EQ(Served().size(), 3u);
  EXPECT_FALSE(log_.Contains(kit::LogLevel::Warning, "The uplink is full")) << log_.Dump();
}

// When most datagrams of a window miss the newest for want of room, the sender keeps the
// listeners the uplink carried and lets the rest go at once, told; two cuts 10 ms apart after
// that cost nobody else. The room is learned: a newcomer beyond it is refused (told) until a
// listener leaves, and after a long while at its room without a full window, one more may try.
TEST_F(UplinkTest, AFullUplinkLetsGoThoseBeyondWhatItCarriedOnceAndRefusesBeyondItsRoom) {
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4), Join(5)};
  // Room for three sends a datagram: the first three have every datagram.
  uint64_t waited = 0;
  while (!WasLetGo(listeners[4]) && waited < 3 * UDPAudioNetSenderSession::kFullWindowMicros) {
    EXPECT_EQ(SendOne(3), (Sent{"127.0.0.1:5001", "127.0.0.2:5002", "127.0.0.3:5003"}));
    waited += kStepMicros;
  }
  EXPECT_TRUE(WasLetGo(listeners[4]));
  EXPECT_TRUE(WasLetGo(listeners[3])) << "as many as needed go at once";
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning,
                            "The uplink is full: stopped sending to the newest listener"))
      << log_.Dump();
  EXPECT_EQ(bounds_->GetNumListeners(kit::IPAddress()), 3u) << "their joins were given back";

  // Two cuts 10 ms apart soon after: the third keeps its place.
  EXPECT_TRUE(SendFor(60 * 1000, 1000, "127.0.0.3:5003"));
  EXPECT_EQ(SendOne(2), (Sent{"127.0.0.1:5001", "127.0.0.2:5002"}));
  EXPECT_EQ(SendOne(2), (Sent{"127.0.0.1:5001", "127.0.0.2:5002"}));
  EXPECT_TRUE(SendFor(3 * UDPAudioNetSenderSession::kFullWindowMicros, 1000, "127.0.0.3:5003"));
  EXPECT_TRUE(Told(listeners[2]).empty());

  // Beyond the room: refused and told, also one let go that comes back.
  listeners.push_back(Join(6));
  EXPECT_TRUE(WasLetGo(listeners[5]));
  listeners.push_back(Join(4, 5104));
  EXPECT_TRUE(WasLetGo(listeners[6]));
  EXPECT_EQ(SendOne(1000), (Sent{"127.0.0.1:5001", "127.0.0.2:5002", "127.0.0.3:5003"}));
  // One leaves: one may join.
  Leave(listeners[1]);
  listeners.push_back(Join(7));
  EXPECT_TRUE(Told(listeners[7]).empty());
  EXPECT_EQ(SendOne(1000), (Sent{"127.0.0.1:5001", "127.0.0.3:5003", "127.0.0.7:5007"}));
  // At its room without a full window for the probe interval: one more may try.
  EXPECT_TRUE(SendFor(UDPAudioNetSenderSession::kProbeIntervalMicros, 1000));
  listeners.push_back(Join(8));
  EXPECT_TRUE(Told(listeners[8]).empty());
  EXPECT_EQ(Served().size(), 4u);
}

// Behind a deep link queue the socket takes every datagram, only later and later: nothing is
// cut, nobody loses, and the stream's own queue grows, every listener falling behind live. A
// growing backlog makes the uplink full: the newest go, told, for the share of the audio that
// went out (three quarters of five listeners: three), and once it drains nobody else goes; a
// third of the datagrams waiting for room is no full host queue.
TEST_F(UplinkTest, AStreamFallingBehindLiveLetsTheNewestGo) {
  const std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4),
                                                        Join(5)};
  // The socket takes three datagrams every fourth step (40 ms), in one go: each datagram reaches
  // all five when it goes, a third of them having waited, and the queue grows by a quarter of
  // the stream's datagrams each second.
  size_t letGoAfter = 0;
  for (int step = 0; step < 400 && letGoAfter == 0; ++step) {
    const Sent sent = SendOne(step % 4 == 3 ? 15 : 0);
    EXPECT_EQ(sent.size() % 5, 0u);
    if (WasLetGo(listeners[4])) letGoAfter = static_cast<size_t>(step) + 1;
  }
  ASSERT_NE(letGoAfter, 0u) << log_.Dump();
  EXPECT_TRUE(WasLetGo(listeners[3]));
  EXPECT_TRUE(Told(listeners[2]).empty());
  EXPECT_EQ(Served(), (Sent{"127.0.0.1:5001", "127.0.0.2:5002", "127.0.0.3:5003"}));
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning,
                            "The uplink is full: stopped sending to the newest listener"))
      << log_.Dump();
  // The backlog drains at three sends a datagram: the three stay.
  EXPECT_TRUE(SendFor(3 * UDPAudioNetSenderSession::kFullWindowMicros, 5, "127.0.0.1:5001"));
  EXPECT_EQ(Served().size(), 3u);
}

// A listener that cannot be reached (its sends fail, or would block while the others' go) costs
// nobody else a datagram, the first listener's own trouble included, and after
// kUnreachableMicros of nothing but failures it is let go: told, its node, its place in the
// send order and its join given back.
TEST_F(UplinkTest, AListenerThatCannotBeReachedCostsNobodyElseAndIsLetGo) {
  struct Case {
    const char* name;
    int failing;  // which listener, 1 the first
    kit::IoResult error;
  };
  const Case cases[] = {
      {"a later one's sends fail", 2, kit::IoResult(kit::Status("No route to host"))},
      {"a later one's sends would block", 2, kit::IoResult(0)},
      {"the first one's sends would block", 1, kit::IoResult(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3)};
    const std::string failing =
        "127.0.0." + std::to_string(c.failing) + ":" + std::to_string(5000 + c.failing);
    const std::string other = c.failing == 1 ? "127.0.0.2:5002" : "127.0.0.1:5001";
    sender_->GetIO().failing = failing;
    sender_->GetIO().failError = c.error;
    const uint32_t joinsBefore = bounds_->GetNumListeners(kit::IPAddress());

    const kit::Ref<TCPListener>& gone = listeners[static_cast<size_t>(c.failing - 1)];
    EXPECT_TRUE(SendFor(UDPAudioNetSenderSession::kUnreachableMicros - kStepMicros, 1000, other));
    EXPECT_TRUE(Told(gone).empty()) << "a moment's trouble is no vanished listener";
    EXPECT_TRUE(SendFor(2 * kStepMicros, 1000, "127.0.0.3:5003"));
    EXPECT_TRUE(WasLetGo(gone));
    for (const kit::Ref<TCPListener>& listener : listeners) {
      if (listener != gone) {
        EXPECT_TRUE(Told(listener).empty());
      }
    }
    EXPECT_EQ(bounds_->GetNumListeners(kit::IPAddress()), joinsBefore - 1);
    EXPECT_EQ(Served().size(), 2u);
    EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning, "cannot be reached")) << log_.Dump();
    // Its place is given back: a newcomer is served after those who stay.
    listeners.push_back(Join(9));
    EXPECT_EQ(Served().back(), "127.0.0.9:5009");

    sender_->GetIO().failing.clear();
    for (const kit::Ref<TCPListener>& listener : listeners) Leave(listener);
    clock_.Advance(2 * UDPAudioNetSenderSession::kFullWindowMicros);
  }
}

// Datagrams for `micros`, the listeners named asking again for every lossEvery-th of them (the
// sends all report success: the link beyond the host drops them).
class LossReportTest : public UplinkTest {
 protected:
  // With delaySteps, each request is for the datagram sent that many datagrams earlier (the
  // link's queue delays what the listeners see), and only for those before lostBefore_.
  void SendLosing(uint64_t micros, const std::vector<int>& losing, uint64_t lossEvery = 10,
                  uint64_t delaySteps = 0) {
    for (uint64_t t = 0; t < micros; t += kStepMicros) {
      (void)SendOne(1000);
      if (++numSent_ % lossEvery != 0) continue;
      const uint64_t back = (delaySteps + 1) * 1000;
      if (nextIndex_ < back || nextIndex_ - back >= lostBefore_) continue;
      for (int n : losing) {
        const std::vector<uint8_t> request = ResendRequest(nextIndex_ - back);
        kit::IPAddress address;
        ASSERT_TRUE(address.SetFromString(("127.0.0." + std::to_string(n)).c_str()).IsOK());
        const auto it = ports_.find(n);
        const uint16_t port = static_cast<uint16_t>(it != ports_.end() ? it->second : 5000 + n);
        GatewayOf(sender_)->HandleIncomingDatagram(request.data(), 8,
                                                   kit::IPAddressAndPort(address, port));
      }
    }
  }
  std::map<int, int> ports_;
  uint64_t numSent_ = 0;
  uint64_t lostBefore_ = UINT64_MAX;
};

// Behind a deep link queue the listeners see their losses late and ask only for datagrams that
// have left the cache: their requests still tell of the full uplink, and the newest goes. The
// requests for what was sent before it went keep coming for as long again; they tell of the
// load already shed, and nobody else goes for them.
TEST_F(LossReportTest, LateLossReportsLetTheNewestGoOnceForOneEpisode) {
  // Three seconds late: three times the cache's span at a datagram each 10 ms.
  constexpr uint64_t kDelaySteps = 300;
  static_assert(kDelaySteps * kStepMicros < AudioNetUDPSenderGateway::kLossAgeMicros, "");
  ASSERT_GT(kDelaySteps, AudioNetUDPSenderGateway::kMaxCachedPackets);
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4)};
  EXPECT_TRUE(SendFor(4 * UDPAudioNetSenderSession::kFullWindowMicros, 1000));
  listeners.push_back(Join(5));  // one more than the link carries

  uint64_t waited = 0;
  while (!WasLetGo(listeners[4]) && waited < 15 * UDPAudioNetSenderSession::kFullWindowMicros) {
    SendLosing(kStepMicros, {1, 2, 3}, 10, kDelaySteps);
    ASSERT_FALSE(HasFatalFailure());
    waited += kStepMicros;
  }
  EXPECT_TRUE(WasLetGo(listeners[4]));
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning,
                            "The uplink is full: stopped sending to the newest listener"))
      << log_.Dump();
  // The link carries the four from now on; the losses of what it held keep coming back.
  lostBefore_ = nextIndex_;
  SendLosing(2 * kDelaySteps * kStepMicros, {1, 2, 3}, 10, kDelaySteps);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Told(listeners[i]).empty()) << i;
  EXPECT_EQ(Served().size(), 4u);
}

// A brief outage: every listener misses 2.5 s of datagrams, then asks for each of them at once,
// three times over. It costs nobody a place.
TEST_F(LossReportTest, ABurstOfRequestsAfterABriefOutageLetsNobodyGo) {
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4), Join(5)};
  EXPECT_TRUE(SendFor(2 * UDPAudioNetSenderSession::kFullWindowMicros, 1000));
  const uint64_t gapStart = nextIndex_;
  EXPECT_TRUE(SendFor(2500 * 1000, 1000));
  const uint64_t gapEnd = nextIndex_;
  for (int round = 0; round < 3; ++round) {
    for (int n = 1; n <= 5; ++n) {
      kit::IPAddress address;
      ASSERT_TRUE(address.SetFromString(("127.0.0." + std::to_string(n)).c_str()).IsOK());
      for (uint64_t index = gapStart; index < gapEnd; index += 1000) {
        const std::vector<uint8_t> request = ResendRequest(index);
        GatewayOf(sender_)->HandleIncomingDatagram(
            request.data(), 8, kit::IPAddressAndPort(address, static_cast<uint16_t>(5000 + n)));
      }
    }
    EXPECT_TRUE(SendFor(30 * 1000, 1000));
  }
  EXPECT_TRUE(SendFor(10 * UDPAudioNetSenderSession::kFullWindowMicros, 1000));
  for (const kit::Ref<TCPListener>& listener : listeners) EXPECT_TRUE(Told(listener).empty());
  EXPECT_EQ(Served().size(), 5u);
  EXPECT_FALSE(log_.Contains("The uplink is full")) << log_.Dump();
}

// The link beyond the host drops datagrams its sends reported as sent; the listeners served
// longest ask again for them, together: the uplink is full. The newest goes, told, and the
// listeners it carried before keep their audio (the first one at the port it moved to keeps
// its place); a newcomer is refused, told, until 30 s without loss let one more in.
TEST_F(LossReportTest, LossReportedByTheOldestListenersMakesTheUplinkFullAndTheNewestGo) {
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4)};
  (void)listeners[0]->SetDataNode(kSubscriberPath, PortPayload(6001));
  ports_[1] = 6001;
  sender_->UpdateUDPDestinations();
  EXPECT_TRUE(SendFor(2 * UDPAudioNetSenderSession::kFullWindowMicros, 1000));
  listeners.push_back(Join(5));  // one more than the link carries

  uint64_t waited = 0;
  while (!WasLetGo(listeners[4]) && waited < 10 * UDPAudioNetSenderSession::kFullWindowMicros) {
    SendLosing(kStepMicros, {1, 2, 3});
    ASSERT_FALSE(HasFatalFailure());
    waited += kStepMicros;
  }
  EXPECT_TRUE(WasLetGo(listeners[4]));
  EXPECT_LE(waited, (UplinkJudgement::kLosingWindowsForFull + 1) *
                        UDPAudioNetSenderSession::kFullWindowMicros);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Told(listeners[i]).empty()) << i;
  EXPECT_EQ(Served(),
            (Sent{"127.0.0.1:6001", "127.0.0.2:5002", "127.0.0.3:5003", "127.0.0.4:5004"}));
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning,
                            "The uplink is full: stopped sending to the newest listener"))
      << log_.Dump();
  EXPECT_EQ(bounds_->GetNumListeners(kit::IPAddress()), 4u) << "its join was given back";

  // Beyond the room: refused and told (a second later, the log's next line).
  EXPECT_TRUE(SendFor(UDPAudioNetSenderSession::kFullWindowMicros, 1000, "127.0.0.1:6001"));
  listeners.push_back(Join(6));
  EXPECT_TRUE(WasLetGo(listeners[5]));
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning, "The uplink is full: refused the new listener"))
      << log_.Dump();
  // 30 s without loss: one more may try.
  SendLosing(UplinkJudgement::kProbeIntervalMicros + UDPAudioNetSenderSession::kFullWindowMicros,
             {});
  listeners.push_back(Join(7));
  EXPECT_TRUE(Told(listeners[6]).empty());
  EXPECT_EQ(Served().size(), 5u);
}

// One listener asking again for a tenth of its datagrams, for a minute, the first one too: its
// own path's trouble. Nobody is let go for it.
TEST_F(LossReportTest, OneListenerLosingAloneLetsNobodyGo) {
  for (int losing : {1, 3}) {
    SCOPED_TRACE(losing);
    std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4)};
    SendLosing(60 * UDPAudioNetSenderSession::kFullWindowMicros, {losing}, 5);
    for (const kit::Ref<TCPListener>& listener : listeners) EXPECT_TRUE(Told(listener).empty());
    EXPECT_EQ(Served().size(), 4u);
    EXPECT_FALSE(log_.Contains("The uplink is full")) << log_.Dump();
    for (const kit::Ref<TCPListener>& listener : listeners) Leave(listener);
  }
}

// When the uplink is full, a listener whose TCP peer has gone silent goes before the newest one
// that answers.
TEST_F(LossReportTest, AListenerThatSeemsGoneGoesBeforeTheNewestOneThatAnswers) {
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4)};
  EXPECT_TRUE(SendFor(2 * UDPAudioNetSenderSession::kFullWindowMicros, 1000));
  // Found silent at checks spanning kSeemsGoneAfterMicros, acknowledging nothing.
  for (uint64_t after = 0; after <= AudioNetTCPSession::kSeemsGoneAfterMicros;
       after += AudioNetTCPSession::kPeerCheckIntervalMicros) {
    listeners[1]->silentMicros = AudioNetTCPSession::kSeemsGoneAfterMicros + after;
    listeners[1]->Pulse(kit::PulseArgs(clock_.Now() + after, 0));
  }
  ASSERT_TRUE(listeners[1]->SeemsGone());
  SendLosing(
      (UplinkJudgement::kLosingWindowsForFull + 1) * UDPAudioNetSenderSession::kFullWindowMicros,
      {1, 3, 4});
  EXPECT_TRUE(WasLetGo(listeners[1]));
  EXPECT_TRUE(Told(listeners[3]).empty());
  EXPECT_EQ(Served(), (Sent{"127.0.0.1:5001", "127.0.0.3:5003", "127.0.0.4:5004"}));
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Warning, "which seems gone")) << log_.Dump();
}

// When the host's queue is full for a moment, one listener's send may not go while the next
// one's does: that listener misses that datagram and nothing more. Neither the judgement right
// after it nor any other takes it for gone: when the uplink is full, the first listener, whose
// sends the queue refuses every other datagram, keeps its place and the newest goes.
class MomentaryFailureTest : public LossReportTest, public ::testing::WithParamInterface<int> {};

TEST_P(MomentaryFailureTest, AListenerWhoseSendDidNotGoAMomentAgoDoesNotSeemGone) {
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4)};
  EXPECT_TRUE(SendFor(2 * UDPAudioNetSenderSession::kFullWindowMicros, 1000));
  listeners.push_back(Join(5));  // one more than the link carries
  uint64_t step = 0;
  while (!WasLetGo(listeners[4]) && !WasLetGo(listeners[0]) &&
         step * kStepMicros < 10 * UDPAudioNetSenderSession::kFullWindowMicros) {
    // The parameter decides whether the judgement's own datagram is one that did not go.
    const bool fails = step++ % 2 == static_cast<uint64_t>(GetParam());
    sender_->GetIO().failing = fails ? "127.0.0.1:5001" : "";
    SendLosing(kStepMicros, {2, 3});
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_TRUE(WasLetGo(listeners[4]));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Told(listeners[i]).empty()) << i;
  EXPECT_FALSE(log_.Contains("which seems gone")) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(EitherDatagram, MomentaryFailureTest, ::testing::Values(0, 1));

// A listener seems gone when its peer is found silent, with something outstanding and nothing
// acknowledged since, at checks that span kSeemsGoneAfterMicros. A peer that is there is silent
// for a round trip each time a keep-alive or a probe goes out after a long quiet, and when the
// link is full its probe may be lost: the next goes 2 s later. Neither may make it seem gone (it
// would go first when the uplink is full, the first listener too). How long since its last
// acknowledgement says nothing of that: a quiet connection has none for seconds.
TEST_F(LossReportTest, AListenerSeemsGoneOnlyWhenSilentAtChecksSpanningItsTime) {
  constexpr uint64_t kS = 1000 * 1000;
  static_assert(AudioNetTCPSession::kSeemsGoneAfterMicros == 3 * kS, "the cases count 3 s");
  static_assert(AudioNetTCPSession::kPeerCheckIntervalMicros == kS, "a check a second");
  struct Case {
    const char* name;
    std::vector<uint64_t> silentAtChecks;  // a check a second, 0: nothing outstanding
    const char* seemsGone;                 // after each check: 'G' seems gone, '-' does not
  };
  const Case cases[] = {
      {"caught awaiting one answer after a long quiet", {30 * kS}, "-"},
      {"answered between two such checks", {30 * kS, 0, 30 * kS}, "---"},
      {"silent at two checks", {30 * kS, 31 * kS}, "--"},
      {"silent at two checks, long enough at the second", {2 * kS, 3 * kS}, "--"},
      {"silent at two checks, too briefly", {kS, 2 * kS}, "--"},
      {"one probe lost after a long quiet, the next one answered", {30 * kS, 31 * kS, 32 * kS, 0},
       "----"},
      {"answered between checks, found silent again",
       {30 * kS, 31 * kS, kS / 2, 3 * kS / 2, 5 * kS / 2},
       "-----"},
      {"silent at checks spanning 3 s, then answering", {30 * kS, 31 * kS, 32 * kS, 33 * kS, 0},
       "---G-"},
      {"silent at checks spanning 3 s from a short quiet", {kS, 2 * kS, 3 * kS, 4 * kS}, "---G"},
  };
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kit::Ref<TCPListener> listener = Join(port++);
    uint64_t at = clock_.Now();
    std::string seemsGone;
    for (const uint64_t silent : c.silentAtChecks) {
      listener->silentMicros = silent;
      listener->Pulse(kit::PulseArgs(at, 0));
      seemsGone += listener->SeemsGone() ? 'G' : '-';
      at += AudioNetTCPSession::kPeerCheckIntervalMicros;
    }
    EXPECT_EQ(seemsGone, c.seemsGone);
    Leave(listener);
  }
}

// A window in which one of the older listeners that answer loses puts the uplink in doubt, even
// when it loses alone (nobody goes for that): every listener's connection then probes its peer
// after a second of quiet, so that one that vanished seems gone seconds sooner, until
// kDoubtMicros after the last such window. A window in which only the newest loses does not.
TEST_F(LossReportTest, AnOlderListenerLosingMakesEveryListenerProbeSoonForAWhile) {
  constexpr uint64_t kWindow = UDPAudioNetSenderSession::kFullWindowMicros;
  constexpr uint32_t kSoon = AudioNetTCPSession::kDoubtIdleSeconds;
  constexpr uint32_t kUsual = AudioNetTCPSession::kDeadPeerIdleSeconds;
  std::vector<kit::Ref<TCPListener>> listeners = {Join(1), Join(2), Join(3), Join(4)};
  EXPECT_TRUE(SendFor(2 * kWindow, 1000));
  SendLosing(2 * kWindow, {4}, 5);
  for (const kit::Ref<TCPListener>& listener : listeners) {
    EXPECT_TRUE(listener->probeIdles.empty()) << "the newest losing alone";
  }
  SendLosing(2 * kWindow, {1}, 5);
  for (const kit::Ref<TCPListener>& listener : listeners) {
    EXPECT_TRUE(listener->IsProbingSoon());
    EXPECT_EQ(listener->probeIdles, std::vector<uint32_t>{kSoon}) << "set once";
  }
  EXPECT_EQ(Served().size(), 4u) << "nobody goes for one losing alone";

  const auto pulseAll = [&listeners, this] {
    for (const kit::Ref<TCPListener>& listener : listeners) {
      listener->Pulse(kit::PulseArgs(clock_.Now(), 0));
    }
  };
  EXPECT_TRUE(SendFor(AudioNetTCPSession::kDoubtMicros - 2 * kWindow, 1000));
  pulseAll();
  for (const kit::Ref<TCPListener>& listener : listeners) EXPECT_TRUE(listener->IsProbingSoon());
  // The last window in doubt ended within a window after the losses did.
  EXPECT_TRUE(SendFor(3 * kWindow, 1000));
  pulseAll();
  for (const kit::Ref<TCPListener>& listener : listeners) {
    EXPECT_FALSE(listener->IsProbingSoon());
    EXPECT_EQ(listener->probeIdles, (std::vector<uint32_t>{kSoon, kUsual}));
  }
}

// The socket's send buffer has room for the stream's bursts and, for each listener served, the
// system's queue for one address being resolved, up to a ceiling.
TEST_F(UDPAudioNetSenderSessionTest, TheSendBufferGrowsWithTheListenersServedUpToItsCeiling) {
  constexpr uint32_t kBase = UDPAudioNetSenderSession::kSendBufferBaseBytes;
  constexpr uint32_t kEach = UDPAudioNetSenderSession::kSendBufferBytesPerListener;
  constexpr uint32_t kCeiling = UDPAudioNetSenderSession::kMaxSendBufferBytes;
  constexpr int kAtCeiling = static_cast<int>((kCeiling - kBase) / kEach);
  struct Case {
    int numListeners;
    uint32_t asked;
  };
  const Case cases[] = {{1, kBase + kEach},
                        {3, kBase + 3 * kEach},
                        {kAtCeiling, kCeiling},
                        {kAtCeiling + 5, kCeiling}};
  UDPAudioNetSenderSessionRef sender = AddSender();
  sender->UpdateUDPDestinations();
  EXPECT_EQ(sender->GetSendBufferBytesAsked(), kBase) << "no listener: the stream's bursts";
  std::vector<kit::Ref<Listener>> listeners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numListeners);
    while (static_cast<int>(listeners.size()) < c.numListeners) {
      const int n = static_cast<int>(listeners.size()) + 1;
      listeners.push_back(AddListener("10.2.0.1", 5000 + n));
    }
    sender->UpdateUDPDestinations();
    EXPECT_EQ(Destinations(sender).size(), static_cast<size_t>(c.numListeners));
    EXPECT_EQ(sender->GetSendBufferBytesAsked(), c.asked);
  }
  for (size_t i = 0; i + 1 < listeners.size(); ++i) {
    (void)listeners[i]->RemoveDataNodes("ansbase/subs/stream");
  }
  sender->UpdateUDPDestinations();
  EXPECT_EQ(sender->GetSendBufferBytesAsked(), kBase + kEach) << "it shrinks as they leave";
}

}  // namespace
}  // namespace audionet
