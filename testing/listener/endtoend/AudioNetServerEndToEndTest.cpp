// The streaming engine end to end, checked from the outside: a server publishes a 2-channel
// float stream at 48 kHz (with a sample-format filter, as the plug-in publishes its streams) and
// uploads a known signal; the wire listener, which knows only the wire formats, discovers the
// server by multicast, connects, finds the stream node, subscribes with its UDP port, and must
// end with every frame, byte for byte, also when the network loses one datagram in ten (every
// tenth, or at random over a longer stream). Each
// test runs in a network namespace of its own (inside scripts/netns-run).
//
// Time: the server runs on a fake clock, frozen unless the test moves it, so that the 30-second
// keep-alive can be asked for without waiting; every wait of the test itself is a bounded wait
// for an event (a real clock only bounds failures).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "audionet/AudioNetServer.h"
#include "audionet/IAudioNetServerWatcher.h"
#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/GNIIFlags.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"
#include "testing/listener/WireConstants.h"
#include "testing/listener/WireListener.h"
#include "testing/listener/endtoend/PrivateNetwork.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace orvane::wire {
namespace {

using audionet::AudioNetServer;
using audionet::AudioNetServerRef;
using audionet::AudioNetStreamFormat;
using audionet::ConstAudioChunkRef;
using endtoend::AddNetworkAddress;
using endtoend::DropEveryTenthDatagramTo;
using endtoend::DropOneInTenAtRandomTo;
using endtoend::DroppedDatagrams;
using endtoend::EnterPrivateNetwork;
using endtoend::MakeVethPair;

constexpr char kStreamName[] = "Orvane e2e 48k";
constexpr uint32_t kFramesPerSecond = 48000;
constexpr uint8_t kChannels = 2;
constexpr uint32_t kFramesPerChunk = 480;
// 20 chunks, 0.2 s of audio: 57 datagrams, fewer than the 100 a sender keeps for resends, so
// every lost one can still be asked for after the whole signal went out.
constexpr uint32_t kChunks = 20;
constexpr uint64_t kFrames = static_cast<uint64_t>(kFramesPerChunk) * kChunks;
constexpr uint64_t kKeepAliveWaitMicros = 31ULL * 1000 * 1000;
// Bounds on waits for events that normally take milliseconds; only a failure reaches them.
constexpr int kStepTimeoutMs = 10000;
constexpr int kLongStreamTimeoutMs = 60000;
constexpr std::chrono::seconds kCountTimeout{10};
const kit::GNIIFlags kAllInterfaces(0x1F);

// The listener counts the watcher was told last, per stream.
class RecordingWatcher : public audionet::IAudioNetServerWatcher {
 public:
  explicit RecordingWatcher(AudioNetServer* server) : IAudioNetServerWatcher(server) {}

  void ListenerCountsChanged(const kit::String& streamName, uint32_t numIPv4Listeners,
                             uint32_t numIPv6Listeners) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[streamName.StdString()] = {numIPv4Listeners, numIPv6Listeners};
    changed_.notify_all();
  }

  // Waits until the stream's counts are (ipv4, ipv6); false when they are not in time.
  bool WaitForCounts(const std::string& stream, uint32_t ipv4, uint32_t ipv6) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kCountTimeout, [&] {
      const auto found = counts_.find(stream);
      const std::pair<uint32_t, uint32_t> now =
          found == counts_.end() ? std::make_pair(0u, 0u) : found->second;
      return now == std::make_pair(ipv4, ipv6);
    });
  }

  std::string Describe(const std::string& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(stream);
    if (found == counts_.end()) return "no count reported";
    return "IPv4 " + std::to_string(found->second.first) + ", IPv6 " +
           std::to_string(found->second.second);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<uint32_t, uint32_t>> counts_;
};

// A signal no two frames of which are alike, so that a frame in the wrong place shows.
std::vector<float> KnownSignal(uint64_t frames) {
  std::vector<float> samples(static_cast<size_t>(frames) * kChannels);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>((i * 7919) % 65536) / 32768.0f - 1.0f;
  return samples;
}

// The samples as a listener receives them: 32-bit floats, little-endian, interleaved.
std::vector<uint8_t> LittleEndianBytes(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 4);
  for (float sample : samples) {
    uint32_t bits = 0;
    std::memcpy(&bits, &sample, sizeof(bits));
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return bytes;
}

class AudioNetServerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!EnterPrivateNetwork(&whyNot)) GTEST_SKIP() << whyNot;
    kit::SetConsoleLogLevel(kit::LogLevel::Warning);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    // The server goes first: it takes itself off the mechanism (waiting for a count being told)
    // and leaves the watcher without a server, so the watcher's end touches nothing shared.
    server_.Reset();
    watcher_.reset();
  }

  // The server, started, with the stream published; the veth pair, when wanted, must exist
  // before the start so that IPv6 discovery joins its group there.
  void StartServerAndPublish() {
    serverName_ = "com.quenlow.orvane.wire-test-" + std::to_string(getpid());
    server_.SetRef(new AudioNetServer(&mechanism_, kit::String(serverName_.c_str())));
    // Before Start no count can arrive, so the watcher may be added from this thread.
    watcher_ = std::make_unique<RecordingWatcher>(server_.get());
    ASSERT_TRUE(server_->Start(kAllInterfaces).IsOK());
    const AudioNetStreamFormat format(audionet::TRANSPORT_TYPE_UNICAST_UDP, kFramesPerSecond,
                                      kChannels, kit::TYPE_FLOAT);
    const audionet::IAudioFilterRef converter(
        new audionet::SampleFormatConverterFilter(kit::TYPE_FLOAT));
    ASSERT_TRUE(server_->PublishStream(kStreamName, format, kit::MessageRef(), converter).IsOK());
  }

  // Discovery, connection, the stream's node and the subscription, each checked.
  void JoinStream(WireListener& listener, const DiscoveryOptions& discovery,
                  const std::string& connectHost) {
    DiscoveredServer found;
    std::string error;
    ASSERT_TRUE(WireListener::Discover(discovery, &found, &error)) << error;
    EXPECT_EQ(found.pong.serverName, serverName_);
    EXPECT_EQ(found.pong.tcpPort, server_->GetTCPPort());
    EXPECT_EQ(found.source.IsIPv6(), discovery.ipv6) << found.source.ToString();
    const WireAddress address{connectHost.empty() ? found.source.host : connectHost,
                              found.pong.tcpPort};
    ASSERT_TRUE(listener.Connect(address, kStepTimeoutMs, &error)) << error;
    StreamInfo stream;
    ASSERT_TRUE(listener.FindStream(kStreamName, kStepTimeoutMs, &stream, &error)) << error;
    EXPECT_EQ(stream.sampleType, kTypeFloat);
    EXPECT_EQ(stream.framesPerSecond, kFramesPerSecond);
    EXPECT_EQ(stream.channelCount, kChannels);
    EXPECT_EQ(stream.transportType, kTransportUnicastUdp);
    ASSERT_TRUE(listener.Subscribe(stream, kStepTimeoutMs, &error)) << error;
  }

  void Upload(const std::vector<float>& samples) {
    UploadChunks(samples, 0, samples.size() / (static_cast<size_t>(kFramesPerChunk) * kChannels));
  }

  // Chunks [firstChunk, endChunk) of the samples.
  void UploadChunks(const std::vector<float>& samples, size_t firstChunk, size_t endChunk) {
    const audionet::AudioNetFormat format(kFramesPerSecond, kChannels, kit::TYPE_FLOAT);
    const size_t chunkSamples = static_cast<size_t>(kFramesPerChunk) * kChannels;
    for (size_t index = firstChunk; index < endChunk; ++index) {
      const audionet::AudioChunkRef chunk =
          audionet::GetAudioChunkFromPool(format, kFramesPerChunk);
      ASSERT_TRUE(chunk);
      std::memcpy(chunk->GetData()->GetBuffer(), samples.data() + index * chunkSamples,
                  chunkSamples * sizeof(float));
      ASSERT_TRUE(server_->UploadAudio(kStreamName, ConstAudioChunkRef(chunk)).IsOK());
    }
  }

  void ReceiveAll(WireListener& listener, const std::vector<float>& samples,
                  ReceiveReport* report, std::function<void(uint64_t)> progress = nullptr,
                  int timeoutMs = kStepTimeoutMs) {
    ReceiveOptions options;
    options.frameCount = samples.size() / kChannels;
    options.firstFrame = 0;  // the stream was published afresh
    options.timeoutMs = timeoutMs;
    options.progress = std::move(progress);
    std::string error;
    ASSERT_TRUE(listener.Receive(options, report, &error))
        << error << " (" << report->framesReceived << " frames, " << report->datagrams
        << " datagrams, " << report->resendRequests << " resend requests, "
        << report->framesGivenUp << " frames not repaired)";
    EXPECT_TRUE(report->bytes == LittleEndianBytes(samples))
        << "the received frames differ from the uploaded signal";
  }

  // The 30-second keep-alive: the clock moves past it and a ping wakes the server's loop.
  void ExpectKeepAlive(WireListener& listener) {
    EXPECT_EQ(listener.KeepAlivesSeen(), 0u) << "a keep-alive before its time";
    clock_.Advance(kKeepAliveWaitMicros);
    std::string error;
    ASSERT_TRUE(listener.Ping(kStepTimeoutMs, &error)) << error;
    if (listener.KeepAlivesSeen() == 0) {
      ASSERT_TRUE(listener.WaitForKeepAlive(kStepTimeoutMs, &error)) << error;
    }
    EXPECT_EQ(listener.KeepAlivesSeen(), 1u);
  }

  orvane::testing::ScopedFakeClock clock_;
  kit::CompleteSetupSystem setup_;
  orvane::testing::ThreadedCallbackMechanism mechanism_;
  AudioNetServerRef server_;
  std::unique_ptr<RecordingWatcher> watcher_;
  std::string serverName_;
};

