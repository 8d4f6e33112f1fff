// The discovery session on real sockets, inside a private network namespace: pings multicast to
// the discovery groups on `lo` (IPv4) and on a veth pair (IPv6), pongs back by unicast.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audionet/discovery/AudioNetDiscoveryDetectNetworkConfigChangesSession.h"
#include "audionet/discovery/AudioNetDiscoveryServerSession.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/discovery/tests/DiscoveryNamespace.h"
#include "audionet/discovery/tests/DiscoveryTestSupport.h"
#include "kit/net/Socket.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using discovery_testing::ServerNameFilterArchive;
using discovery_testing::TestController;
using kit::ConstSocketRef;
using kit::IPAddress;
using kit::IPAddressAndPort;
using kit::MessageRef;
using orvane::testing::RealClock;
using orvane::testing::ServerThread;
using orvane::testing::TestServer;

constexpr kit::GNIIFlags kAllEnabled(0x1F);
const kit::GNIIFlags kIPv4Flags = kAllEnabled.WithoutBit(kit::GNII_INCLUDE_IPV6_INTERFACES);
const kit::GNIIFlags kIPv6Flags = kAllEnabled.WithoutBit(kit::GNII_INCLUDE_IPV4_INTERFACES);
constexpr const char* kServerName = "com.quenlow.orvane.test";
constexpr uint16_t kTcpPort = 4321;

IPAddressAndPort IPv4Group() {
  return IPAddressAndPort(GetIPv4MulticastAddress(GetDefaultDiscoveryBaseAddress()),
                          DISCOVERY_PORT);
}

MessageRef MakePing(const char* tag) {
  MessageRef ping = kit::GetMessageFromPool(STORAGE_COMMAND_PING);
  EXPECT_TRUE(ping->AddString(DISCOVERY_NAME_TAG, tag).IsOK());
  EXPECT_TRUE(ping->AddInt64(DISCOVERY_NAME_TIME, 987654321).IsOK());
  return ping;
}

std::string TagOf(const MessageRef& msg) {
  kit::String tag;
  if (!msg || msg->FindString(DISCOVERY_NAME_TAG, 0, tag).IsError()) return "<none>";
  return tag.StdString();
}

// A listener: one UDP socket that sends pings and reads pongs.
class Pinger {
 public:
  explicit Pinger(kit::SocketFamily family = kit::SocketFamily::IPv4)
      : socket_(kit::CreateDatagramSocket(family)) {
    const IPAddress local =
        family == kit::SocketFamily::IPv4 ? kit::IPV4_LOOPBACK_ADDRESS : kit::INVALID_IP_ADDRESS;
    EXPECT_TRUE(kit::BindUDPSocket(socket_, 0, &port_, local).IsOK());
    EXPECT_TRUE(kit::SetSocketBlocking(socket_, false).IsOK());
  }

  void Send(const MessageRef& msg, const IPAddressAndPort& to) {
    const kit::ByteBufferRef bytes = msg->FlattenToByteBuffer();
    ASSERT_TRUE(bytes);
    SendBytes(std::vector<uint8_t>(bytes->GetBuffer(), bytes->GetBuffer() + bytes->GetNumBytes()),
              to);
  }
  void SendBytes(const std::vector<uint8_t>& bytes, const IPAddressAndPort& to) {
    const kit::IoResult sent =
        kit::SendDatagram(socket_, bytes.data(), static_cast<uint32_t>(bytes.size()), to);
    ASSERT_EQ(sent.GetByteCount(), static_cast<int32_t>(bytes.size()))
        << sent.GetStatus().GetText();
  }

  // The next pong, waiting up to the safety bound; an empty reference when none came.
  MessageRef Receive() {
    if (!orvane::testing::WaitForSocket(
            socket_, false, RealClock::now() + orvane::testing::kSafetyBound)) {
      return MessageRef(kit::TimedOut);
    }
    return ReceiveWaiting();
  }
  // A pong already here, or an empty reference.
  MessageRef ReceiveWaiting() {
    uint8_t buffer[4096];
    IPAddressAndPort from;
    const kit::IoResult got = kit::ReceiveDatagram(socket_, buffer, sizeof(buffer), &from);
    if (got.GetByteCount() <= 0) return MessageRef(kit::DataNotFound);
    return kit::GetMessageFromPool(buffer, static_cast<uint32_t>(got.GetByteCount()));
  }

