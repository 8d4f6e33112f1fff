/*
 * Tests the per-stream publishers an AudioNetSender owns: which stream passes host audio through
 * untouched and which converts its rate, when the converter runs, how listener counts reach
 * subscribers and the log, and how publishing, release and failed uploads behave. Each test
 * prepares a sender on the fixture's shared assembly, reports listeners for a stream through that
 * assembly, and feeds blocks through processBlock. It then waits with dispatchUntil until the
 * expected samples show up among the assembly's uploads. In these tests publisher 0 is the 44.1
 * kHz stream and publisher 1 the 48 kHz one.
 */
#include "plugin/StreamPublisher.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit/message/TypeCodes.h"
#include "plugin/tests/PluginLogCapture.h"
#include "plugin/tests/SenderTestSupport.h"
#include "testing/support/FakeClock.h"

namespace {

// Frames per prepared block, and also the number of frames in each uploaded chunk, as the format
// check in the rate test requires.
constexpr int kBlock = 64;

class StreamPublisherTest : public ::testing::Test, public SenderFixture {
 protected:
  // Stream ids as std::string, the key under which the assembly records each stream's uploads.
  static std::string idOf(AudioNetSender::StreamPublisher& publisher) {
    return publisher.getStreamId().StdString();
  }
  // Reports listener counts for this publisher's stream through the assembly. The default of one
  // IPv4 listener is enough to make a stream upload.
  void listen(AudioNetSender::StreamPublisher& publisher, uint32_t ipv4 = 1, uint32_t ipv6 = 0) {
    assembly.reportListenerCounts(publisher.getStreamId(), ipv4, ipv6);
  }
};

// The pass-through rule: a stream whose rate equals the host's takes the host's blocks as they
// are; any other pair converts.
struct RateCase {
  const char* name;
  double hostRate;
  bool passes44100;
  bool passes48000;
};

class StreamPublisherRateRuleTest : public StreamPublisherTest,
                                    public ::testing::WithParamInterface<RateCase> {};

TEST_P(StreamPublisherRateRuleTest, EqualRatesPassThroughBitExactOthersAreConverted) {
  const RateCase& c = GetParam();
  AudioNetSender sender(&assembly);
  ASSERT_TRUE(sender.prepareToPlay(c.hostRate, 2, kBlock));
  // Index 0 is the 44.1 kHz publisher and index 1 the 48 kHz one, matching the order of the case's
  // two flags.
  const bool passes[] = {c.passes44100, c.passes48000};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sender.getPublisher(i).isPassingThrough(), passes[i]) << i;
    // Without a listener a publisher converts and uploads nothing (see the next test), so every
    // stream gets one before audio flows.
    listen(sender.getPublisher(i));
  }

  const int numBlocks = 8;
  std::vector<float> sent;
  for (int b = 0; b < numBlocks; ++b) {
    // Each block's numbering starts at b * kBlock, so the concatenated interleaved values form one
    // unbroken sequence to compare against.
    PlanarAudio block = PlanarAudio::numbered(2, kBlock, b * kBlock);
    const std::vector<float> values = block.interleaved();
    sent.insert(sent.end(), values.begin(), values.end());
    sender.processBlock(block.input(), 2, kBlock, block.output(), 2);
  }
  for (int i = 0; i < 2; ++i) {
    AudioNetSender::StreamPublisher& publisher = sender.getPublisher(i);
    // Example: host 48000, stream 0 at 44100 gives ratio 0.91875. 512 frames become about 470,
    // which is 7 whole chunks, less 2 for the filter delay: 5 chunks of 64 stereo frames, 640
    // samples. For host 22050 the 48 kHz stream gets 512 × 2.177 ≈ 1115 frames, 17 chunks, 15
    // expected, 1920 samples.
    const double ratio = publisher.getStreamRate() / c.hostRate;
    // A converted stream comes in whole chunks; the converter holds back its filter delay.
    const size_t expected = passes[i] ? sent.size()
                                      : static_cast<size_t>(std::floor(numBlocks * kBlock * ratio / kBlock) - 2) * kBlock * 2;
    // Uploads happen on dispatch, not inside processBlock, so the test waits until enough samples
    // have arrived; the message reports how many came.
    ASSERT_TRUE(dispatchUntil([&] { return assembly.uploadedSamples(idOf(publisher)).size() >= expected; }))
        << c.name << " stream " << i << ": " << assembly.uploadedSamples(idOf(publisher)).size() << " of " << expected;
    const std::vector<float> received = assembly.uploadedSamples(idOf(publisher));
    if (passes[i]) {
      EXPECT_EQ(received, sent) << "stream " << i;
    } else {
      // A converted stream can't be compared exactly. Its first 64 samples must at least differ
      // from the input, showing the audio went through the converter and not around it.
      EXPECT_NE(std::vector<float>(received.begin(), received.begin() + 64),
                std::vector<float>(sent.begin(), sent.begin() + 64));
    }
    // uploads() holds every stream's uploads, so only this publisher's are checked here.
    for (const auto& upload : assembly.uploads()) {
      if (upload.streamId != idOf(publisher)) continue;
      EXPECT_EQ(upload.format, audionet::AudioNetFormat(static_cast<uint32_t>(publisher.getStreamRate()), 2,
                                                        kit::TYPE_FLOAT));
      // Both paths upload fixed chunks of kBlock frames, whatever the host's rate.
      EXPECT_EQ(upload.numFrames, static_cast<uint32_t>(kBlock));
    }
  }
  sender.releaseResources();
}

