/*
 * Tests AudioNetServer while stopped, and started on real sockets (those tests run only when
 * ORVANE_NETNS is set). Callbacks run on the test's own thread through TestThreadMechanism: a test
 * dispatches until what it expects has happened. TestClient connects over loopback TCP. It sends
 * SETDATA requests that subscribe a UDP port to a stream and GETDATA requests that read nodes
 * back. RecordingWatcher records every listener count the server reports, and a bound UDP socket
 * receives the audio datagrams.
 */
#include "audionet/AudioNetServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audionet/IAudioNetServerWatcher.h"
#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/PrivateAudioNetServerImplementation.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/Socket.h"
#include "kit/net/UDPSockets.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/system/ICallbackMechanism.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::kSafetyBound;
using orvane::testing::Loopback;
using orvane::testing::RealClock;
using orvane::testing::TestClient;

// The start flags of the discovery test's "TCP alone" case, which start no discovery session.
const kit::GNIIFlags kNoDiscovery(0x1C);
const AudioNetStreamFormat kStereoFloat(TRANSPORT_TYPE_UNICAST_UDP, 48000, 2, kit::TYPE_FLOAT);

// A server listens on every interface (and with discovery joins multicast groups): only inside
// scripts/netns-run.
#define SKIP_OUTSIDE_PRIVATE_NETWORK()                                                        \
  if (std::getenv("ORVANE_NETNS") == nullptr) {                                               \
    GTEST_SKIP() << "starts a server on every interface: runs only inside scripts/netns-run"; \
  }

// A callback mechanism whose dispatch thread is the test's own: the test dispatches, waiting for
// the server's signals in between, until what it waits for has happened.
class TestThreadMechanism : public kit::ICallbackMechanism {
 public:
  // False when done() still does not hold after the safety bound.
  bool DispatchUntil(const std::function<bool()>& done) {
    // The deadline is fixed once, so kSafetyBound limits the whole wait rather than each wait for
    // a signal.
    const auto deadline = RealClock::now() + kSafetyBound;
    while (true) {
      // Dispatching before the first check runs callbacks queued before the call, and each later
      // round runs what the last signals asked for.
      DispatchCallbacks();
      if (done()) return true;
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate makes a signal that arrived during dispatch count at once, so none is lost.
      // False only comes back once the deadline passes with no signal pending.
      if (!signalled_.wait_until(lock, deadline, [this] { return signals_ > 0; })) return false;
      // The next DispatchCallbacks covers every signal counted so far, so the count starts over.
      signals_ = 0;
    }
  }
  // Runs what has been asked for so far.
  void DispatchNow() { DispatchCallbacks(); }

 protected:
  // Only counts and wakes the waiting test thread; the callbacks themselves run later, inside
  // DispatchUntil or DispatchNow.
  void SignalDispatchThread() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++signals_;
    signalled_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  uint32_t signals_ = 0;
};

