// The sender on the process's real streaming server, with listeners over loopback: what a
// receiving program sees of the plug-in. The audio is received by the wire listener, written
// from the wire formats alone; the node-database side by a kit client. These tests start
// discovery (multicast), so they run only inside the private network namespace of
// scripts/netns-run.
#include "plugin/AudioNetServerAssembly.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "kit/net/TCPSockets.h"
#include "plugin/AudioNetSender.h"
#include "plugin/Logging.h"
#include "plugin/StreamPublisher.h"
#include "plugin/ThreadCallbackMechanism.h"
#include "plugin/tests/LoopbackListener.h"
#include "plugin/tests/PluginLogCapture.h"
#include "plugin/tests/SenderTestSupport.h"
#include "testing/listener/WireListener.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::LoopbackListener;

constexpr int kBlock = 512;
constexpr int kChannels = 2;
constexpr int kPublisher44100 = 0;
constexpr int kPublisher48000 = 1;
constexpr int kStepTimeoutMs = 20000;

bool insidePrivateNetworkNamespace() { return std::getenv("ORVANE_NETNS") != nullptr; }

// The process's threads, by id.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(tasks);
  }
  return ids;
}

// The name top -H and debuggers show for the thread with that id.
std::string threadName(const std::string& id) {
  std::string name;
  if (FILE* comm = std::fopen(("/proc/self/task/" + id + "/comm").c_str(), "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof(buffer), comm) != nullptr) name = buffer;
    std::fclose(comm);
  }
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string describeThreads(const std::set<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id + " (" + threadName(id) + ")";
  return text;
}

bool isLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string idOf(AudioNetSender& sender, int publisher) {
  return sender.getPublisher(publisher).getStreamId().StdString();
}

class AudioNetServerAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insidePrivateNetworkNamespace())
      GTEST_SKIP() << "starts discovery: runs inside scripts/netns-run only";
  }

  LoopbackListener& addListener(AudioNetServerAssembly& assembly) {
    listeners.push_back(std::make_unique<LoopbackListener>(assembly.getServer()->GetTCPPort()));
    return *listeners.back();
  }

  // Pumps JUCE's messages (the listener counts come that way) and polls the listeners until
  // done holds; false when it does not within the safety bound.
  bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + orvane::testing::kSafetyBound;
    while (true) {
      for (auto& listener : listeners) listener->poll();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      orvane::testing::PumpMessages(2);
    }
  }

  // Subscribes listener to the stream of sender's publisher and waits until the publisher
  // counts it.
  bool listenTo(LoopbackListener& listener, AudioNetSender& sender, int publisher) {
    const int before = sender.getPublisher(publisher).getListenerCount();
    return listener.subscribe(idOf(sender, publisher)) &&
           waitUntil([&] { return sender.getPublisher(publisher).getListenerCount() > before; });
  }

  // A listener written from the wire formats alone joins the stream of sender's publisher
  // (finds its node, subscribes with its UDP port); returns once the publisher counts it.
  void joinStream(orvane::wire::WireListener& listener, AudioNetServerAssembly& assembly,
                  AudioNetSender& sender, int publisher) {
    std::string error;
    const orvane::wire::WireAddress server{"127.0.0.1", assembly.getServer()->GetTCPPort()};
    ASSERT_TRUE(listener.Connect(server, kStepTimeoutMs, &error)) << error;
    orvane::wire::StreamInfo stream;
    ASSERT_TRUE(listener.FindStream(idOf(sender, publisher), kStepTimeoutMs, &stream, &error)) << error;
    EXPECT_EQ(stream.channelCount, kChannels);
    EXPECT_EQ(stream.framesPerSecond, publisher == kPublisher48000 ? 48000u : 44100u);
    EXPECT_EQ(stream.transportType, 1) << "unicast UDP";
    const int before = sender.getPublisher(publisher).getListenerCount();
    ASSERT_TRUE(listener.Subscribe(stream, kStepTimeoutMs, &error)) << error;
    ASSERT_TRUE(waitUntil([&] { return sender.getPublisher(publisher).getListenerCount() > before; }));
  }

  // The stream's first `frames` frames as the listener puts them together (lost datagrams
  // asked for again), interleaved; empty when they do not all come.
  static std::vector<float> receiveFrames(orvane::wire::WireListener& listener, uint64_t frames) {
    orvane::wire::ReceiveOptions options;
    options.frameCount = frames;
    options.firstFrame = 0;  // nothing was sent before the first listener came
    options.timeoutMs = kStepTimeoutMs;
    orvane::wire::ReceiveReport report;
    std::string error;
    if (!listener.Receive(options, &report, &error)) {
      ADD_FAILURE() << error << " (" << report.framesReceived << " frames in " << report.datagrams
                    << " datagrams, " << report.resendRequests << " resend requests)";
      return {};
    }
    EXPECT_TRUE(listener.Problems().empty()) << listener.Problems().front();
    // Little-endian float32 on the wire, as on the machines the plug-in runs on.
    std::vector<float> samples(report.bytes.size() / sizeof(float));
    std::memcpy(samples.data(), report.bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

  std::vector<std::unique_ptr<LoopbackListener>> listeners;
};

TEST_F(AudioNetServerAssemblyTest, TwoSendersShareOneServerAndTheLastDestructionStopsIt) {
  // What lives on for the rest of the process is there before counting: the log's threads and
  // JUCE's timer thread (the meters start it).
  (void)pluginLogger();
  struct WarmUpTimer : juce::Timer {
    void timerCallback() override {}
  } timer;
  timer.startTimer(1000);
  // JUCE starts that thread from the message loop.
  ASSERT_TRUE(waitUntil([] { return describeThreads(threadIds()).find("(JUCE Timer)") != std::string::npos; }));
  timer.stopTimer();
  const std::set<std::string> threadsBefore = threadIds();

  auto first = std::make_unique<juce::SharedResourcePointer<AudioNetServerAssembly>>();
  AudioNetServerAssembly& assembly = first->get();
  const std::string name = assembly.getServerName().StdString();
  const std::string prefix = AudioNetServerAssembly::kServerNamePrefix;
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.size(), prefix.size() + 32);
  EXPECT_TRUE(isLowerHex(name.substr(prefix.size()))) << name;
  ASSERT_TRUE(assembly.isServerStarted());
  const uint16_t port = assembly.getServer()->GetTCPPort();
  ASSERT_NE(port, 0);

  LoopbackListener& listener = addListener(assembly);
  ASSERT_TRUE(listener.isReady());
  ASSERT_TRUE(listener.watchStreams());
  ASSERT_TRUE(listener.watch("ansbase/serverdata"));
  {
    AudioNetSender firstSender(&assembly);
    ASSERT_TRUE(firstSender.prepareToPlay(48000.0, kChannels, kBlock));
    {
      juce::SharedResourcePointer<AudioNetServerAssembly> second;
      EXPECT_EQ(&second.get(), &assembly) << "the second holder gets the same assembly";
      EXPECT_EQ(second->getServerName().StdString(), name);
      AudioNetSender secondSender(&second.get());
      ASSERT_TRUE(secondSender.prepareToPlay(44100.0, kChannels, kBlock));
      ASSERT_TRUE(waitUntil([&] { return listener.streams().size() == 4; }))
          << "both senders' streams on the one server";
    }
    EXPECT_TRUE(assembly.getServer()->IsRunning()) << "the first holder keeps it running";
    EXPECT_EQ(assembly.getServer()->GetTCPPort(), port);
    ASSERT_TRUE(waitUntil([&] { return listener.streams().size() == 2; }))
        << "the second sender's streams went with it";
    EXPECT_EQ(listener.streams().count(idOf(firstSender, kPublisher44100)), 1u);
    EXPECT_EQ(listener.streams().count(idOf(firstSender, kPublisher48000)), 1u);
  }

  // The version metadata listeners read.
  ASSERT_TRUE(waitUntil([&] { return listener.streams().empty(); }));
  ASSERT_EQ(listener.nodes().size(), 1u);
  EXPECT_NE(listener.nodes().begin()->first.find("/ansbase/serverdata"), std::string::npos);
  const kit::MessageRef metaData = listener.nodes().begin()->second;
  kit::String version;
  ASSERT_TRUE(metaData->FindString(AudioNetServerAssembly::kVersionFieldName, 0, version).IsOK());
  EXPECT_EQ(version.StdString(), "v1.0.4");

  first.reset();
  EXPECT_TRUE(waitUntil([&] { return !listener.isConnected(); })) << "the server closed the listener";
  EXPECT_FALSE(kit::Connect(orvane::testing::Loopback(port))) << "nobody listens on the port";
  std::set<std::string> left;
  EXPECT_TRUE(waitUntil([&] {
    left.clear();
    for (const std::string& id : threadIds())
      if (threadsBefore.count(id) == 0) left.insert(id);
    return left.empty();
  })) << describeThreads(left) << ": made while the assembly lived, still there";
}