TEST_F(AudioNetServerEndToEndTest, IPv4ListenerGetsEveryFrameAndAKeepAliveThenLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  WireListener listener;
  ASSERT_NO_FATAL_FAILURE(JoinStream(listener, DiscoveryOptions{false, "", serverName_}, ""));
  EXPECT_EQ(listener.LocalTcpAddress().host, "127.0.0.1");
  ASSERT_TRUE(watcher_->WaitForCounts(kStreamName, 1, 0)) << watcher_->Describe(kStreamName);

  const std::vector<float> signal = KnownSignal(kFrames);
  ASSERT_NO_FATAL_FAILURE(Upload(signal));
  ReceiveReport report;
  ASSERT_NO_FATAL_FAILURE(ReceiveAll(listener, signal, &report));
  EXPECT_EQ(report.outOfOrderArrivals, 0u) << "datagrams on loopback came out of order";
  EXPECT_EQ(report.duplicateDatagrams, 0u);
  EXPECT_EQ(report.sender.host, "127.0.0.1");

  ASSERT_NO_FATAL_FAILURE(ExpectKeepAlive(listener));
  std::string error;
  ASSERT_TRUE(listener.Leave(kStepTimeoutMs, &error)) << error;
  EXPECT_TRUE(watcher_->WaitForCounts(kStreamName, 0, 0)) << watcher_->Describe(kStreamName);
  EXPECT_TRUE(listener.Problems().empty()) << listener.Problems().front();
}

// A listener that connects over loopback is sent its audio at this machine's network address (the
// sender replaces a loopback peer by the machine's first network address): it hears it there,
// over 127.0.0.1 and over ::1, and the sender's log tells once for each where its audio goes.
TEST_F(AudioNetServerEndToEndTest, ListenersOverLoopbackHearTheAudioSentToTheMachinesAddress) {
  std::string whyNot;
  if (!AddNetworkAddress("10.77.0.1/24", &whyNot)) GTEST_SKIP() << whyNot;
  orvane::testing::LogCapture log(kit::LogLevel::Info);
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  struct Case {
    const char* name;
    const char* connectHost;
    const char* senderHost;  // as the listener's socket sees the datagrams' source
  };
  const Case cases[] = {
      {"over 127.0.0.1", "127.0.0.1", "10.77.0.1"},
      {"over ::1", "::1", "::ffff:10.77.0.1"},
  };
  WireListener listeners[2];
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_NO_FATAL_FAILURE(JoinStream(
        listeners[i], DiscoveryOptions{false, "", serverName_}, cases[i].connectHost));
  }
  // Both are known by this machine's IPv4 address, so both count as IPv4 listeners.
  ASSERT_TRUE(watcher_->WaitForCounts(kStreamName, 2, 0)) << watcher_->Describe(kStreamName);

  const std::vector<float> signal = KnownSignal(kFrames);
  ASSERT_NO_FATAL_FAILURE(Upload(signal));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    ReceiveReport report;
    ASSERT_NO_FATAL_FAILURE(ReceiveAll(listeners[i], signal, &report));
    EXPECT_EQ(report.sender.host, cases[i].senderHost);
    EXPECT_EQ(log.Count(kit::LogLevel::Info,
                        std::string("Sending stream [") + kStreamName + "] to listener ["),
              2u)
        << "one line for each listener";
    EXPECT_EQ(log.Count(kit::LogLevel::Info, "] at 10.77.0.1:" +
                                                 std::to_string(listeners[i].UdpPort()) +
                                                 " by UDP\n"),
              1u);
    std::string error;
    EXPECT_TRUE(listeners[i].Leave(kStepTimeoutMs, &error)) << error;
    EXPECT_TRUE(listeners[i].Problems().empty()) << listeners[i].Problems().front();
  }
}