  uint16_t GetPort() const { return port_; }

 private:
  ConstSocketRef socket_;
  uint16_t port_ = 0;
};

void ExpectPong(const MessageRef& pong, const char* tag) {
  ASSERT_TRUE(pong) << "no pong: " << pong.GetStatus().GetText();
  EXPECT_EQ(pong->what, STORAGE_RESULT_PONG);
  kit::String name;
  EXPECT_TRUE(pong->FindString(DISCOVERY_NAME_SERVER_NAME, 0, name).IsOK());
  EXPECT_STREQ(name.Cstr(), kServerName);
  EXPECT_EQ(pong->GetInt32(DISCOVERY_NAME_COMPATIBILITY_VERSION), 1);
  EXPECT_EQ(pong->GetInt16(DISCOVERY_NAME_TCP_PORT), static_cast<int16_t>(kTcpPort));
  EXPECT_EQ(TagOf(pong), tag);
  EXPECT_EQ(pong->GetInt64(DISCOVERY_NAME_TIME), 987654321);
}

class AudioNetDiscoveryNetworkTest : public ::testing::Test {
 protected:
  void EnterNamespace() {
    std::string whyNot;
    if (!discovery_testing::EnterDiscoveryNamespace(&whyNot)) {
      skipped_ = true;
      GTEST_SKIP() << whyNot;
    }
  }
  void SetUp() override { log_.SilenceConsole(); }

  // Adds the session to the server (which asks it for its socket and adds its companion).
  void AddSession(kit::GNIIFlags flags) {
    session_.SetRef(new AudioNetDiscoveryServerSession(&controller_, flags, DISCOVERY_PORT));
    ASSERT_TRUE(server_.AddNewSession(session_).IsOK());
    discoverable_.store(session_->IsDiscoverable());
    server_.onCycleEnd = [this] {
      socketInUse_.store(kit::GetSocketDescriptor(session_->GetSessionReadSelectSocket()));
      discoverable_.store(session_->IsDiscoverable());
      AudioNetDiscoveryDetectNetworkConfigChangesSession* notifier = session_->GetChangeNotifier();
      uint64_t reportTime = notifier != nullptr ? notifier->GetReportTime() : kit::TIME_NEVER;
      if (plainDetector_) reportTime = std::min(reportTime, plainDetector_->GetReportTime());
      reportTime_.store(reportTime);
    };
  }
  // Moves the kit's clock past each change report the companion schedules, one after the other
  // (the system may still be reporting the change made just before), until done() holds.
  bool DeliverChangeReportsUntil(const std::function<bool()>& done) {
    const auto deadline = RealClock::now() + orvane::testing::kSafetyBound;
    while (!done()) {
      if (RealClock::now() > deadline) return false;
      if (reportTime_.load() != kit::TIME_NEVER) {
        clock_.Advance(kit::DetectNetworkConfigChangesSession::kDefaultReportDelayMicros);
      }
      if (!thread_->Step()) return false;
    }
    return true;
  }
  void StartServer() {
    thread_.reset(new ServerThread(server_));
    thread_->Start();
  }
  void TearDown() override {
    if (thread_) {
      thread_->Stop();
      EXPECT_TRUE(thread_->Join().IsOK());
      thread_.reset();
    }
    if (!skipped_) server_.Cleanup();
  }

  kit::CompleteSetupSystem setup_;
  orvane::testing::LogCapture log_;
  orvane::testing::ScopedFakeClock clock_;
  TestController controller_{kServerName, kTcpPort};
  TestServer server_;
  AudioNetDiscoveryServerSessionRef session_;
  std::unique_ptr<ServerThread> thread_;
  std::atomic<kit::SocketDescriptor> socketInUse_{kit::INVALID_SOCKET_DESCRIPTOR};
  std::atomic<bool> discoverable_{false};
  // The earliest change report pending in the server's detectors.
  std::atomic<uint64_t> reportTime_{kit::TIME_NEVER};
  // A detector beside the companion, as the streaming server has (set before AddSession).
  kit::Ref<kit::DetectNetworkConfigChangesSession> plainDetector_;
  bool skipped_ = false;
};