// The last argument names each case after its name field, so failures read as e.g. Host88200. Only
// hosts at 44.1 and 48 kHz have a stream that passes through.
INSTANTIATE_TEST_SUITE_P(HostRates, StreamPublisherRateRuleTest,
                         ::testing::Values(RateCase{"Host44100", 44100.0, true, false},
                                           RateCase{"Host48000", 48000.0, false, true},
                                           RateCase{"Host88200", 88200.0, false, false},
                                           RateCase{"Host96000", 96000.0, false, false},
                                           RateCase{"Host22050", 22050.0, false, false}),
                         [](const ::testing::TestParamInfo<RateCase>& param) {
                           return std::string(param.param.name);
                         });

// Equality is as tight as neighbouring doubles: one step below 48000 still counts as equal and a
// thousandth of a hertz does not, while near zero a subnormal value counts as zero.
TEST_F(StreamPublisherTest, RatesEqualWithinTheSpacingOfDoublesOnly) {
  using P = AudioNetSender::StreamPublisher;
  EXPECT_TRUE(P::ratesAreEqual(48000.0, 48000.0));
  EXPECT_TRUE(P::ratesAreEqual(48000.0, std::nextafter(48000.0, 0.0)));
  EXPECT_FALSE(P::ratesAreEqual(48000.0, 48000.001));
  EXPECT_FALSE(P::ratesAreEqual(44100.0, 48000.0));
  EXPECT_TRUE(P::ratesAreEqual(0.0, 1e-310)) << "below the smallest normal double";
}