TEST_F(AudioNetServerAssemblyTest, PrepareGivesListenersTwoStreamNodesWithDecodableDescriptions) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  LoopbackListener& listener = addListener(*assembly);
  ASSERT_TRUE(listener.watchStreams());
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  ASSERT_TRUE(waitUntil([&] { return listener.streams().size() == 2; }));

  const AudioNetSender::StreamInfo info = sender.getStreamInfo();
  const double rates[] = {44100.0, 48000.0};
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(rates[p]);
    const auto node = listener.streams().find(idOf(sender, p));
    ASSERT_NE(node, listener.streams().end());
    StreamDescription description;
    ASSERT_TRUE(description.restoreFromMessage(*node->second).IsOK());
    EXPECT_EQ(description.getName(), info.name.toStdString());
    EXPECT_EQ(description.getStreamSourceId(), info.sourceId.toStdString());
    EXPECT_EQ(description.getSampleRate(), rates[p]);
    EXPECT_EQ(description.getNumChannels(), kChannels);
    EXPECT_EQ(description.getStreamProfile(), StreamProfile::uncompressed_float32);
    EXPECT_EQ(description.getTransport(), TransportType::unicast_udp);
    EXPECT_EQ(description.getProtocolVersion(), 1);
    int32_t framesPerSecond = 0;
    ASSERT_TRUE(node->second->FindInt32("fps", 0, framesPerSecond).IsOK());
    EXPECT_EQ(framesPerSecond, static_cast<int32_t>(rates[p]));
    EXPECT_FALSE(node->second->HasName(audionet::AUDIONET_NAME_FILTER)) << "the filter stays home";
  }
  sender.releaseResources();
}