// Keeps every count it is told, as "stream v4 v6".
class RecordingWatcher : public IAudioNetServerWatcher {
 public:
  // The base class is given the server here, and the watcher test below finds it already
  // registered when it calls AddWatcher.
  explicit RecordingWatcher(AudioNetServer* server) : IAudioNetServerWatcher(server) {}
  void ListenerCountsChanged(const kit::String& streamName, uint32_t numIPv4Listeners,
                             uint32_t numIPv6Listeners) override {
    // One IPv4 listener on stream S is recorded as "S 1 0".
    calls.push_back(streamName.StdString() + " " + std::to_string(numIPv4Listeners) + " " +
                    std::to_string(numIPv6Listeners));
  }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// Passes every chunk on and counts them.
class CountingFilter : public IAudioFilter {
 public:
  // Counts each chunk and queues the input unchanged. AddTail's status is returned, so a chunk
  // that cannot be queued fails the filter.
  kit::Status FilterAudio(const kit::String& /*streamName*/, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override {
    ++numFiltered;
    return outputChunks.AddTail(inputChunk);
  }
  // Atomic, so the test can read it with load() whatever thread the server filters on.
  std::atomic<int> numFiltered{0};
};

// A chunk whose every byte tells its position in the stream.
AudioChunkRef PatternChunk(uint32_t numFrames, uint64_t firstIndex) {
  AudioChunkRef chunk = GetAudioChunkFromPool(kStereoFloat, numFrames);
  // EXPECT rather than ASSERT, since a function with a return value cannot use ASSERT.
  EXPECT_TRUE(chunk && chunk->GetData());
  const uint32_t bytesPerFrame = kStereoFloat.GetBytesPerFrame();
  uint8_t* bytes = chunk->GetData()->GetBuffer();
  for (uint32_t i = 0; i < numFrames * bytesPerFrame; ++i) {
    // Byte i of a chunk starting at frame firstIndex is (firstIndex * 8 + i) * 7, truncated to 8
    // bits. For the chunk starting at frame 171, the first byte is 1368 * 7 = 9576, which gives
    // 104. The same call rebuilds the expected bytes later.
    bytes[i] = static_cast<uint8_t>((firstIndex * bytesPerFrame + i) * 7);
  }
  return chunk;
}

// A SETDATA request on the node base/subscribers/stream whose payload carries the UDP port as an
// int16.
kit::MessageRef SubscribeRequest(const char* stream, int16_t port) {
  kit::MessageRef payload = kit::GetMessageFromPool(0);
  EXPECT_TRUE(payload->AddInt16(AUDIONET_NAME_UDP_UNICAST_PORT, port).IsOK());
  kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  EXPECT_TRUE(request->AddMessage(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/" + stream,
                                  payload)
                  .IsOK());
  return request;
}

// The payloads of the server's nodes matching pattern, by path, as a client reads them.
std::vector<std::pair<std::string, kit::MessageRef>> ReadNodes(TestClient& client,
                                                               const char* pattern) {
  std::vector<std::pair<std::string, kit::MessageRef>> nodes;
  // GETDATA with the pattern as its keys; the reply carries each matching node as a message field
  // named by its path.
  kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_GETDATA);
  EXPECT_TRUE(request->AddString(kit::PR_NAME_KEYS, pattern).IsOK());
  EXPECT_TRUE(client.Send(request).IsOK());
  const kit::MessageRef reply = client.Receive();
  EXPECT_TRUE(reply) << reply.GetStatus().GetText();
  // On a failed receive the result is empty, so the callers' size assertions fail.
  if (!reply) return nodes;
  EXPECT_EQ(reply->what, kit::STORAGE_RESULT_DATAITEMS);
  // Only message-typed fields are read; any other field of the reply is skipped.
  for (kit::MessageFieldNameIterator it(*reply, kit::TYPE_MESSAGE); it.HasData(); ++it) {
    kit::MessageRef payload;
    (void)reply->FindMessage(it.GetFieldName(), 0, payload);
    nodes.emplace_back(it.GetFieldName().StdString(), payload);
  }
  return nodes;
}

class AudioNetServerTest : public ::testing::Test {
 protected:
  // Declared before mechanism_, so it is constructed first and destroyed last.
  kit::CompleteSetupSystem setup_;
  TestThreadMechanism mechanism_;
};

// ---------------------------------------------------------------------------------------------
// Stopped

TEST_F(AudioNetServerTest, UploadBeforeStartIsRefused) {
  AudioNetServer server(&mechanism_, "test-server");
  const AudioChunkRef chunk = GetAudioChunkFromPool(kStereoFloat, 480);
  // Refused with BadObject while stopped; the TCP port reads 0 while nothing listens.
  EXPECT_EQ(server.UploadAudio("S", chunk), kit::BadObject);
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(server.GetTCPPort(), 0);
}

TEST_F(AudioNetServerTest, MetadataBeforeStartIsOnlyStored) {
  AudioNetServer server(&mechanism_, "test-server");
  kit::MessageRef metadata = kit::GetMessageFromPool(0);
  EXPECT_TRUE(server.SetServerMetaData(metadata).IsOK());
  // The same Message is kept, not a copy: the pointers match.
  EXPECT_EQ(server.GetServerMetaData().get(), metadata.get());
}

TEST_F(AudioNetServerTest, AWatcherIsHeldOnceAndTakesItselfOff) {
  // Held by a unique_ptr so the server can be destroyed while a watcher still lives.
  auto server = std::make_unique<AudioNetServer>(&mechanism_, "test-server");
  {
    RecordingWatcher watcher(server.get());
    EXPECT_EQ(watcher.GetAudioNetServer(), server.get());
    EXPECT_TRUE(server->AddWatcher(&watcher));  // already there: still once
    server->Stop();                              // clears the (empty) listener table
    // Runs anything Stop queued. Nothing is recorded, because no stream ever had listeners.
    mechanism_.DispatchNow();
    EXPECT_TRUE(watcher.calls.empty());
  }
  RecordingWatcher survivor(server.get());
  // Destroying the server detaches each watcher still attached, which the next line checks.
  server.reset();
  EXPECT_EQ(survivor.GetAudioNetServer(), nullptr);  // its destructor now calls nothing
}

// ---------------------------------------------------------------------------------------------
// Running (inside scripts/netns-run)

TEST_F(AudioNetServerTest, StartListensOnAPortTheSystemChoseAndStopReleasesIt) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  AudioNetServer server(&mechanism_, "test-server");
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());
  EXPECT_TRUE(server.IsRunning());
  EXPECT_NE(server.GetTCPPort(), 0);
  // A second Start while running is refused with BadObject.
  EXPECT_EQ(server.Start(kNoDiscovery), kit::BadObject);

  TestClient client;
  // Connecting shows the chosen port really listens.
  ASSERT_TRUE(client.Connect(Loopback(server.GetTCPPort())).IsOK());
  server.Stop();
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(server.GetTCPPort(), 0);
  // After Stop, uploads are refused again, as before the first Start.
  EXPECT_EQ(server.UploadAudio("S", GetAudioChunkFromPool(kStereoFloat, 480)), kit::BadObject);

  // A stopped server can be started again and gets a listening port again.
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());  // a new server, a new listener
  EXPECT_NE(server.GetTCPPort(), 0);
  orvane::testing::LogCapture log;
  log.SilenceConsole();  // queued for a stream that is not published: logged and dropped there
  // The upload itself succeeds even though stream S was never published.
  EXPECT_TRUE(server.UploadAudio("S", GetAudioChunkFromPool(kStereoFloat, 480)).IsOK());
  server.Stop();
}