TEST_F(AudioNetServerEndToEndTest, LostDatagramsAreAskedForAgainUntilEveryFrameIsThere) {
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  WireListener listener;
  ASSERT_NO_FATAL_FAILURE(JoinStream(listener, DiscoveryOptions{false, "", serverName_}, ""));
  std::string whyNot;
  if (!DropEveryTenthDatagramTo(listener.UdpPort(), &whyNot)) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(watcher_->WaitForCounts(kStreamName, 1, 0)) << watcher_->Describe(kStreamName);

  const std::vector<float> signal = KnownSignal(kFrames);
  ASSERT_NO_FATAL_FAILURE(Upload(signal));
  ReceiveReport report;
  ASSERT_NO_FATAL_FAILURE(ReceiveAll(listener, signal, &report));
  const int64_t dropped = DroppedDatagrams();
  // 57 datagrams and their resends: at least one in ten of the first 57 was lost.
  EXPECT_GE(dropped, 5);
  EXPECT_GE(report.resendRequests, 5u);
  std::printf("%lld datagrams lost on the way in, %llu resend requests, %llu datagrams received\n",
              static_cast<long long>(dropped),
              static_cast<unsigned long long>(report.resendRequests),
              static_cast<unsigned long long>(report.datagrams));
  std::string error;
  ASSERT_TRUE(listener.Leave(kStepTimeoutMs, &error)) << error;
  EXPECT_TRUE(watcher_->WaitForCounts(kStreamName, 0, 0)) << watcher_->Describe(kStreamName);
  EXPECT_TRUE(listener.Problems().empty()) << listener.Problems().front();
}

// A longer stream with one datagram in ten lost at random, resends too, so that gaps come
// close together, in runs and while others are still being repaired. The upload stays at most
// kLeadChunks ahead of the first frame the listener still lacks: about 60 datagrams, fewer than
// the 100 the sender keeps, so every lost datagram is still held when it is asked for, and
// none may be missing at the end.
TEST_F(AudioNetServerEndToEndTest, RandomLossOfOneInTenLosesNothingTheSenderStillHeld) {
  constexpr size_t kLongChunks = 300;  // 3 s of audio, about 900 datagrams
  constexpr size_t kLeadChunks = 20;
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  WireListener listener;
  ASSERT_NO_FATAL_FAILURE(JoinStream(listener, DiscoveryOptions{false, "", serverName_}, ""));
  std::string whyNot;
  if (!DropOneInTenAtRandomTo(listener.UdpPort(), &whyNot)) GTEST_SKIP() << whyNot;
  ASSERT_TRUE(watcher_->WaitForCounts(kStreamName, 1, 0)) << watcher_->Describe(kStreamName);

  const std::vector<float> signal =
      KnownSignal(static_cast<uint64_t>(kFramesPerChunk) * kLongChunks);
  size_t uploaded = 0;
  const auto uploadUpTo = [&](size_t chunks) {
    chunks = std::min(chunks, kLongChunks);
    if (chunks > uploaded) UploadChunks(signal, uploaded, chunks);
    uploaded = std::max(uploaded, chunks);
  };
  uploadUpTo(kLeadChunks);
  ReceiveReport report;
  ASSERT_NO_FATAL_FAILURE(ReceiveAll(listener, signal, &report, [&](uint64_t settledUpTo) {
    uploadUpTo(static_cast<size_t>(settledUpTo / kFramesPerChunk) + kLeadChunks);
  }, kLongStreamTimeoutMs));
  EXPECT_EQ(report.framesGivenUp, 0u);
  EXPECT_EQ(report.gapsGivenUp, 0u);
  const int64_t dropped = DroppedDatagrams();
  // One in ten of about 900 datagrams and the resends: far more than 30.
  EXPECT_GE(dropped, 30);
  EXPECT_GE(report.resendRequests, static_cast<uint64_t>(std::max<int64_t>(dropped, 0)) / 2);
  std::printf("%lld datagrams lost on the way in, %llu resend requests, %llu datagrams received, "
              "%llu duplicates\n",
              static_cast<long long>(dropped),
              static_cast<unsigned long long>(report.resendRequests),
              static_cast<unsigned long long>(report.datagrams),
              static_cast<unsigned long long>(report.duplicateDatagrams));
  std::string error;
  ASSERT_TRUE(listener.Leave(kStepTimeoutMs, &error)) << error;
  EXPECT_TRUE(listener.Problems().empty()) << listener.Problems().front();
}