TEST_F(AudioNetDiscoveryNetworkTest, IPv4PingOnLoopbackGetsThePong) {
  EnterNamespace();
  if (skipped_) return;
  AddSession(kIPv4Flags);
  ASSERT_TRUE(session_->GetSessionReadSelectSocket()) << log_.Dump();
  EXPECT_TRUE(log_.ContainsExactly(kit::LogLevel::Info,
                                   "AudioNetDiscoveryServerSession:  IPv4 discovery is ready on "
                                   "UDP port 35122: listeners on this network can find this "
                                   "sender.\n"))
      << log_.Dump();
  EXPECT_TRUE(session_->IsDiscoverable());
  StartServer();
  Pinger pinger;
  pinger.Send(MakePing("v4"), IPv4Group());
  ExpectPong(pinger.Receive(), "v4");
  EXPECT_EQ(controller_.GetSources().at(0),
            IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, pinger.GetPort()));
}

TEST_F(AudioNetDiscoveryNetworkTest, WithoutAMulticastRouteTheLogSaysSoAndADirectPingIsAnswered) {
  EnterNamespace();
  if (skipped_) return;
  ASSERT_TRUE(discovery_testing::RunCommand("ip route del 224.0.0.0/4 dev lo"));
  AddSession(kIPv4Flags);
  ASSERT_TRUE(session_->GetSessionReadSelectSocket()) << "the bound socket stays: " << log_.Dump();
  // The reason in brackets is the system's own text ("No such device" here, "Invalid argument."
  // from Winsock).
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Error,
                            "AudioNetDiscoveryServerSession::CreateDefaultSocket:  Unable to add "
                            "socket to multicast group [239.255.19.14]! ["))
      << log_.Dump();
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Error,
                            "] Listeners cannot find this sender by multicast discovery there; a "
                            "ping sent straight to this machine's UDP port 35122 is still "
                            "answered. A default route, or a route for multicast on the "
                            "listeners' network interface (on Linux `ip route add 224.0.0.0/4 "
                            "dev IFACE`), lets them find it.\n"))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("discovery is ready")) << log_.Dump();
  EXPECT_FALSE(session_->IsDiscoverable());
  StartServer();
  Pinger pinger;
  pinger.Send(MakePing("direct"), IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, DISCOVERY_PORT));
  ExpectPong(pinger.Receive(), "direct");
}