TEST_F(AudioNetServerTest, StartMakesTheDiscoverySessionsTheFlagsAskFor) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    uint8_t flags;
    int ipv4Flags;  // -1: no session
    int ipv6Flags;
  };
  const Case cases[] = {
      {"both families", 0x1F, 0x1D, 0x1E},
      {"IPv4 only", 0x1D, 0x1D, -1},
      {"IPv6 only", 0x1E, -1, 0x1E},
      {"TCP alone", 0x1C, -1, -1},
  };
  for (const Case& c : cases) {
    // The private implementation is used directly for GetStartFlags and GetDiscoverySession, with
    // a default ListenerCountNotifier.
    PrivateAudioNetServerImplementation server(&mechanism_, "test-server", ListenerCountNotifier());
    ASSERT_TRUE(server.Start(kit::GNIIFlags(c.flags)).IsOK()) << c.name;
    EXPECT_EQ(server.GetStartFlags(), kit::GNIIFlags(c.flags)) << c.name;
    EXPECT_NE(server.GetTCPPort(), 0) << c.name;
    const int expected[] = {c.ipv4Flags, c.ipv6Flags};
    // The bool indexes expected[] as 0 for IPv4 and 1 for IPv6.
    for (bool ipv6 : {false, true}) {
      const AudioNetDiscoveryServerSessionRef& session = server.GetDiscoverySession(ipv6);
      if (expected[ipv6] < 0) {
        EXPECT_FALSE(session) << c.name << (ipv6 ? ": IPv6" : ": IPv4");
        continue;
      }
      ASSERT_TRUE(session) << c.name << (ipv6 ? ": IPv6" : ": IPv4");
      // Each session's interface flags are compared with the case's own value for that family, not
      // with the start flags.
      EXPECT_EQ(session->GetInterfaceFlags().GetBits(), expected[ipv6]) << c.name;
      EXPECT_EQ(session->GetDiscoveryPort(), 35122);
    }
    server.Stop();
    // Stop leaves no discovery session behind.
    EXPECT_FALSE(server.GetDiscoverySession(false));
  }
}