TEST_F(AudioNetServerAssemblyTest, AtA48kHzHostRateThe48kHzStreamCarriesTheInputBitExact) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  orvane::wire::WireListener listener;
  joinStream(listener, *assembly, sender, kPublisher48000);
  ASSERT_FALSE(HasFatalFailure());

  const int numBlocks = 8;
  const PlanarAudio input = PlanarAudio::numbered(kChannels, kBlock * numBlocks);
  PlanarAudio host = input;
  for (int b = 0; b < numBlocks; ++b) {
    const float* in[kChannels] = {input.channels[0].data() + b * kBlock,
                                  input.channels[1].data() + b * kBlock};
    float* out[kChannels] = {host.channels[0].data() + b * kBlock,
                             host.channels[1].data() + b * kBlock};
    sender.processBlock(in, kChannels, kBlock, out, kChannels);
  }
  EXPECT_EQ(host.channels, input.channels) << "the host hears its input";
  EXPECT_EQ(receiveFrames(listener, kBlock * numBlocks), input.interleaved());
  sender.releaseResources();
}

TEST_F(AudioNetServerAssemblyTest, AtA48kHzHostRateThe44100HzStreamCarriesTheSineResampled) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  orvane::wire::WireListener listener;
  joinStream(listener, *assembly, sender, kPublisher44100);
  ASSERT_FALSE(HasFatalFailure());

  const double frequency = 1000.0;
  const int numBlocks = 48;
  for (int b = 0; b < numBlocks; ++b) {
    PlanarAudio block = PlanarAudio::sine(kChannels, kBlock, frequency, 48000.0, b * kBlock);
    sender.processBlock(block.input(), kChannels, kBlock, block.output(), kChannels);
  }
  // 48 blocks at 48 kHz are 22,579 frames at 44.1 kHz; the converter keeps a few back.
  const uint64_t frames = 20000;
  const std::vector<float> received = receiveFrames(listener, frames);
  ASSERT_EQ(received.size(), frames * kChannels);
  // Past the converter's start-up, count the rising zero crossings of each channel.
  const size_t skip = 1024;
  for (size_t c = 0; c < kChannels; ++c) {
    int crossings = 0;
    for (size_t f = skip + 1; f < frames; ++f)
      if (received[kChannels * (f - 1) + c] < 0.0f && received[kChannels * f + c] >= 0.0f)
        ++crossings;
    const double measured = crossings / (static_cast<double>(frames - skip) / 44100.0);
    EXPECT_NEAR(measured, frequency, 10.0) << "channel " << c;
  }
  sender.releaseResources();
}

