/*
 * Tests AudioNetSender against the recording assembly that SenderFixture provides, with no real
 * server involved. Each test builds senders on that assembly and drives them the way a host and an
 * editor would: it subscribes, prepares, processes blocks, mutes, renames, restores state and
 * releases. It then checks what the assembly recorded (publications, unpublications, watchers,
 * uploads), what subscribers heard and what PluginLogCapture caught. Publishing only happens
 * between prepareToPlay and releaseResources, so most tests end with releaseResources.
 */
#include "plugin/AudioNetSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "plugin/PluginStateFormat.h"
#include "plugin/tests/PluginLogCapture.h"
#include "plugin/tests/SenderTestSupport.h"

namespace {

using Info = AudioNetSender::StreamInfo;

// Frames per block for most tests; the mute matrix sends four blocks' worth (256 frames) in one
// call.
constexpr int kBlock = 64;

// Mixes gtest's fixture with SenderFixture, whose `assembly` member is the recording double every
// test inspects.
class AudioNetSenderTest : public ::testing::Test, public SenderFixture {
 protected:
  // The id as std::string, so it compares directly with the ids the assembly records.
  std::string streamId(AudioNetSender& sender, int index) {
    return sender.getPublisher(index).getStreamId().StdString();
  }
  // Both streams of the sender get listeners (IPv4, IPv6).
  void listen(AudioNetSender& sender, uint32_t ipv4 = 1, uint32_t ipv6 = 0) {
    // Reports the counts through the assembly as a server would. The mute matrix calls this before
    // it expects audio to be uploaded to stream 1.
    for (int i = 0; i < sender.getNumPublishers(); ++i)
      assembly.reportListenerCounts(sender.getPublisher(i).getStreamId(), ipv4, ipv6);
  }
};

bool isLowerHex32(const juce::String& text) {
  // Exactly 32 characters from lower-case hex only, so an upper-case digit or a missing character
  // fails.
  return text.length() == 32 && text.containsOnly("0123456789abcdef");
}

TEST_F(AudioNetSenderTest, StartsWithTheComputerNameARandomSourceIdAndTwoUnpublishedStreams) {
  // A second sender on the same assembly shows that source ids and stream ids differ between
  // senders.
  AudioNetSender sender(&assembly);
  AudioNetSender other(&assembly);
  const Info info = sender.getStreamInfo();
  EXPECT_EQ(info.name, juce::SystemStats::getComputerName());
  // Rate and channels stay zero until the first prepare.
  EXPECT_EQ(info.sampleRate, 0.0);
  EXPECT_EQ(info.numChannels, 0);
  EXPECT_TRUE(isLowerHex32(info.sourceId)) << info.sourceId;
  EXPECT_NE(info.sourceId, other.getStreamInfo().sourceId);

  ASSERT_EQ(sender.getNumPublishers(), 2);
  // The publisher rates are fixed and do not depend on the host rate: publisher 0 is 44.1 kHz and
  // publisher 1 is 48 kHz.
  EXPECT_EQ(sender.getPublisher(0).getStreamRate(), 44100.0);
  EXPECT_EQ(sender.getPublisher(1).getStreamRate(), 48000.0);
  std::set<std::string> ids;
  for (AudioNetSender* s : {&sender, &other}) {
    for (int i = 0; i < 2; ++i) {
      const StreamDescription description = s->getPublisher(i).getDescription();
      EXPECT_TRUE(isLowerHex32(s->getPublisher(i).getStreamId().Cstr()));
      ids.insert(s->getPublisher(i).getStreamId().StdString());
      EXPECT_EQ(description.getName(), s->getStreamInfo().name.toStdString());
      EXPECT_EQ(description.getStreamSourceId(), s->getStreamInfo().sourceId.toStdString());
      EXPECT_EQ(description.getNumChannels(), 0);
      EXPECT_EQ(description.getStreamProfile(), StreamProfile::uncompressed_float32);
      EXPECT_EQ(description.getTransport(), TransportType::unicast_udp);
      EXPECT_EQ(description.getProtocolVersion(), 1);
    }
  }
  // Four distinct ids, two per sender, so no stream id repeats across senders.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(assembly.publications().empty());
  // Nothing is published before prepare, yet each of the four publishers already has a watcher
  // with the assembly.
  EXPECT_EQ(assembly.numWatchers(), 4u);
}

TEST_F(AudioNetSenderTest, SubscribingReplaysInfoListenersAndBothMuteSwitchesInThatOrder) {
  AudioNetSender sender(&assembly);
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  sender.setMuted(AudioNetSender::kPassthroughMute, true);
  // Two IPv4 listeners plus one IPv6 listener; the replay reports their sum, 3.
  assembly.reportListenerCounts(sender.getPublisher(0).getStreamId(), 2, 1);

  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  const std::string info = "info " + sender.getStreamInfo().name.toStdString() + " 48000 2";
  // The replay order is info, then the total listener count, then switch 0 and switch 1 with their
  // current values.
  EXPECT_EQ(subscriber.heard, (std::vector<std::string>{info, "listeners 3", "mute 0 0", "mute 1 1"}));

  // Twice: on the list once, the replay twice.
  sender.subscribe(&subscriber);
  // Subscribing again replays four more entries. The single entry after the next setMuted shows
  // the subscriber is still notified only once.
  EXPECT_EQ(subscriber.heard.size(), 8u);
  subscriber.heard.clear();
  sender.setMuted(AudioNetSender::kStreamMute, true);
  EXPECT_EQ(subscriber.heard, (std::vector<std::string>{"mute 0 1"}));
  sender.releaseResources();
}

TEST_F(AudioNetSenderTest, NotificationsFollowTheSubscriptionOrderAndStopAtUnsubscribe) {
  AudioNetSender sender(&assembly);
  std::vector<std::string> order;
  struct Named : AudioNetSender::Subscriber {
    Named(std::vector<std::string>& calls, std::string name) : log(calls), id(std::move(name)) {}
    // Appends its own id to the shared log on every mute notification, which records the call
    // order across subscribers.
    void muteStateChanged(int, bool) override { log.push_back(id); }
    std::vector<std::string>& log;
    std::string id;
  };
  Named first(order, "first");
  auto second = std::make_unique<Named>(order, "second");
  Named third(order, "third");
  sender.subscribe(&first);
  sender.subscribe(second.get());
  sender.subscribe(&third);
  // Drops the replay entries that each subscribe produced.
  order.clear();
  sender.setMuted(0, true);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  // Destroys `second` without an explicit unsubscribe; the next notification must skip it.
  second.reset();
  order.clear();
  sender.setMuted(0, false);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
}

TEST_F(AudioNetSenderTest, SetMutedWithAnUnknownSwitchStoresNothingButStillNotifies) {
  AudioNetSender sender(&assembly);
  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  subscriber.heard.clear();
  // Index 2 matches neither switch. Nothing is stored, but subscribers still hear it.
  sender.setMuted(2, true);
  EXPECT_EQ(subscriber.heard, (std::vector<std::string>{"mute 2 1"}));
  const auto state = sender.getState();
  EXPECT_FALSE(state->stream_muted);
  EXPECT_FALSE(state->passthrough_muted);
  // Setting a switch to its current value still notifies, so there is no change detection.
  sender.setMuted(1, false);  // unchanged, still told
  EXPECT_EQ(subscriber.heard.back(), "mute 1 0");
}

TEST_F(AudioNetSenderTest, PrepareLogsPublishesBothStreamsAndNotifiesTheNewRate) {
  PluginLogCapture log;
  AudioNetSender sender(&assembly);
  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  subscriber.heard.clear();

  ASSERT_TRUE(sender.prepareToPlay(96000.0, 2, 256));
  // The space before the parenthesis tells the sender's line apart from the two StreamPublisher
  // lines checked next.
  EXPECT_EQ(log.matching("AudioNetSender::prepareToPlay (").size(), 1u);
  EXPECT_EQ(log.matching("AudioNetSender::prepareToPlay (sampleRate=96000, numChannels=2, "
                         "maximumExpectedSamplesPerBlock=256)").size(), 1u);
  EXPECT_EQ(log.matching("AudioNetSender::StreamPublisher::prepareToPlay(sampleRate=96000, "
                         "numChannels=2, maximumExpectedSamplesPerBlock=256)").size(), 2u);

  const auto publications = assembly.publications();
  ASSERT_EQ(publications.size(), 2u);
  // The publications arrive in publisher order with the fixed rates, not the host's 96000.
  const double rates[] = {44100.0, 48000.0};
  for (size_t i = 0; i < 2; ++i) {
    const auto& publication = publications[i];
    EXPECT_EQ(publication.streamId, streamId(sender, static_cast<int>(i)));
    // Each publication is made with a filter attached.
    EXPECT_TRUE(publication.hasFilter);
    const StreamDescription& description = publication.description;
    EXPECT_EQ(description.getSampleRate(), rates[i]);
    EXPECT_EQ(description.getNumChannels(), 2);
    EXPECT_EQ(description.getName(), sender.getStreamInfo().name.toStdString());
    EXPECT_EQ(description.getStreamSourceId(), sender.getStreamInfo().sourceId.toStdString());
    EXPECT_EQ(description.getTransport(), TransportType::unicast_udp);
    EXPECT_EQ(description.getProtocolVersion(), 1);
    EXPECT_EQ(log.matching("Published streamId=" + publication.streamId + ", " + description.toString()).size(), 1u);
  }
  // Subscribers get the host rate and channel count, not a publisher rate, in exactly one info
  // notification.
  EXPECT_EQ(subscriber.lastInfo.sampleRate, 96000.0);
  EXPECT_EQ(subscriber.lastInfo.numChannels, 2);
  EXPECT_EQ(subscriber.heard.size(), 1u);
  // Both meters are sized to the host's channel count.
  EXPECT_EQ(sender.getLevelMeter(0).getNumChannels(), 2);
  EXPECT_EQ(sender.getLevelMeter(1).getNumChannels(), 2);
  sender.releaseResources();
}

TEST_F(AudioNetSenderTest, ReleaseUnpublishesBothAndTheNextPrepareLogsPublishedAgain) {
  PluginLogCapture log;
  AudioNetSender sender(&assembly);
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  sender.releaseResources();
  // Unpublished in publisher order.
  EXPECT_EQ(assembly.unpublications(), (std::vector<std::string>{streamId(sender, 0), streamId(sender, 1)}));
  EXPECT_TRUE(assembly.publishedStreams().empty());
  EXPECT_EQ(log.matching("Unpublished streamId=").size(), 2u);
  EXPECT_FALSE(sender.getPublisher(0).isPublished());

  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  // Four in total: two from each prepare. A prepare after release counts as a fresh publish, not a
  // republish.
  EXPECT_EQ(log.matching("Published streamId=").size(), 4u);
  EXPECT_EQ(log.matching("Republished streamId=").size(), 0u);
  sender.releaseResources();
  sender.releaseResources();  // nothing left to unpublish
  // The second release adds no unpublications.
  EXPECT_EQ(assembly.unpublications().size(), 4u);
}

TEST_F(AudioNetSenderTest, DestroyingAPreparedSenderUnpublishesItsStreamsAndLeavesTheAssembly) {
  std::vector<std::string> ids;
  {
    AudioNetSender sender(&assembly);
    ASSERT_TRUE(sender.prepareToPlay(44100.0, 2, kBlock));
    ids = {streamId(sender, 0), streamId(sender, 1)};
  }
  // Destruction alone unpublishes both streams and removes every watcher.
  EXPECT_EQ(assembly.unpublications(), ids);
  EXPECT_EQ(assembly.numWatchers(), 0u);
}

TEST_F(AudioNetSenderTest, SetStreamInfoRepublishesEachPreparedStreamOnceAndNotifiesOnce) {
  PluginLogCapture log;
  AudioNetSender sender(&assembly);
  RecordingSubscriber first, second;
  sender.subscribe(&first);
  sender.subscribe(&second);

  // Before the first prepare nothing is publishable (no channels).
  Info renamed = sender.getStreamInfo();
  renamed.name = "Before";
  // True because the name changed, although nothing is publishable yet.
  EXPECT_TRUE(sender.setStreamInfo(renamed));
  EXPECT_TRUE(assembly.publications().empty());

  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  first.heard.clear();
  second.heard.clear();
  // Equal info returns false and notifies nobody.
  EXPECT_FALSE(sender.setStreamInfo(sender.getStreamInfo())) << "equal: nothing to do";
  EXPECT_TRUE(first.heard.empty());

  renamed = sender.getStreamInfo();
  renamed.name = "Control room";
  // Prepared now, so the rename republishes.
  EXPECT_TRUE(sender.setStreamInfo(renamed));
  EXPECT_EQ(first.heard, (std::vector<std::string>{"info Control room 48000 2"}));
  EXPECT_EQ(second.heard, first.heard);
  for (int i = 0; i < 2; ++i) {
    const auto publications = assembly.publicationsOf(streamId(sender, i));
    // Two per stream: the first from prepare and the second from the rename, which is logged once
    // as Republished.
    ASSERT_EQ(publications.size(), 2u);
    EXPECT_EQ(publications.back().description.getName(), "Control room");
    EXPECT_EQ(log.matching("Republished streamId=" + streamId(sender, i)).size(), 1u);
  }
  EXPECT_EQ(sender.getStreamInfo().name, "Control room");
  sender.releaseResources();
}

TEST_F(AudioNetSenderTest, TrimTakesWhiteSpaceOffNameAndSourceIdOnly) {
  Info info{"  Studio A \t", 48000.0, 2, "\n abc "};
  // Only name and sourceId lose their spaces, tabs and newlines.
  info.trim();
  EXPECT_EQ(info, (Info{"Studio A", 48000.0, 2, "abc"}));
  // Equality compares the rate exactly, so even a difference of 1e-7 makes the infos unequal.
  EXPECT_NE(info, (Info{"Studio A", 48000.0000001, 2, "abc"}));
}

TEST_F(AudioNetSenderTest, TheSpareMeterIsOneProcessWideObject) {
  AudioNetSender sender(&assembly);
  AudioNetSender other(&assembly);
  // Any index other than 0 or 1 (7, -1 and 2 here) returns one meter shared by every sender in the
  // process.
  qelm::LevelMeter& spare = sender.getLevelMeter(7);
  EXPECT_EQ(&spare, &sender.getLevelMeter(-1));
  EXPECT_EQ(&spare, &other.getLevelMeter(2));
  EXPECT_NE(&spare, &sender.getLevelMeter(0));
  EXPECT_NE(&sender.getLevelMeter(0), &sender.getLevelMeter(1));
}

// The mute matrix: which of host, output meter, input meter and listeners get the audio.
struct MuteCase {
  const char* name;
  bool streamMuted;
  bool passthroughMuted;
  // When true, the host buffer must stay bit-exact and the output meter nonzero; when false, all
  // zeros and an output peak of 0.
  bool hostHearsAudio;
  // When true, the input meter is fed and stream 1 uploads the interleaved input unchanged.
  bool listenersHearAudio;
};

class AudioNetSenderMuteMatrixTest : public AudioNetSenderTest,
                                     public ::testing::WithParamInterface<MuteCase> {};

TEST_P(AudioNetSenderMuteMatrixTest, EachSwitchSilencesOnlyItsOwnPath) {
  const MuteCase& c = GetParam();
  AudioNetSender sender(&assembly);
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, kBlock));
  listen(sender);
  sender.setMuted(AudioNetSender::kStreamMute, c.streamMuted);
  sender.setMuted(AudioNetSender::kPassthroughMute, c.passthroughMuted);
  MeterEntries input, output;
  sender.getLevelMeter(0).subscribe(input);
  sender.getLevelMeter(1).subscribe(output);

  const PlanarAudio original = PlanarAudio::numbered(2, kBlock * 4);
  // The same arrays serve as input and output, so processBlock runs in place.
  PlanarAudio buffer = original;
  sender.processBlock(buffer.input(), 2, kBlock * 4, buffer.output(), 2);
  // Draining delivers the queued meter entries to the MeterEntries subscribers before the checks.
  sender.getLevelMeter(0).drain();
  sender.getLevelMeter(1).drain();

  if (c.hostHearsAudio) {
    EXPECT_EQ(buffer.channels, original.channels) << "in place and bit-exact";
    EXPECT_GT(output.maxPeak(), 0.0);
  } else {
    for (const auto& channel : buffer.channels)
      EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(output.maxPeak(), 0.0);
  }
  // The output meter reports both channels even when passthrough is muted, with a peak of 0.
  EXPECT_EQ(output.entries.size(), 2u);

  // The 48 kHz stream at a 48 kHz host rate needs no conversion, so its uploads can be compared
  // sample for sample.
  const std::string stream48 = streamId(sender, 1);
  if (c.listenersHearAudio) {
    EXPECT_EQ(input.entries.size(), 2u);
    EXPECT_GT(input.maxPeak(), 0.0);
    const std::vector<float> expected = original.interleaved();
    // Uploads arrive asynchronously; dispatchUntil keeps dispatching until at least all expected
    // samples are there.
    ASSERT_TRUE(dispatchUntil([&] { return assembly.uploadedSamples(stream48).size() >= expected.size(); }));
    EXPECT_EQ(assembly.uploadedSamples(stream48), expected);
  } else {
    EXPECT_TRUE(input.entries.empty()) << "the input meter gets nothing";
    assembly.dispatchUploads();
    EXPECT_TRUE(assembly.uploads().empty());
    // A stream mute does not unpublish: the description still carries 2 channels.
    EXPECT_EQ(sender.getPublisher(0).getDescription().getNumChannels(), 2);
  }
  input.unsubscribe();
  output.unsubscribe();
  sender.releaseResources();
}