TEST_F(StreamPublisherTest, WithoutListenersNothingIsConvertedQueuedOrUploaded) {
  AudioNetSender sender(&assembly);
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  AudioNetSender::StreamPublisher& converting = sender.getPublisher(0);
  // At a 48 kHz host, publisher 0 (44.1 kHz) must convert, so this is the path whose filter would
  // keep earlier audio.
  ASSERT_FALSE(converting.isPassingThrough());
  for (int b = 0; b < 20; ++b) {
    PlanarAudio block = PlanarAudio::sine(2, kBlock, 1000.0, 48000.0, b * kBlock);
    sender.processBlock(block.input(), 2, kBlock, block.output(), 2);
  }
  // Listening starts only now: had the converter run, its filter would hold earlier audio.
  const uint32_t signals = assembly.uploadMechanism().GetNumSignals();
  assembly.dispatchUploads();
  EXPECT_TRUE(assembly.uploads().empty());
  // No signal was raised: without listeners the publisher doesn't even request an upload.
  EXPECT_EQ(assembly.uploadMechanism().GetNumSignals(), signals);

  // The same publisher with a listener: the converter runs and chunks come.
  listen(converting);
  // Four prepared blocks in one call: 256 frames at 48 kHz give about 235 at 44.1 kHz, which
  // leaves room for a chunk after the filter delay.
  PlanarAudio block = PlanarAudio::sine(2, kBlock * 4, 1000.0, 48000.0, 0);
  sender.processBlock(block.input(), 2, kBlock * 4, block.output(), 2);
  EXPECT_TRUE(dispatchUntil([&] { return !assembly.uploadedSamples(idOf(converting)).empty(); }));
  // Publisher 1 passes through at 48 kHz and got the same blocks, but it has no listener.
  EXPECT_TRUE(assembly.uploadedSamples(idOf(sender.getPublisher(1))).empty()) << "no listener there";
  sender.releaseResources();
}

TEST_F(StreamPublisherTest, ListenerCountsOfOtherStreamsChangeNothing) {
  AudioNetSender sender(&assembly);
  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  // Clearing right after subscribing drops whatever the subscriber heard at once, so only what the
  // foreign report causes is checked.
  subscriber.heard.clear();
  PluginLogCapture log;
  // An id that matches no publisher of this sender: its three IPv4 and four IPv6 listeners must
  // not be added to any count.
  assembly.reportListenerCounts("someoneelsesstream", 3, 4);
  EXPECT_EQ(sender.getPublisher(0).getListenerCount(), 0);
  EXPECT_EQ(sender.getTotalListenerCount(), 0u);
  EXPECT_TRUE(subscriber.heard.empty());
  EXPECT_TRUE(log.matching("New listener count").empty());
}

// Each count reaches the subscribers; the line telling it is written at most once a second for
// a stream, with the count then and the number of changes it sums up.
TEST_F(StreamPublisherTest, CountsAreLoggedSummedAndReachTheSubscribers) {
  orvane::testing::ScopedFakeClock fakeClock;
  AudioNetSender sender(&assembly);
  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  subscriber.heard.clear();
  PluginLogCapture log;
  // Subscribers hear the sender's total over both streams: 1, then 1 + (2 + 3) = 6, then 0 + 5 = 5
  // once stream 0 drops to none.
  listen(sender.getPublisher(0), 1, 0);
  listen(sender.getPublisher(1), 2, 3);
  listen(sender.getPublisher(0), 0, 0);
  EXPECT_EQ(subscriber.heard, (std::vector<std::string>{"listeners 1", "listeners 6", "listeners 5"}));
  EXPECT_EQ(sender.getPublisher(1).getListenerCount(), 5);
  EXPECT_EQ(log.matching("New listener count: IPv4=2, IPv6=3 for stream " + idOf(sender.getPublisher(1))).size(),
            1u);
  EXPECT_EQ(log.matching("New listener count: ").size(), 2u)
      << "the second change of the first stream within its second is counted, not logged";
  // One second on the fake clock opens a new logging window for stream 0.
  fakeClock.Advance(1000 * 1000);
  // The line for this change sums two: the 0,0 change that was counted but not logged, and this
  // 4,0 change.
  listen(sender.getPublisher(0), 4, 0);
  EXPECT_EQ(log.matching("New listener count: IPv4=4, IPv6=0 for stream " +
                         idOf(sender.getPublisher(0)) + " (2 changes since the last such line)")
                .size(),
            1u);
}