TEST_F(AudioNetServerAssemblyTest, ListenerCountsReachTheSubscribers) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  subscriber.heard.clear();

  LoopbackListener& one = addListener(*assembly);
  LoopbackListener& two = addListener(*assembly);
  ASSERT_TRUE(listenTo(one, sender, kPublisher48000));
  ASSERT_TRUE(listenTo(two, sender, kPublisher48000));
  ASSERT_TRUE(listenTo(two, sender, kPublisher44100));
  EXPECT_EQ(sender.getPublisher(kPublisher48000).getListenerCount(), 2);
  EXPECT_EQ(sender.getPublisher(kPublisher44100).getListenerCount(), 1);

  ASSERT_TRUE(two.unsubscribe(idOf(sender, kPublisher48000)));
  ASSERT_TRUE(waitUntil([&] { return sender.getTotalListenerCount() == 2; }));
  one.disconnect();
  ASSERT_TRUE(waitUntil([&] { return sender.getTotalListenerCount() == 1; }))
      << "a listener that goes takes its subscriptions along";
  EXPECT_EQ(subscriber.heard, (std::vector<std::string>{"listeners 1", "listeners 2", "listeners 3",
                                                        "listeners 2", "listeners 1"}));
  subscriber.subscription.unsubscribe();
  sender.releaseResources();
}

// The mute matrix with a real listener: which of host, meters and listener get the audio.
struct NetworkMuteCase {
  const char* name;
  bool streamMuted;
  bool passthroughMuted;
  bool hostHearsAudio;
  bool listenerHearsAudio;
};

class AudioNetServerAssemblyMuteMatrixTest : public AudioNetServerAssemblyTest,
                                             public ::testing::WithParamInterface<NetworkMuteCase> {
};

TEST_P(AudioNetServerAssemblyMuteMatrixTest, EachSwitchSilencesOnlyItsOwnPath) {
  const NetworkMuteCase& c = GetParam();
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  orvane::wire::WireListener listener;
  joinStream(listener, *assembly, sender, kPublisher48000);
  ASSERT_FALSE(HasFatalFailure());
  MeterEntries inputMeter, outputMeter;
  sender.getLevelMeter(AudioNetSender::kInputMeter).subscribe(inputMeter);
  sender.getLevelMeter(AudioNetSender::kOutputMeter).subscribe(outputMeter);

  sender.setMuted(AudioNetSender::kStreamMute, c.streamMuted);
  sender.setMuted(AudioNetSender::kPassthroughMute, c.passthroughMuted);
  const PlanarAudio original = PlanarAudio::numbered(kChannels, kBlock * 2);
  PlanarAudio buffer = original;
  sender.processBlock(buffer.input(), kChannels, kBlock * 2, buffer.output(), kChannels);
  sender.getLevelMeter(AudioNetSender::kInputMeter).drain();
  sender.getLevelMeter(AudioNetSender::kOutputMeter).drain();

  if (c.hostHearsAudio) {
    EXPECT_EQ(buffer.channels, original.channels);
    EXPECT_GT(outputMeter.maxPeak(), 0.0);
  } else {
    for (const auto& channel : buffer.channels)
      EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(outputMeter.maxPeak(), 0.0);
  }
  EXPECT_EQ(inputMeter.entries.empty(), !c.listenerHearsAudio) << "the input meter follows the stream";

  // A marker block with the stream on: the listener's stream starts with the muted block's
  // audio only when it was sent, so nothing has to be waited for in vain.
  sender.setMuted(AudioNetSender::kStreamMute, false);
  const PlanarAudio marker = PlanarAudio::numbered(kChannels, kBlock, 700000);
  PlanarAudio markerBuffer = marker;
  sender.processBlock(markerBuffer.input(), kChannels, kBlock, markerBuffer.output(), kChannels);
  std::vector<float> expected = c.listenerHearsAudio ? original.interleaved() : std::vector<float>();
  const std::vector<float> markerSamples = marker.interleaved();
  expected.insert(expected.end(), markerSamples.begin(), markerSamples.end());
  EXPECT_EQ(receiveFrames(listener, expected.size() / kChannels), expected);

  inputMeter.unsubscribe();
  outputMeter.unsubscribe();
  sender.releaseResources();
}