INSTANTIATE_TEST_SUITE_P(Switches, AudioNetSenderMuteMatrixTest,
                         ::testing::Values(MuteCase{"NothingMuted", false, false, true, true},
                                           MuteCase{"StreamMuted", true, false, true, false},
                                           MuteCase{"PassthroughMuted", false, true, false, true},
                                           MuteCase{"BothMuted", true, true, false, false}),
                         [](const ::testing::TestParamInfo<MuteCase>& param) {
                           // The case name becomes the test-name suffix.
                           return std::string(param.param.name);
                         });

// Hosts may hand more inputs than outputs or the other way round: every channel is metered
// from its own samples, in channel order, and only the common channels are copied.
struct ChannelCase {
  const char* name;
  int numInputs;
  int numOutputs;
};

class AudioNetSenderChannelCountTest : public AudioNetSenderTest,
                                       public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(AudioNetSenderChannelCountTest, EveryChannelIsMeteredFromItsOwnSamples) {
  const ChannelCase& c = GetParam();
  // The sender is never prepared: metering and passthrough copying work without prepareToPlay.
  AudioNetSender sender(&assembly);
  MeterEntries input, output;
  sender.getLevelMeter(AudioNetSender::kInputMeter).subscribe(input);
  sender.getLevelMeter(AudioNetSender::kOutputMeter).subscribe(output);
  // Channel c peaks at (c + 1) / 8; outputs start with their own (other) content.
  PlanarAudio in(c.numInputs, kBlock), out(c.numOutputs, kBlock);
  for (int ch = 0; ch < c.numInputs; ++ch)
    in.channels[static_cast<size_t>(ch)][5] = -static_cast<float>(ch + 1) / 8.0f;
  for (int ch = 0; ch < c.numOutputs; ++ch)
    out.channels[static_cast<size_t>(ch)][9] = static_cast<float>(ch + 1) / 16.0f;
  sender.processBlock(in.input(), c.numInputs, kBlock, out.output(), c.numOutputs);
  sender.getLevelMeter(AudioNetSender::kInputMeter).drain();
  sender.getLevelMeter(AudioNetSender::kOutputMeter).drain();

  // Every input channel is metered even with no outputs at all.
  ASSERT_EQ(input.entries.size(), static_cast<size_t>(c.numInputs));
  for (int ch = 0; ch < c.numInputs; ++ch) {
    EXPECT_EQ(input.entries[static_cast<size_t>(ch)].channel, ch);
    EXPECT_EQ(input.entries[static_cast<size_t>(ch)].peak, (ch + 1) / 8.0);
  }
  ASSERT_EQ(output.entries.size(), static_cast<size_t>(c.numOutputs));
  for (int ch = 0; ch < c.numOutputs; ++ch) {
    // Only the first min(inputs, outputs) channels are copied. With 1 input and 2 outputs, output
    // 1 keeps its own content.
    const bool copied = ch < std::min(c.numInputs, c.numOutputs);
    EXPECT_EQ(output.entries[static_cast<size_t>(ch)].channel, ch);
    // In the MoreOutputs case, output 0 peaks at 1/8 after the copy, and output 1 keeps 2/16 =
    // 0.125.
    EXPECT_EQ(output.entries[static_cast<size_t>(ch)].peak, copied ? (ch + 1) / 8.0 : (ch + 1) / 16.0);
    if (copied) {
      EXPECT_EQ(out.channels[static_cast<size_t>(ch)], in.channels[static_cast<size_t>(ch)]);
    }
  }
  input.unsubscribe();
  output.unsubscribe();
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioNetSenderChannelCountTest,
                         ::testing::Values(ChannelCase{"Stereo", 2, 2},
                                           ChannelCase{"MoreInputs", 3, 2},
                                           ChannelCase{"MoreOutputs", 1, 2},
                                           ChannelCase{"NoOutputs", 2, 0}),
                         [](const ::testing::TestParamInfo<ChannelCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(AudioNetSenderTest, StateRoundTripsThroughTheSavedBytes) {
  AudioNetSender sender(&assembly);
  Info info = sender.getStreamInfo();
  // A non-ASCII UTF-8 name checks that the text survives packing and unpacking.
  info.name = juce::String::fromUTF8("Régie ♪");
  ASSERT_TRUE(sender.setStreamInfo(info));
  sender.setMuted(0, true);
  const std::vector<uint8_t> bytes = packPluginState(*sender.getState());

  AudioNetSender restored(&assembly);
  // The receiving sender is prepared at 48 kHz, so the restored state must leave the rate and
  // channel count alone.
  ASSERT_TRUE(restored.prepareToPlay(48000.0, 2, kBlock));
  RecordingSubscriber subscriber;
  restored.subscribe(&subscriber);
  subscriber.heard.clear();
  // Captures only what the restore logs, not the prepare.
  PluginLogCapture log;
  flat::PluginStateT state;
  ASSERT_TRUE(unpackPluginState(bytes.data(), bytes.size(), state));
  EXPECT_TRUE(restored.restoreState(state));

  EXPECT_EQ(restored.getStreamInfo().name, info.name);
  EXPECT_EQ(restored.getStreamInfo().sourceId, info.sourceId);
  EXPECT_EQ(restored.getStreamInfo().sampleRate, 48000.0) << "rate and channels stay";
  const auto again = restored.getState();
  EXPECT_TRUE(again->stream_muted);
  EXPECT_FALSE(again->passthrough_muted);
  // Restore notifies both switches first, then the new info.
  EXPECT_EQ(subscriber.heard,
            (std::vector<std::string>{"mute 0 1", "mute 1 0", "info " + info.name.toStdString() + " 48000 2"}));
  EXPECT_EQ(log.matching("Restore AudioNetSender's state").size(), 1u);
  // One republish per prepared stream, under the restored name and source id.
  EXPECT_EQ(log.matching("Republished streamId=").size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto description = assembly.publicationsOf(streamId(restored, i)).back().description;
    EXPECT_EQ(description.getStreamSourceId(), info.sourceId.toStdString());
    EXPECT_EQ(description.getName(), info.name.toStdString());
  }
  restored.releaseResources();
}

TEST_F(AudioNetSenderTest, AStateWithoutSourceIdIsRefusedAndChangesNothing) {
  AudioNetSender sender(&assembly);
  RecordingSubscriber subscriber;
  sender.subscribe(&subscriber);
  subscriber.heard.clear();
  const Info before = sender.getStreamInfo();
  flat::PluginStateT state;
  state.stream_name = "Other";
  state.stream_muted = true;
  state.passthrough_muted = true;

  PluginLogCapture log;
  // An empty source id rejects the whole state: name and mute flags are ignored too.
  EXPECT_FALSE(sender.restoreState(state));
  EXPECT_EQ(log.matching("Stream source id is empty").size(), 1u);
  // Logged as exactly one error.
  EXPECT_EQ(log.count(spdlog::level::err), 1u);
  EXPECT_EQ(sender.getStreamInfo(), before);
  EXPECT_FALSE(sender.getState()->stream_muted);
  EXPECT_FALSE(sender.getState()->passthrough_muted);
  EXPECT_TRUE(subscriber.heard.empty());
}

TEST_F(AudioNetSenderTest, ARateThatIsNotAPositiveNumberIsRefusedAtPrepare) {
  // Zero, negative, NaN and infinite rates are each refused, on a fresh sender per rate.
  for (double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
    PluginLogCapture log;
    AudioNetSender sender(&assembly);
    EXPECT_FALSE(sender.prepareToPlay(rate, 2, kBlock)) << rate;
    EXPECT_EQ(log.matching("Refusing to prepare with the sample rate").size(), 1u) << rate;
    // A refused prepare leaves the rate at its unprepared 0.
    EXPECT_EQ(sender.getStreamInfo().sampleRate, 0.0);
  }
  EXPECT_TRUE(assembly.publications().empty());
}

// An assembly out of pooled messages throws; nothing escapes the sender, the failure is logged
// and reported, and audio still passes through.
TEST_F(AudioNetSenderTest, AnOutOfMemoryAssemblyIsCaughtLoggedAndReportedAsFailure) {
  AudioNetSender sender(&assembly);
  assembly.setOutOfMemory(true);
  PluginLogCapture log;
  bool prepared = true;
  // Starts as true so that false can only come from the call.
  EXPECT_NO_THROW(prepared = sender.prepareToPlay(48000.0, 2, kBlock));
  EXPECT_FALSE(prepared);
  // Two of each: one per publisher.
  EXPECT_EQ(log.matching("Throwing exception: Out of memory").size(), 2u);
  EXPECT_EQ(log.matching("Publishing refused streamId=").size(), 2u);
  EXPECT_TRUE(log.matching("Published streamId=").empty());

  Info info = sender.getStreamInfo();
  info.name = "Renamed";
  bool changed = false;
  EXPECT_NO_THROW(changed = sender.setStreamInfo(info));
  // True reports that the info changed, not that publishing succeeded.
  EXPECT_TRUE(changed);
  flat::PluginStateT state;
  state.stream_name = "Restored";
  state.stream_source_id = "0123456789abcdef0123456789abcdef";
  bool restored = true;
  EXPECT_NO_THROW(restored = sender.restoreState(state));
  // Unlike setStreamInfo, restoreState reports the publishing failure while still applying the
  // name.
  EXPECT_FALSE(restored) << "applied, but publishing it failed";
  EXPECT_EQ(sender.getStreamInfo().name, "Restored");
  EXPECT_TRUE(assembly.publications().empty());

  PlanarAudio buffer = PlanarAudio::numbered(2, kBlock);
  const auto original = buffer.channels;
  sender.processBlock(buffer.input(), 2, kBlock, buffer.output(), 2);
  // Passthrough does not depend on publishing.
  EXPECT_EQ(buffer.channels, original);

  assembly.setOutOfMemory(false);
  // Once memory is back, a single publisher can publish on its own.
  EXPECT_TRUE(sender.getPublisher(0).publish());
  EXPECT_EQ(log.matching("Published streamId=" + streamId(sender, 0)).size(), 1u);
  sender.releaseResources();
}

TEST_F(AudioNetSenderTest, APublishWithoutChannelsIsLoggedAsRefusedNotPublished) {
  PluginLogCapture log;
  AudioNetSender sender(&assembly);
  // Zero channels fails prepare, although the rate is valid.
  EXPECT_FALSE(sender.prepareToPlay(48000.0, 0, kBlock));
  EXPECT_EQ(log.matching("Trying to publish a stream with 0 channels. Refusing.").size(), 2u);
  EXPECT_EQ(log.matching("Publishing refused streamId=").size(), 2u);
  EXPECT_TRUE(log.matching("Published streamId=").empty());
  // Each of the two publishers logs its own funnel failure.
  EXPECT_EQ(log.matching("Starting the funnel failed").size(), 2u);
  EXPECT_TRUE(assembly.publications().empty());
  EXPECT_FALSE(sender.getPublisher(0).isPublished());
  sender.releaseResources();
  // A publisher refused at publish has nothing to unpublish at release.
  EXPECT_TRUE(log.matching("Unpublished streamId=").empty()) << "nothing was published";
}

}  // namespace