TEST_F(StreamPublisherTest, ABlockLongerThanPreparedGoesInSlicesWithNothingLost) {
  // One sender gets five prepared blocks at once (more than the converter's output room for one
  // call), the other the same audio block by block: both streams must carry the same.
  AudioNetSender sliced(&assembly);
  AudioNetSender blockwise(&assembly);
  // Both senders share the assembly, so their streams' uploads are told apart only by stream id.
  for (AudioNetSender* sender : {&sliced, &blockwise}) {
    ASSERT_TRUE(sender->prepareToPlay(48000.0, 2, kBlock));
    for (int i = 0; i < 2; ++i) listen(sender->getPublisher(i));
  }
  const int frames = kBlock * 5;
  PlanarAudio whole = PlanarAudio::sine(2, frames, 1000.0, 48000.0, 0);
  const std::vector<float> sent = whole.interleaved();
  // 320 frames in one call: the publisher has to split them into slices the converter can take,
  // not drop what doesn't fit.
  sliced.processBlock(whole.input(), 2, frames, whole.output(), 2);
  for (int b = 0; b < 5; ++b) {
    PlanarAudio block = PlanarAudio::sine(2, kBlock, 1000.0, 48000.0, b * kBlock);
    blockwise.processBlock(block.input(), 2, kBlock, block.output(), 2);
  }

  const std::string passing = idOf(sliced.getPublisher(1));
  ASSERT_TRUE(dispatchUntil([&] { return assembly.uploadedSamples(passing).size() >= sent.size(); }));
  EXPECT_EQ(assembly.uploadedSamples(passing), sent);
  // 320 frames at 48 kHz give about 294 at 44.1 kHz, less the converter's delay: three chunks.
  const size_t chunks = 3u * kBlock * 2;
  const std::string converted = idOf(sliced.getPublisher(0));
  const std::string reference = idOf(blockwise.getPublisher(0));
  ASSERT_TRUE(dispatchUntil([&] {
    return assembly.uploadedSamples(converted).size() >= chunks &&
           assembly.uploadedSamples(reference).size() >= chunks;
  }));
  std::vector<float> fromSlices = assembly.uploadedSamples(converted);
  std::vector<float> fromBlocks = assembly.uploadedSamples(reference);
  // Both are cut to the three chunks the wait guaranteed, so the comparison rests on nothing
  // beyond them.
  fromSlices.resize(chunks);
  fromBlocks.resize(chunks);
  EXPECT_EQ(fromSlices, fromBlocks);
  sliced.releaseResources();
  blockwise.releaseResources();
}

TEST_F(StreamPublisherTest, TheConvertedStreamKeepsTheSineFrequency) {
  AudioNetSender sender(&assembly);
  // 48 blocks of 512 frames are 24576 frames at 48 kHz, about 22579 at 44.1 kHz. The test waits
  // for 40 blocks' worth of them: 20480 frames, 40960 samples.
  const int block = 512;
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, block));
  AudioNetSender::StreamPublisher& converting = sender.getPublisher(0);
  listen(converting);
  const int numBlocks = 48;
  for (int b = 0; b < numBlocks; ++b) {
    PlanarAudio audio = PlanarAudio::sine(2, block, 1000.0, 48000.0, b * block);
    sender.processBlock(audio.input(), 2, block, audio.output(), 2);
  }
  const size_t wanted = 40u * block * 2;
  ASSERT_TRUE(dispatchUntil([&] { return assembly.uploadedSamples(idOf(converting)).size() >= wanted; }));
  const std::vector<float> received = assembly.uploadedSamples(idOf(converting));
  // Skip the converter's start-up, then count rising zero crossings of the left channel.
  const size_t firstFrame = 1024;
  // With exactly 20480 frames received, this leaves 19456 frames, about 0.441 s at 44.1 kHz, so a
  // 1000 Hz tone gives about 441 rising crossings.
  const size_t numFrames = received.size() / 2 - firstFrame;
  int crossings = 0;
  for (size_t f = firstFrame + 1; f < firstFrame + numFrames; ++f)
    if (received[2 * (f - 1)] < 0.0f && received[2 * f] >= 0.0f) ++crossings;
  // Dividing by the time the frames span at the stream's 44.1 kHz turns the count into hertz. A
  // rate error of more than 1% would fall outside the 10 Hz tolerance.
  const double frequency = crossings / (static_cast<double>(numFrames) / 44100.0);
  EXPECT_NEAR(frequency, 1000.0, 10.0);
  sender.releaseResources();
}