INSTANTIATE_TEST_SUITE_P(
    Switches, AudioNetServerAssemblyMuteMatrixTest,
    ::testing::Values(NetworkMuteCase{"NothingMuted", false, false, true, true},
                      NetworkMuteCase{"StreamMuted", true, false, true, false},
                      NetworkMuteCase{"PassthroughMuted", false, true, false, true},
                      NetworkMuteCase{"BothMuted", true, true, false, false}),
    [](const ::testing::TestParamInfo<NetworkMuteCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(AudioNetServerAssemblyTest, RenamingRepublishesEachStreamOnceUnderTheNewName) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  LoopbackListener& listener = addListener(*assembly);
  ASSERT_TRUE(listener.watchStreams());
  ASSERT_TRUE(waitUntil([&] { return listener.streams().size() == 2; }));

  PluginLogCapture log;
  AudioNetSender::StreamInfo renamed = sender.getStreamInfo();
  renamed.name = "Stage left";
  ASSERT_TRUE(sender.setStreamInfo(renamed));
  const auto nameOf = [&](int p) {
    StreamDescription description;
    const auto node = listener.streams().find(idOf(sender, p));
    if (node == listener.streams().end() || description.restoreFromMessage(*node->second).IsError())
      return std::string();
    return description.getName();
  };
  ASSERT_TRUE(waitUntil([&] { return nameOf(0) == "Stage left" && nameOf(1) == "Stage left"; }));
  for (int p = 0; p < 2; ++p)
    EXPECT_EQ(log.matching("Republished streamId=" + idOf(sender, p)).size(), 1u);
  EXPECT_TRUE(log.matching("Published streamId=").empty());
  sender.releaseResources();
}

TEST_F(AudioNetServerAssemblyTest, ReleaseUnpublishesBothStreams) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  LoopbackListener& listener = addListener(*assembly);
  ASSERT_TRUE(listener.watchStreams());
  ASSERT_TRUE(waitUntil([&] { return listener.streams().size() == 2; }));

  PluginLogCapture log;
  sender.releaseResources();
  ASSERT_TRUE(waitUntil([&] { return listener.removedStreams().size() == 2; }));
  EXPECT_TRUE(listener.streams().empty());
  for (int p = 0; p < 2; ++p)
    EXPECT_EQ(log.matching("Unpublished streamId=" + idOf(sender, p)).size(), 1u);
}

TEST_F(AudioNetServerAssemblyTest, EveryThreadOfAPreparedSenderCarriesANameOfItsOwn) {
  (void)pluginLogger();  // the log's threads live on for the rest of the process
  const std::set<std::string> threadsBefore = threadIds();
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  ASSERT_TRUE(assembly->isServerStarted());
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));

  // Each thread names itself as it begins; the filter threads begin when the server's thread
  // has taken the publications.
  const std::vector<std::string> expected = {"AudioNetServer", "AudioUpload",  "Filter 44100",
                                             "Filter 48000",   "NetConfigWatch", "Pickup 44100",
                                             "Pickup 48000"};
  std::vector<std::string> names;
  EXPECT_TRUE(waitUntil([&] {
    names.clear();
    for (const std::string& id : threadIds()) {
      // JUCE's timer thread (the meters start it, when no test did before) is JUCE's, named so.
      const std::string name = threadName(id);
      if (threadsBefore.count(id) == 0 && name != "JUCE Timer") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names == expected;
  })) << "threads made by the assembly and the sender: " << ::testing::PrintToString(names);
  sender.releaseResources();
}

