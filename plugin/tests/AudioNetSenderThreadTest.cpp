#include "plugin/AudioNetSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/tests/SenderTestSupport.h"

namespace {

// Counts what it hears; safe to be told from several threads at once.
class CountingSubscriber : public AudioNetSender::Subscriber {
 public:
  ~CountingSubscriber() override { subscription.unsubscribe(); }
  void streamInfoChanged(const AudioNetSender::StreamInfo& info) override {
    if (info.sourceId.isNotEmpty()) infos.fetch_add(1);
  }
  void listenerCountChanged(int) override { counts.fetch_add(1); }
  void muteStateChanged(int, bool) override { mutes.fetch_add(1); }
  std::atomic<int> infos{0}, counts{0}, mutes{0};
};

// The host's thread prepares, restores state and releases while the message thread's work
// (subscribing, reading and renaming, muting, listener counts) goes on beside it: nothing may
// race (this runs in the ThreadSanitizer pass) and the sender must end consistent.
TEST(AudioNetSenderThreadTest, HostCallsAndEditorWorkOnOtherThreadsDoNotRace) {
  SenderFixture fixture;
  AudioNetSender sender(&fixture.assembly);
  constexpr int kRounds = 40;
  // The editor's and the server's work runs beside the host's until the host is done, but no
  // longer than this: every round logs, and the log of a whole test program stays small
  // however slowly the host's thread gets its turns.
  constexpr int kMaxEditorRounds = 500;
  constexpr uint32_t kMaxServerRounds = 5000;
  std::atomic<bool> hostDone{false};

  std::thread host([&] {
    flat::PluginStateT state;
    state.stream_source_id = "00112233445566778899aabbccddeeff";
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(sender.prepareToPlay(round % 2 == 0 ? 48000.0 : 44100.0, 2, 128));
      state.stream_name = "Host " + std::to_string(round);
      state.stream_muted = round % 3 == 0;
      EXPECT_TRUE(sender.restoreState(state));
      (void)sender.getState();
      sender.releaseResources();
    }
    hostDone = true;
  });

  std::thread editor([&] {
    int round = 0;
    while (!hostDone && round < kMaxEditorRounds) {
      CountingSubscriber subscriber;
      sender.subscribe(&subscriber);
      AudioNetSender::StreamInfo info = sender.getStreamInfo();
      info.name = "Editor " + juce::String(round++);
      (void)sender.setStreamInfo(info);
      sender.setMuted(round % 2, round % 4 < 2);
      (void)sender.getTotalListenerCount();
      EXPECT_GE(subscriber.infos.load(), 1) << "the replay at least";
    }
  });

  std::thread server([&] {
    uint32_t n = 0;
    while (!hostDone && n < kMaxServerRounds) {
      for (int i = 0; i < sender.getNumPublishers(); ++i)
        fixture.assembly.reportListenerCounts(sender.getPublisher(i).getStreamId(), n % 3, 0);
      ++n;
      std::this_thread::yield();
    }
  });

  host.join();
  editor.join();
  server.join();

  // Whatever won the last race, the streams carry what the sender says, once prepared again.
  ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, 128));
  const AudioNetSender::StreamInfo info = sender.getStreamInfo();
  for (int i = 0; i < sender.getNumPublishers(); ++i) {
    const StreamDescription description = sender.getPublisher(i).getDescription();
    EXPECT_EQ(description.getName(), info.name.toStdString());
    EXPECT_EQ(description.getStreamSourceId(), info.sourceId.toStdString());
  }
  sender.releaseResources();
  EXPECT_TRUE(fixture.assembly.publishedStreams().empty());
}

}  // namespace