TEST_F(StreamPublisherTest, AFailedUploadDropsThatChunkAndTheNextIsStillUploaded) {
  AudioNetSender sender(&assembly);
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  // Publisher 1 passes through at 48 kHz, so each block becomes exactly one chunk with known
  // values.
  AudioNetSender::StreamPublisher& passing = sender.getPublisher(1);
  listen(passing);
  assembly.setFailUploads(true);
  PlanarAudio first = PlanarAudio::numbered(2, kBlock);
  sender.processBlock(first.input(), 2, kBlock, first.output(), 2);
  // The failing upload was attempted once the mechanism was asked to dispatch.
  ASSERT_TRUE(dispatchUntil([&] { return assembly.uploadMechanism().GetNumSignals() > 0; }));
  // This dispatch runs the pending upload while uploads still fail, so the first chunk is lost
  // before failure is switched off.
  assembly.dispatchUploads();
  assembly.setFailUploads(false);
  PlanarAudio second = PlanarAudio::numbered(2, kBlock, kBlock);
  sender.processBlock(second.input(), 2, kBlock, second.output(), 2);
  ASSERT_TRUE(dispatchUntil([&] { return !assembly.uploadedSamples(idOf(passing)).empty(); }));
  const std::vector<float> received = assembly.uploadedSamples(idOf(passing));
  const std::vector<float> expected = PlanarAudio::numbered(2, kBlock, kBlock).interleaved();
  // Only the tail is compared: the received samples must end with the second block exactly,
  // whatever became of the first.
  EXPECT_EQ(std::vector<float>(received.end() - static_cast<long>(expected.size()), received.end()), expected);
  sender.releaseResources();
}

TEST_F(StreamPublisherTest, PublishedThenRepublishedThenAfterReleasePublishedAgain) {
  PluginLogCapture log;
  AudioNetSender sender(&assembly);
  AudioNetSender::StreamPublisher& publisher = sender.getPublisher(1);
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  // prepareToPlay has already published the stream, so each call here counts as a republish: one
  // Published line, two Republished.
  EXPECT_TRUE(publisher.publish());
  EXPECT_TRUE(publisher.publish());
  const std::string id = idOf(publisher);
  EXPECT_EQ(log.matching("Published streamId=" + id).size(), 1u);
  EXPECT_EQ(log.matching("Republished streamId=" + id).size(), 2u);
  // Releasing only this publisher unpublishes it, and the log line carries the description it had.
  publisher.releaseResources();
  EXPECT_EQ(log.matching("Unpublished streamId=" + id + ", " + publisher.getDescription().toString()).size(), 1u);
  // Released: the description keeps its channels, so a rename publishes the stream again.
  AudioNetSender::StreamInfo info = sender.getStreamInfo();
  info.name = "Again";
  // The rename publishes the released stream again, so there are now two Published lines.
  EXPECT_TRUE(publisher.setDescription(info, true));
  EXPECT_EQ(log.matching("Published streamId=" + id).size(), 2u);
  EXPECT_TRUE(publisher.isPublished());
  sender.releaseResources();
}

TEST_F(StreamPublisherTest, AConverterThatCannotBePreparedPublishesNothing) {
  PluginLogCapture log;
  AudioNetSender sender(&assembly);
  // A block size of 0 makes both converters fail to prepare, with one log line each, and
  // prepareToPlay reports false.
  EXPECT_FALSE(sender.prepareToPlay(48000.0, 2, 0));
  EXPECT_EQ(log.matching("Failed to prepare sample rate converter").size(), 2u);
  EXPECT_TRUE(assembly.publications().empty());
  PlanarAudio block = PlanarAudio::numbered(2, kBlock);
  for (int i = 0; i < 2; ++i) listen(sender.getPublisher(i));
  sender.processBlock(block.input(), 2, kBlock, block.output(), 2);  // nothing prepared: ignored
  assembly.dispatchUploads();
  EXPECT_TRUE(assembly.uploads().empty());
}

}  // namespace