TEST_F(AudioNetServerAssemblyTest, WithoutListenersNothingIsConvertedOrSent) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender(&assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  for (int b = 0; b < 16; ++b) {
    PlanarAudio block = PlanarAudio::sine(kChannels, kBlock, 1000.0, 48000.0, b * kBlock);
    sender.processBlock(block.input(), kChannels, kBlock, block.output(), kChannels);
  }
  // Now silence with a listener. Had the converter seen the sine, its history would ring into
  // the silence; had anything been sent, the stream would not start at frame 0.
  orvane::wire::WireListener listener;
  joinStream(listener, *assembly, sender, kPublisher44100);
  ASSERT_FALSE(HasFatalFailure());
  for (int b = 0; b < 8; ++b) {
    PlanarAudio silence(kChannels, kBlock);
    sender.processBlock(silence.input(), kChannels, kBlock, silence.output(), kChannels);
  }
  const uint64_t frames = 3000;
  const std::vector<float> received = receiveFrames(listener, frames);
  ASSERT_EQ(received.size(), frames * kChannels);
  EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](float v) { return v == 0.0f; }));
  sender.releaseResources();
}

TEST_F(AudioNetServerAssemblyTest, TheUploadMechanismIsTheRunningAudioUploadThread) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  // The idle wake-up once a second is ThreadCallbackMechanism's (CallbackMechanismTest).
  auto* mechanism = dynamic_cast<ThreadCallbackMechanism*>(assembly->getUploadCallbackMechanism());
  ASSERT_NE(mechanism, nullptr);
  EXPECT_EQ(mechanism->getThreadName(), "AudioUpload");
  EXPECT_TRUE(mechanism->isRunning());
  EXPECT_NE(assembly->getMessageThreadCallbackMechanism(), nullptr);
}

TEST_F(AudioNetServerAssemblyTest, AZeroChannelPublishIsRefusedAndLeavesTheServerUntouched) {
  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  LoopbackListener& listener = addListener(*assembly);
  ASSERT_TRUE(listener.watchStreams());
  StreamDescription description;
  description.setStreamSourceId("0123456789abcdef0123456789abcdef");
  description.setSampleRate(48000.0);
  description.setNumChannels(0);
  description.setTransport(TransportType::unicast_udp);

  PluginLogCapture log;
  EXPECT_FALSE(assembly->publishStream("nochannels", description, audionet::IAudioFilterRef()));
  EXPECT_EQ(log.matching("Trying to publish a stream with 0 channels. Refusing.").size(), 1u);
  // Commands run in the order queued: once a later stream is there, the refused one would be too.
  description.setNumChannels(1);
  EXPECT_TRUE(assembly->publishStream("mono", description, audionet::IAudioFilterRef()));
  ASSERT_TRUE(waitUntil([&] { return listener.streams().count("mono") == 1; }));
  EXPECT_EQ(listener.streams().size(), 1u);
  assembly->unpublishStream("mono");
}

// Makes every new file descriptor of the process fail while it lives.
class NoNewFileDescriptors {
 public:
  NoNewFileDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    active = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~NoNewFileDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
  bool active = false;

 private:
  rlimit saved{};
};

TEST_F(AudioNetServerAssemblyTest, AServerThatCannotStartIsLoggedAndTheAudioStillPassesThrough) {
  PluginLogCapture log;
  std::unique_ptr<AudioNetServerAssembly> assembly;
  {
    NoNewFileDescriptors noSockets;
    ASSERT_TRUE(noSockets.active);
    assembly = std::make_unique<AudioNetServerAssembly>();
  }
  EXPECT_FALSE(assembly->isServerStarted());
  EXPECT_EQ(log.matching("Couldn't start the streaming server").size(), 1u);

  AudioNetSender sender(assembly.get());
  EXPECT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  const PlanarAudio input = PlanarAudio::numbered(kChannels, kBlock);
  PlanarAudio buffer = input;
  sender.processBlock(buffer.input(), kChannels, kBlock, buffer.output(), kChannels);
  EXPECT_EQ(buffer.channels, input.channels);
  sender.releaseResources();
}