TEST_F(AudioNetServerTest, MetadataAndStreamsGivenBeforeStartAreNodesAfterIt) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  AudioNetServer server(&mechanism_, "test-server");
  kit::MessageRef metadata = kit::GetMessageFromPool(0);
  ASSERT_TRUE(metadata->AddString("project_version_string", "v1.0.4").IsOK());
  ASSERT_TRUE(server.SetServerMetaData(metadata).IsOK());
  kit::MessageRef streamData = kit::GetMessageFromPool(0);
  ASSERT_TRUE(streamData->AddString("flat.StreamDescription", "description").IsOK());
  ASSERT_TRUE(streamData->AddInt32("fps", 1).IsOK());  // the format's own value wins
  ASSERT_TRUE(server.PublishStream("S", kStereoFloat, streamData, IAudioFilterRef()).IsOK());
  // Metadata and the stream are both given before Start; the nodes are read only after it.
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());

  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(server.GetTCPPort())).IsOK());
  const auto serverData = ReadNodes(client, "ansbase/serverdata");
  ASSERT_EQ(serverData.size(), 1u);
  kit::String version;
  ASSERT_TRUE(serverData[0].second->FindString("project_version_string", 0, version).IsOK());
  EXPECT_EQ(version, "v1.0.4");

  const auto streams = ReadNodes(client, "ansbase/streams/*");
  ASSERT_EQ(streams.size(), 1u);
  // Matched as a substring, whatever the reply's path begins with.
  EXPECT_NE(streams[0].first.find("/ansbase/streams/S"), std::string::npos) << streams[0].first;
  const kit::MessageRef& node = streams[0].second;
  AudioNetStreamFormat format;
  // The stream's format reads back intact from its node.
  ASSERT_TRUE(format.SetFromArchive(*node).IsOK());
  EXPECT_EQ(format, kStereoFloat);
  EXPECT_TRUE(node->GetMessageField("flat.StreamDescription", kit::TYPE_STRING) != nullptr);
  // Published with an empty filter ref, the node has no filter field.
  EXPECT_TRUE(node->GetMessageField(AUDIONET_NAME_FILTER, kit::TYPE_ANY) == nullptr);
  // The caller's Message itself stays as it was.
  EXPECT_EQ(streamData->GetInt32("fps"), 1);
}

TEST_F(AudioNetServerTest, WatchersHearTheCountsOfAnIPv4AndAnIPv6Listener) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  AudioNetServer server(&mechanism_, "test-server");
  RecordingWatcher watcher(&server);
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());
  ASSERT_TRUE(server.PublishStream("S", kStereoFloat, kit::MessageRef(), IAudioFilterRef()).IsOK());

  TestClient ipv4, ipv6;
  // The second argument of Loopback picks the family: false for IPv4, true for IPv6.
  ASSERT_TRUE(ipv4.Connect(Loopback(server.GetTCPPort(), false)).IsOK());
  ASSERT_TRUE(ipv4.Send(SubscribeRequest("S", 5000)).IsOK());
  // The subscription's count reaches the watcher only through dispatched callbacks, hence
  // DispatchUntil rather than a plain wait.
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 1; }));
  EXPECT_EQ(watcher.calls, Calls{"S 1 0"});

  // A watcher added now hears nothing until the next change.
  RecordingWatcher late(&server);
  ASSERT_TRUE(ipv6.Connect(Loopback(server.GetTCPPort(), true)).IsOK());
  ASSERT_TRUE(ipv6.Send(SubscribeRequest("S", 5001)).IsOK());
  // The wait is on the first watcher; the late one hears the same change and is checked after it.
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 2; }));
  EXPECT_EQ(late.calls, Calls{"S 1 1"});

  // The same node written again changes no count.
  ASSERT_TRUE(ipv6.Send(SubscribeRequest("S", 5002)).IsOK());
  // The repeated subscribe is sent before this close, so a third call that appears is the close's
  // "S 0 1", not a change made by the repeat.
  ipv4.Close();
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 3; }));
  ipv6.Close();
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 4; }));
  EXPECT_EQ(watcher.calls, (Calls{"S 1 0", "S 1 1", "S 0 1", "S 0 0"}));
  EXPECT_EQ(late.calls, (Calls{"S 1 1", "S 0 1", "S 0 0"}));
}

TEST_F(AudioNetServerTest, StopReportsThatEveryListenerIsGone) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  AudioNetServer server(&mechanism_, "test-server");
  RecordingWatcher watcher(&server);
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());

  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(server.GetTCPPort())).IsOK());
  ASSERT_TRUE(client.Send(SubscribeRequest("S", 5000)).IsOK());
  // Two streams subscribed from one connection with the same port; each has a count of its own.
  ASSERT_TRUE(client.Send(SubscribeRequest("T", 5000)).IsOK());
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 2; }));

  server.Stop();
  // Stop's zero counts also come through dispatch, one per stream, in the order the streams were
  // subscribed.
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 4; }));
  EXPECT_EQ(watcher.calls, (Calls{"S 1 0", "T 1 0", "S 0 0", "T 0 0"}));

  // Started again, the server counts from nothing.
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());
  TestClient again;
  ASSERT_TRUE(again.Connect(Loopback(server.GetTCPPort())).IsOK());
  ASSERT_TRUE(again.Send(SubscribeRequest("S", 5000)).IsOK());
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 5; }));
  // After the restart the count is back to one listener, not two.
  EXPECT_EQ(watcher.calls.back(), "S 1 0");
}