TEST_F(AudioNetServerEndToEndTest, IPv6ListenerMovesTheIPv6CountAndGetsEveryFrame) {
  std::string whyNot;
  const std::string veth = MakeVethPair(&whyNot);
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  WireListener listener;
  // IPv6 multicast needs an interface that carries it (not lo); without the pair the server is
  // found over IPv4 and the IPv6 path starts at the connection.
  const DiscoveryOptions discovery = veth.empty() ? DiscoveryOptions{false, "", serverName_}
                                                  : DiscoveryOptions{true, veth, serverName_};
  if (veth.empty()) std::printf("IPv6 discovery not tried: %s\n", whyNot.c_str());
  ASSERT_NO_FATAL_FAILURE(JoinStream(listener, discovery, "::1"));
  EXPECT_EQ(listener.LocalTcpAddress().host, "::1");
  ASSERT_TRUE(watcher_->WaitForCounts(kStreamName, 0, 1)) << watcher_->Describe(kStreamName);

  const std::vector<float> signal = KnownSignal(kFrames);
  ASSERT_NO_FATAL_FAILURE(Upload(signal));
  ReceiveReport report;
  ASSERT_NO_FATAL_FAILURE(ReceiveAll(listener, signal, &report));
  EXPECT_EQ(report.sender.host, "::1");

  // Leaving by closing the connection: the server removes the listener's node itself.
  listener.Close();
  EXPECT_TRUE(watcher_->WaitForCounts(kStreamName, 0, 0)) << watcher_->Describe(kStreamName);
  EXPECT_TRUE(listener.Problems().empty()) << listener.Problems().front();
}

// The command-line program, as shell-driven tests use it, against the same server.
TEST_F(AudioNetServerEndToEndTest, CommandLineListenerComparesTheSignalWithAFileAndLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  const std::vector<float> signal = KnownSignal(kFrames);
  const std::vector<uint8_t> expected = LittleEndianBytes(signal);
  const std::string expectFile = ::testing::TempDir() + "wire-listener-expected.raw";
  FILE* file = std::fopen(expectFile.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(expected.data(), 1, expected.size(), file), expected.size());
  ASSERT_EQ(std::fclose(file), 0);

  const std::string command = std::string(WIRE_LISTENER_PROGRAM) + " --discover --server-name " +
                              serverName_ + " --stream '" + kStreamName + "' --frames " +
                              std::to_string(kFrames) + " --first-frame 0 --expect-file " +
                              expectFile + " --timeout-ms " + std::to_string(kStepTimeoutMs) +
                              " 2>&1";
  FILE* program = popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr);
  // The program subscribes, then waits for the frames; the upload starts once it is counted.
  const bool counted = watcher_->WaitForCounts(kStreamName, 1, 0);
  if (counted) Upload(signal);
  std::string output;
  char line[512];
  while (std::fgets(line, sizeof(line), program) != nullptr) output += line;
  const int status = pclose(program);
  ASSERT_TRUE(counted) << watcher_->Describe(kStreamName) << "\n" << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("payload matches"), std::string::npos) << output;
  EXPECT_NE(output.find("left"), std::string::npos) << output;
  EXPECT_TRUE(watcher_->WaitForCounts(kStreamName, 0, 0)) << watcher_->Describe(kStreamName);
}

}  // namespace
}  // namespace orvane::wire