// Runs holdPortsAndMake on a thread of its own in a network namespace of its own (its loopback
// up) where the system may choose local ports 40000-40003 only; threads started there stay in
// the namespace. holdPortsAndMake takes those ports as its test needs and makes the assembly, or
// says why it could not in *whyNot. Null, with the reason, when that cannot be set up.
constexpr int kFirstNarrowedPort = 40000;
constexpr size_t kNarrowedPorts = 4;
std::unique_ptr<AudioNetServerAssembly> makeAssemblyInNarrowedNamespace(
    std::string* whyNot,
    const std::function<std::unique_ptr<AudioNetServerAssembly>(std::string*)>& holdPortsAndMake) {
  std::unique_ptr<AudioNetServerAssembly> assembly;
  std::thread maker([&] {
    // Only this thread (and the threads it starts) enters the namespace.
    if (unshare(CLONE_NEWNET) != 0) {
      *whyNot = "cannot make a network namespace";
      return;
    }
    if (std::system("ip link set lo up && "
                    "echo '40000 40003' > /proc/sys/net/ipv4/ip_local_port_range") != 0) {
      *whyNot = "cannot narrow the namespace's ports";
      return;
    }
    assembly = holdPortsAndMake(whyNot);
  });
  maker.join();
  return assembly;
}

// Makes the assembly where every port the system may choose is taken by a connection from
// 127.0.0.2: the transceiver's wake-up sockets (on 127.0.0.1) may still share them, but the
// server's TCP port on every interface cannot be opened ("Address already in use"). Null, with
// the reason, when that cannot be set up.
std::unique_ptr<AudioNetServerAssembly> makeAssemblyWithoutAFreePort(std::string* whyNot) {
  return makeAssemblyInNarrowedNamespace(whyNot, [](std::string* whyNotInside) {
    std::unique_ptr<AudioNetServerAssembly> made;
    const kit::ConstSocketRef target =
        kit::CreateAcceptingSocket(30000, 8, nullptr, kit::IPV4_LOOPBACK_ADDRESS);
    std::vector<int> holders;
    for (size_t i = 0; i < kNarrowedPorts && target; ++i) {
      const int holder = socket(AF_INET, SOCK_STREAM, 0);
      const int noPortYet = 1;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7F000002);
      sockaddr_in to = from;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(30000);
      if (holder < 0 ||
          setsockopt(holder, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPortYet, sizeof(noPortYet)) != 0 ||
          bind(holder, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
          connect(holder, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        if (holder >= 0) close(holder);
        break;
      }
      holders.push_back(holder);
    }
    if (holders.size() == kNarrowedPorts) {
      made = std::make_unique<AudioNetServerAssembly>();
    } else {
      *whyNotInside = "cannot take the namespace's ports";
    }
    for (int holder : holders) close(holder);
    return made;
  });
}

TEST_F(AudioNetServerAssemblyTest, AServerWithoutItsPortSaysWhatFailedWhyAndThatNothingIsPublished) {
  auto log = std::make_unique<PluginLogCapture>();
  std::string whyNot;
  std::unique_ptr<AudioNetServerAssembly> assembly = makeAssemblyWithoutAFreePort(&whyNot);
  if (!assembly) GTEST_SKIP() << whyNot;
  const std::string name = assembly->getServerName().StdString();

  EXPECT_FALSE(assembly->isServerStarted());
  const std::vector<std::string> failures = log->matching("Couldn't start the streaming server");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Couldn't start the streaming server " + name +
                             ": couldn't open its TCP port for listeners [Address already in use]. No "
                             "stream is published: listeners cannot find or hear this sender; the "
                             "audio still passes through");
  // The engine's own line names the step for a developer, without the build's folders.
  const std::vector<std::string> engineLines = log->matching(
      "AudioNet: AudioNetServer [" + name +
      "]:  couldn't open its TCP port for listeners [Address already in use] "
      "(PutAcceptFactory(tcpFactory), PrivateAudioNetServerImplementation.cpp:");
  ASSERT_EQ(engineLines.size(), 1u);
  EXPECT_EQ(engineLines[0].find('/'), std::string::npos) << engineLines[0];

  AudioNetSender sender(assembly.get());
  ASSERT_TRUE(sender.prepareToPlay(48000.0, kChannels, kBlock));
  EXPECT_TRUE(log->matching("Published streamId=").empty());
  for (int publisher : {kPublisher44100, kPublisher48000}) {
    EXPECT_EQ(log->matching("Not published streamId=" + idOf(sender, publisher) + ", ").size(), 1u);
  }
  EXPECT_EQ(log->matching(": the streaming server is not running").size(), 2u);
  sender.releaseResources();
}