// A multicast route added after a start without one is a change of its own: the socket is
// rebuilt, joins the group, and the log says once that discovery is ready (it never worked before
// in this process, so not "again").
TEST_F(AudioNetDiscoveryNetworkTest, ARouteAddedAfterAFailedStartMakesDiscoveryReady) {
  EnterNamespace();
  if (skipped_) return;
  ASSERT_TRUE(discovery_testing::RunCommand("ip route del 224.0.0.0/4 dev lo"));
  AddSession(kIPv4Flags);
  ASSERT_FALSE(session_->IsDiscoverable());
  StartServer();

  discovery_testing::NetworkChangeWitness witness;
  ASSERT_TRUE(discovery_testing::RunCommand("ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
  std::string whyNot;
  if (!witness.Reported(&whyNot)) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(DeliverChangeReportsUntil([&] { return discoverable_.load(); }))
      << "the route went unnoticed: " << log_.Dump();

  EXPECT_EQ(log_.Count(kit::LogLevel::Info,
                       "AudioNetDiscoveryServerSession:  IPv4 discovery is ready on UDP port "
                       "35122: listeners on this network can find this sender.\n"),
            1u)
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("works again")) << log_.Dump();
  Pinger pinger;
  pinger.Send(MakePing("routed"), IPv4Group());
  ExpectPong(pinger.Receive(), "routed");
}

// `lo`, the namespace's only way to the group, goes down and comes back with its route: the
// outage is told once while it lasts, however many reports come, and the recovery once.
TEST_F(AudioNetDiscoveryNetworkTest, LoopbackDownAndUpIsToldOnceEachWay) {
  EnterNamespace();
  if (skipped_) return;
  std::string whyNot;
  if (!discovery_testing::CanTakeLoopbackDown(&whyNot)) GTEST_SKIP() << whyNot;
  AddSession(kIPv4Flags);
  ASSERT_TRUE(session_->IsDiscoverable()) << log_.Dump();
  StartServer();

  discovery_testing::NetworkChangeWitness witness;
  ASSERT_TRUE(discovery_testing::RunCommand("ip link set lo down"));
  if (!witness.Reported(&whyNot)) {
    EXPECT_TRUE(discovery_testing::RunCommand("ip link set lo up"));
    GTEST_SKIP() << whyNot;
  }
  ASSERT_TRUE(DeliverChangeReportsUntil([&] { return !discoverable_.load(); }))
      << "lo going down went unnoticed: " << log_.Dump();

  // Taking `lo` down dropped the group's route: it comes back by itself after `lo`.
  ASSERT_TRUE(discovery_testing::RunCommand("ip link set lo up"));
  ASSERT_TRUE(discovery_testing::RunCommand("ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
  ASSERT_TRUE(DeliverChangeReportsUntil([&] { return discoverable_.load(); }))
      << "lo coming back went unnoticed: " << log_.Dump();

  EXPECT_EQ(log_.Count(kit::LogLevel::Warning,
                       "AudioNetDiscoveryServerSession:  No network interface for IPv4 "
                       "discovery: listeners cannot discover this sender over IPv4 until one "
                       "comes up; connecting by address and TCP port still works.\n"),
            1u)
      << log_.Dump();
  // That line says it all: no second warning in the address derivation's words.
  EXPECT_EQ(log_.Count("No network interface info available"), 0u) << log_.Dump();
  EXPECT_EQ(log_.Count(kit::LogLevel::Info,
                       "AudioNetDiscoveryServerSession:  IPv4 discovery works again on UDP port "
                       "35122: listeners on this network can find this sender again.\n"),
            1u)
      << log_.Dump();
  EXPECT_EQ(log_.Count("discovery is ready"), 1u) << "only the start is 'ready': " << log_.Dump();
  Pinger pinger;
  pinger.Send(MakePing("back"), IPv4Group());
  ExpectPong(pinger.Receive(), "back");
}

// The server has several detectors (the streaming server has its own beside each discovery
// session's companion) and each calls every target: one change still rebuilds the socket once,
// so a join that fails is written once for it.
TEST_F(AudioNetDiscoveryNetworkTest, AFailedJoinIsWrittenOncePerChange) {
  EnterNamespace();
  if (skipped_) return;
  ASSERT_TRUE(discovery_testing::RunCommand("ip route del 224.0.0.0/4 dev lo"));
  plainDetector_.SetRef(new kit::DetectNetworkConfigChangesSession(true));
  ASSERT_TRUE(server_.AddNewSession(plainDetector_).IsOK());
  AddSession(kIPv4Flags);
  const std::string joinFailed =
      "AudioNetDiscoveryServerSession::CreateDefaultSocket:  Unable to add socket to multicast "
      "group [239.255.19.14]!";
  ASSERT_EQ(log_.Count(kit::LogLevel::Error, joinFailed), 1u) << log_.Dump();
  StartServer();

  // One change, fed to every detector at once as the system's notification would be.
  ASSERT_TRUE(kit::CallWithNetworkConfigThread([](kit::DetectNetworkConfigChangesThread& watcher) {
                watcher.ReportNetworkChanged(kit::InterfaceNameSet());
              }).IsOK());
  // Until both detectors have taken the change in and issued their reports.
  AudioNetDiscoveryDetectNetworkConfigChangesSession* companion = session_->GetChangeNotifier();
  ASSERT_NE(companion, nullptr);
  const auto deadline = RealClock::now() + orvane::testing::kSafetyBound;
  bool reportSeen = false;
  while (true) {
    ASSERT_LT(RealClock::now(), deadline) << "the change was not reported: " << log_.Dump();
    ASSERT_TRUE(thread_->Step());  // a whole cycle: the snapshot holds what was scheduled
    const bool taken = plainDetector_->GetNumPendingEvents() == 0 &&
                       companion->GetNumPendingEvents() == 0;
    if (reportTime_.load() != kit::TIME_NEVER) {
      reportSeen = true;
      clock_.Advance(kit::DetectNetworkConfigChangesSession::kDefaultReportDelayMicros);
    } else if (taken && reportSeen) {
      break;
    }
  }

  EXPECT_EQ(log_.Count(kit::LogLevel::Error, joinFailed), 2u)
      << "one line at the start and one for the change: " << log_.Dump();
}

// Another program holds the discovery port without sharing it: each family says which it is and
// what that costs; the session runs on without a socket.
TEST_F(AudioNetDiscoveryNetworkTest, ATakenPortIsToldWithItsFamilyAndWhatStillWorks) {
  EnterNamespace();
  if (skipped_) return;
  struct Case {
    const char* family;
    kit::SocketFamily socketFamily;
    kit::GNIIFlags flags;
  };
  const Case cases[] = {
      {"IPv4", kit::SocketFamily::IPv4, kIPv4Flags},
      {"IPv6", kit::SocketFamily::IPv6, kIPv6Flags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    const ConstSocketRef holder = kit::CreateDatagramSocket(c.socketFamily);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(kit::BindUDPSocket(holder, DISCOVERY_PORT, nullptr, kit::INVALID_IP_ADDRESS, false)
                    .IsOK());
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    AudioNetDiscoveryServerSessionRef session(
        new AudioNetDiscoveryServerSession(&controller_, c.flags, DISCOVERY_PORT));
    const ConstSocketRef socket = session->CreateDefaultSocket();
    if (socket) {
      GTEST_SKIP() << "this platform lets a sharing socket in beside one that does not share";
    }
    const std::string expected =
        std::string("AudioNetDiscoveryServerSession::CreateDefaultSocket:  Unable to bind the ") +
        c.family + " discovery socket to UDP port 35122!  [";
    EXPECT_TRUE(log.Contains(kit::LogLevel::Error, expected)) << log.Dump();
    EXPECT_TRUE(log.Contains(kit::LogLevel::Error,
                             std::string("] Listeners cannot discover this sender over ") +
                                 c.family +
                                 "; connecting by address and TCP port still works.\n"))
        << log.Dump();
    EXPECT_FALSE(session->IsDiscoverable());
  }
}

// Another program holds only IPv4 UDP 35122, without sharing it: IPv6 discovery, whose socket is
// IPv6-only, still binds the port and answers, and only the IPv4 line tells of the taken port.
TEST_F(AudioNetDiscoveryNetworkTest, AnIPv4HolderOfThePortCostsIPv4DiscoveryOnly) {
  EnterNamespace();
  if (skipped_) return;
  const ConstSocketRef ipv4Holder = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  ASSERT_TRUE(ipv4Holder);
  ASSERT_TRUE(
      kit::BindUDPSocket(ipv4Holder, DISCOVERY_PORT, nullptr, kit::INVALID_IP_ADDRESS, false)
          .IsOK());

  AudioNetDiscoveryServerSessionRef ipv4Session(
      new AudioNetDiscoveryServerSession(&controller_, kIPv4Flags, DISCOVERY_PORT));
  if (ipv4Session->CreateDefaultSocket()) {
    GTEST_SKIP() << "this platform lets a sharing socket in beside one that does not share";
  }
  AddSession(kIPv6Flags);
  ASSERT_TRUE(session_->GetSessionReadSelectSocket()) << log_.Dump();
  EXPECT_EQ(log_.Count(kit::LogLevel::Error, "Unable to bind the IPv4 discovery socket to UDP "
                                             "port 35122!"),
            1u)
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("Unable to bind the IPv6")) << log_.Dump();

  // IPv6 multicast needs more than `lo`; a ping sent straight to the port shows the socket.
  StartServer();
  Pinger pinger(kit::SocketFamily::IPv6);
  pinger.Send(MakePing("v6 beside v4"),
              IPAddressAndPort(kit::IPV6_LOOPBACK_ADDRESS, DISCOVERY_PORT));
  ExpectPong(pinger.Receive(), "v6 beside v4");
}

TEST_F(AudioNetDiscoveryNetworkTest, IPv6PingOnAVethPairGetsThePong) {
  EnterNamespace();
  if (skipped_) return;
  const uint32_t index = discovery_testing::MakeVethPair("vdisc0", "vdisc1");
  if (index == 0) GTEST_SKIP() << "cannot make a veth pair in the namespace: no IPv6 multicast";
  AddSession(kIPv6Flags);
  ASSERT_TRUE(session_->GetSessionReadSelectSocket()) << log_.Dump();
  EXPECT_TRUE(log_.Contains(
      kit::LogLevel::Debug,
      "Add socket to multicast group [ff12::a7d1:537:beeb:beeb@" + std::to_string(index) + "]"))
      << log_.Dump();
  StartServer();
  Pinger pinger(kit::SocketFamily::IPv6);
  IPAddress group = MakeLinkLocalMulticastAddress(GetDefaultDiscoveryBaseAddress(), false);
  pinger.Send(MakePing("v6"), IPAddressAndPort(group.WithInterfaceIndex(index), DISCOVERY_PORT));
  // The ping may also come back in over the pair's other end: one pong or two, all alike.
  ExpectPong(pinger.Receive(), "v6");
}

TEST_F(AudioNetDiscoveryNetworkTest, FilterOnServerNameSuppressesThePong) {
  EnterNamespace();
  if (skipped_) return;
  AddSession(kIPv4Flags);
  StartServer();
  Pinger pinger;
  MessageRef filtered = MakePing("filtered");
  ASSERT_TRUE(filtered->AddMessage(DISCOVERY_NAME_FILTER, ServerNameFilterArchive("another server"))
                  .IsOK());
  pinger.Send(filtered, IPv4Group());
  // Once the controller has seen it and a further cycle has run, any pong would be here.
  const auto deadline = RealClock::now() + orvane::testing::kSafetyBound;
  while (controller_.GetSources().empty() && RealClock::now() < deadline)
    ASSERT_TRUE(thread_->Step());
  ASSERT_EQ(controller_.GetSources().size(), 1u);
  ASSERT_TRUE(thread_->Step());
  EXPECT_FALSE(pinger.ReceiveWaiting()) << "a filtered ping was answered";

  MessageRef matching = MakePing("matching");
  ASSERT_TRUE(
      matching->AddMessage(DISCOVERY_NAME_FILTER, ServerNameFilterArchive(kServerName)).IsOK());
  pinger.Send(matching, IPv4Group());
  ExpectPong(pinger.Receive(), "matching");
}

TEST_F(AudioNetDiscoveryNetworkTest, TwoPingsFromOneSourceGiveOnePongWithTheSecondsContent) {
  EnterNamespace();
  if (skipped_) return;
  AddSession(kIPv4Flags);
  Pinger pinger;
  // Both wait in the socket before the loop runs, so that one read takes them both.
  pinger.Send(MakePing("first"), IPv4Group());
  pinger.Send(MakePing("second"), IPv4Group());
  StartServer();
  ExpectPong(pinger.Receive(), "second");
  ASSERT_TRUE(thread_->Step() && thread_->Step());
  EXPECT_FALSE(pinger.ReceiveWaiting()) << "a second pong for the same source";
  EXPECT_EQ(controller_.GetSources().size(), 2u);
}

TEST_F(AudioNetDiscoveryNetworkTest, TwoSourcesGiveTwoPongs) {
  EnterNamespace();
  if (skipped_) return;
  AddSession(kIPv4Flags);
  Pinger first;
  Pinger second;
  first.Send(MakePing("from first"), IPv4Group());
  second.Send(MakePing("from second"), IPv4Group());
  StartServer();
  ExpectPong(first.Receive(), "from first");
  ExpectPong(second.Receive(), "from second");
}

TEST_F(AudioNetDiscoveryNetworkTest, OversizedDatagramIsDroppedAndTheNextPingAnswered) {
  EnterNamespace();
  if (skipped_) return;
  AddSession(kIPv4Flags);
  const kit::SocketDescriptor socketBefore =
      kit::GetSocketDescriptor(session_->GetSessionReadSelectSocket());
  Pinger big;
  Pinger small;
  // A well-formed ping, but longer than the receive buffer: none of it may be used.
  MessageRef oversized = MakePing(std::string(3000, 'x').c_str());
  big.Send(oversized, IPv4Group());
  small.Send(MakePing("small"), IPv4Group());
  StartServer();
  ExpectPong(small.Receive(), "small");
  ASSERT_TRUE(thread_->Step() && thread_->Step());
  EXPECT_FALSE(big.ReceiveWaiting()) << "the oversized ping was answered";
  EXPECT_EQ(controller_.GetSources().size(), 1u);
  EXPECT_TRUE(log_.Contains(kit::LogLevel::Debug,
                            "Dropped a datagram from 127.0.0.1:" + std::to_string(big.GetPort())))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("ClientConnectionClosed")) << "an oversized datagram cost the socket";
  EXPECT_EQ(socketInUse_.load(), socketBefore);
}

TEST_F(AudioNetDiscoveryNetworkTest, AddedAddressRebuildsTheSocketWhichAnswersAgain) {
  EnterNamespace();
  if (skipped_) return;
  AddSession(kIPv4Flags);
  StartServer();
  Pinger pinger;
  pinger.Send(MakePing("before"), IPv4Group());
  ExpectPong(pinger.Receive(), "before");
  const kit::SocketDescriptor socketBefore = socketInUse_.load();
  // The new socket is made while the old one is still open, so its number differs.

  discovery_testing::NetworkChangeWitness witness;
  ASSERT_TRUE(discovery_testing::RunCommand("ip addr add 10.19.14.1/32 dev lo"));
  std::string whyNot;
  if (!witness.Reported(&whyNot)) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(DeliverChangeReportsUntil([&] { return socketInUse_.load() != socketBefore; }))
      << "the socket was not rebuilt";

  pinger.Send(MakePing("after"), IPv4Group());
  ExpectPong(pinger.Receive(), "after");
}

TEST_F(AudioNetDiscoveryNetworkTest, SessionWithoutInterfaceStartsAnsweringAfterAChange) {
  EnterNamespace();
  if (skipped_) return;
  // Only non-loopback interfaces count, and the namespace has none yet.
  AddSession(kIPv4Flags.WithoutBit(kit::GNII_INCLUDE_LOOPBACK_INTERFACES));
  EXPECT_FALSE(session_->GetSessionReadSelectSocket()) << "a socket without a usable interface";
  EXPECT_TRUE(log_.ContainsExactly(kit::LogLevel::Warning,
                                   "AudioNetDiscoveryServerSession:  No network interface for "
                                   "IPv4 discovery: listeners cannot discover this sender over "
                                   "IPv4 until one comes up; connecting by address and TCP port "
                                   "still works.\n"))
      << log_.Dump();
  ASSERT_NE(session_->GetChangeNotifier(), nullptr);
  StartServer();

  discovery_testing::NetworkChangeWitness witness;
  if (discovery_testing::MakeVethPair("vdisc0", "vdisc1") == 0) {
    GTEST_SKIP() << "cannot make a veth pair in the namespace: no interface to add";
  }
  ASSERT_TRUE(discovery_testing::RunCommand("ip addr add 10.19.14.1/24 dev vdisc0"));
  std::string whyNot;
  if (!witness.Reported(&whyNot)) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(DeliverChangeReportsUntil([&] {
    return socketInUse_.load() != kit::INVALID_SOCKET_DESCRIPTOR;
  })) << "no socket after the change: "
      << log_.Dump();

  Pinger pinger;
  pinger.Send(MakePing("finally"), IPv4Group());
  ExpectPong(pinger.Receive(), "finally");
  // Each state told once, however many reports came while the interface was missing.
  EXPECT_EQ(log_.Count("No network interface for IPv4 discovery"), 1u) << log_.Dump();
  // Discovery never worked before in this process: it is ready now, not working "again".
  EXPECT_EQ(log_.Count(kit::LogLevel::Info, "IPv4 discovery is ready on UDP port 35122"), 1u)
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("works again")) << log_.Dump();
}

}  // namespace
}  // namespace audionet