TEST_F(AudioNetServerTest, DestroyingARunningServerLeavesItsWatchersWithoutServer) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  auto server = std::make_unique<AudioNetServer>(&mechanism_, "test-server");
  RecordingWatcher watcher(server.get());
  ASSERT_TRUE(server->Start(kNoDiscovery).IsOK());
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(server->GetTCPPort())).IsOK());
  ASSERT_TRUE(client.Send(SubscribeRequest("S", 5000)).IsOK());
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return watcher.calls.size() >= 1; }));

  server.reset();
  // Anything queued before the server went is run here; no zero count arrives for S.
  mechanism_.DispatchNow();
  EXPECT_EQ(watcher.GetAudioNetServer(), nullptr);
  EXPECT_EQ(watcher.calls, Calls{"S 1 0"});  // nothing after the server went
}

TEST_F(AudioNetServerTest, UploadedAudioReachesASubscribedListenerThroughTheStreamsFilter) {
  SKIP_OUTSIDE_PRIVATE_NETWORK();
  AudioNetServer server(&mechanism_, "test-server");
  RecordingWatcher watcher(&server);
  ASSERT_TRUE(server.Start(kNoDiscovery).IsOK());
  // The test keeps its own reference to the filter so it can read the count after publishing.
  const kit::Ref<CountingFilter> filter(new CountingFilter());
  ASSERT_TRUE(server.PublishStream("S", kStereoFloat, kit::MessageRef(), filter).IsOK());

  const kit::ConstSocketRef socket = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
  ASSERT_TRUE(socket);
  uint16_t port = 0;
  // Port 0 lets the system choose; the chosen port is written to port and sent in the subscribe
  // request.
  ASSERT_TRUE(kit::BindUDPSocket(socket, 0, &port, kit::IPV4_LOOPBACK_ADDRESS).IsOK());
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(server.GetTCPPort())).IsOK());
  ASSERT_TRUE(client.Send(SubscribeRequest("S", static_cast<int16_t>(port))).IsOK());
  // Waiting for the watcher's count ensures the subscription is in place before any audio is
  // uploaded.
  ASSERT_TRUE(mechanism_.DispatchUntil([&] { return !watcher.calls.empty(); }));

  // 171 stereo float frames fill one datagram.
  ASSERT_TRUE(server.UploadAudio("S", PatternChunk(171, 0)).IsOK());
  ASSERT_TRUE(server.UploadAudio("S", PatternChunk(171, 171)).IsOK());
  for (uint64_t first : {0u, 171u}) {
    // Waits until the socket is readable, bounded by kSafetyBound so a missing datagram fails
    // instead of hanging.
    ASSERT_TRUE(orvane::testing::WaitForSocket(socket, false, RealClock::now() + kSafetyBound))
        << "no datagram from " << first;
    uint8_t datagram[2048];
    const kit::IoResult received = kit::ReceiveDatagram(socket, datagram, sizeof(datagram));
    // 16 bytes before the audio, then 171 frames of 8 bytes (two 4-byte floats): 1384 bytes.
    ASSERT_EQ(received.GetByteCount(), 16 + 171 * 8);
    // Bytes 2 to 3 hold the frame count and bytes 8 to 15 the stream index of the first frame,
    // both little-endian.
    EXPECT_EQ(kit::LoadLittleEndian(datagram + 2, 2), 171u);
    EXPECT_EQ(kit::LoadLittleEndian(datagram + 8, 8), first);
    const AudioChunkRef expected = PatternChunk(171, first);
    EXPECT_EQ(std::memcmp(datagram + 16, expected->GetData()->GetBuffer(), 171 * 8), 0);
  }
  // One filter call per upload: both chunks passed through the stream's filter.
  EXPECT_EQ(filter->numFiltered.load(), 2);
}

}  // namespace
}  // namespace audionet