// Makes the assembly where every port the system may choose is held by a listener on every
// address: no socket of the process can get a local port, the threads' wake-up sockets on the
// loopback address included. useInside runs in the namespace, so that the threads it starts (the
// funnels' among them) stay there. Null, with the reason, when that cannot be set up.
std::unique_ptr<AudioNetServerAssembly> makeAssemblyWithoutAnyLocalPort(
    std::string* whyNot, const std::function<void(AudioNetServerAssembly&)>& useInside) {
  return makeAssemblyInNarrowedNamespace(whyNot, [&useInside](std::string* whyNotInside) {
    std::unique_ptr<AudioNetServerAssembly> made;
    std::vector<int> holders;
    for (size_t i = 0; i < kNarrowedPorts; ++i) {
      const int port = kFirstNarrowedPort + static_cast<int>(i);
      const int holder = socket(AF_INET6, SOCK_STREAM, 0);
      const int dualStack = 0;
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      any.sin6_port = htons(static_cast<uint16_t>(port));
      if (holder < 0 ||
          setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof(dualStack)) != 0 ||
          bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
          listen(holder, 1) != 0) {
        if (holder >= 0) close(holder);
        break;
      }
      holders.push_back(holder);
    }
    if (holders.size() == kNarrowedPorts) {
      made = std::make_unique<AudioNetServerAssembly>();
      useInside(*made);
    } else {
      *whyNotInside = "cannot take the namespace's ports";
    }
    for (int holder : holders) close(holder);
    return made;
  });
}

TEST_F(AudioNetServerAssemblyTest, WithoutAnyFreeLocalPortTheStartSaysSoOnceWithWhatItCosts) {
  auto log = std::make_unique<PluginLogCapture>();
  std::string whyNot;
  std::unique_ptr<AudioNetSender> sender;
  std::unique_ptr<AudioNetServerAssembly> assembly =
      makeAssemblyWithoutAnyLocalPort(&whyNot, [&](AudioNetServerAssembly& made) {
        sender = std::make_unique<AudioNetSender>(&made);
        (void)sender->prepareToPlay(48000.0, kChannels, kBlock);
      });
  if (!assembly) GTEST_SKIP() << whyNot;
  const std::string name = assembly->getServerName().StdString();
  EXPECT_FALSE(assembly->isServerStarted());

  const std::vector<std::string> failures = log->matching("Couldn't start the streaming server");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Couldn't start the streaming server " + name +
                             ": couldn't get a free local port for its thread's wake-up sockets "
                             "(every port the system hands out is taken) [Address already in "
                             "use]. No stream is published: listeners cannot find or hear this "
                             "sender; the audio still passes through");
  // Beside the engine's own line for a developer, nothing repeats the cause: no stream's funnel
  // reports the same missing port.
  EXPECT_EQ(log->matching("[Address already in use]").size(), 2u);
  EXPECT_TRUE(log->matching("unnel").empty());
  for (int publisher : {kPublisher44100, kPublisher48000}) {
    EXPECT_EQ(log->matching("Not published streamId=" + idOf(*sender, publisher) + ", ").size(),
              1u);
  }

  // The audio still passes through.
  const PlanarAudio input = PlanarAudio::numbered(kChannels, kBlock);
  PlanarAudio buffer = input;
  sender->processBlock(buffer.input(), kChannels, kBlock, buffer.output(), kChannels);
  EXPECT_EQ(buffer.channels, input.channels);
  sender->releaseResources();
  sender.reset();
}

}  // namespace
