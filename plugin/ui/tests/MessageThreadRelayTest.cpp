/*
 * Tests the relay that carries updates to the message thread. relay(kind, function) runs the
 * function at once on the message thread. From other threads it keeps only the latest function of
 * each kind and runs it later, and only while the owning component exists. The later tests make
 * real sender changes on a worker thread and check that the dashboard and the stream name screen
 * take them only once the message loop is pumped.
 */
#include "plugin/ui/MessageThreadRelay.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugin/ui/SenderDashboardView.h"
#include "plugin/ui/StreamNameSettingsView.h"
#include "plugin/ui/tests/SenderUiTestSupport.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::PumpMessages;
using orvane::testing::PumpMessagesUntil;

// A component owning a relay, with a record of the functions that ran.
struct Owner : juce::Component {
  MessageThreadRelay relay{*this};
  std::vector<std::string> applied;
};

// Joining before returning means every relay call from the worker has finished when the test goes
// on.
void OnOtherThread(const std::function<void()>& work) {
  std::thread thread(work);
  thread.join();
}

TEST(MessageThreadRelay, RunsAtOnceOnTheMessageThread) {
  Owner owner;
  owner.relay.relay(0, [&] { owner.applied.push_back("now"); });
  EXPECT_EQ(owner.applied, std::vector<std::string>{"now"});
  EXPECT_FALSE(owner.relay.hasPendingUpdates());
}

TEST(MessageThreadRelay, OtherThreadsReachTheMessageThreadWithTheLatestOfEachKind) {
  Owner owner;
  OnOtherThread([&] {
    // Three functions of kind 0 replace each other; only the last, a3, is kept.
    for (int i = 1; i <= 3; ++i) owner.relay.relay(0, [&owner, i] { owner.applied.push_back("a" + std::to_string(i)); });
    owner.relay.relay(1, [&owner] { owner.applied.push_back("b"); });
  });
  // Nothing runs on the worker thread; the functions wait for the message loop.
  EXPECT_TRUE(owner.applied.empty());
  EXPECT_TRUE(owner.relay.hasPendingUpdates());
  ASSERT_TRUE(PumpMessagesUntil([&] { return !owner.relay.hasPendingUpdates(); }));
  EXPECT_EQ(owner.applied, (std::vector<std::string>{"a3", "b"}));
}

TEST(MessageThreadRelay, AnUpdateOnTheMessageThreadDropsAnOlderKeptOne) {
  Owner owner;
  OnOtherThread([&] { owner.relay.relay(0, [&] { owner.applied.push_back("old"); }); });
  // A direct call on the message thread runs at once and drops the kind-0 function still waiting
  // from the worker.
  owner.relay.relay(0, [&] { owner.applied.push_back("new"); });
  PumpMessages(20);
  EXPECT_EQ(owner.applied, std::vector<std::string>{"new"});
}

TEST(MessageThreadRelay, NothingRunsWhenTheOwnerWentFirst) {
  bool ran = false;
  {
    Owner owner;
    // The owner is destroyed with a function still pending, so pumping afterwards must run
    // nothing.
    OnOtherThread([&] { owner.relay.relay(0, [&] { ran = true; }); });
  }
  PumpMessages(20);
  EXPECT_FALSE(ran);
}

// The host prepares and restores the plug-in on its own thread while the editor is open.
TEST(MessageThreadRelay, DashboardShowsTheHostsLatestChangesOnTheMessageThread) {
  orvane::testing::FakeAssemblySender fake;
  SenderDashboardView dashboard(fake.sender);
  OnOtherThread([&] {
    ASSERT_TRUE(fake.sender.prepareToPlay(44100.0, 2, 256));
    ASSERT_TRUE(fake.sender.prepareToPlay(96000.0, 2, 256));
    flat::PluginStateT state;
    state.stream_source_id = "00112233445566778899aabbccddeeff";
    state.stream_name = "First";
    state.stream_muted = true;
    ASSERT_TRUE(fake.sender.restoreState(state));
    state.stream_name = "Second";
    state.stream_muted = false;
    state.passthrough_muted = true;
    ASSERT_TRUE(fake.sender.restoreState(state));
    fake.reportListeners(1);
  });
  // Nothing touched the components on the host's thread.
  EXPECT_EQ(dashboard.getSampleRateTile().getValue(), "0.0");
  ASSERT_TRUE(PumpMessagesUntil([&] { return !dashboard.getRelay().hasPendingUpdates(); }));
  // Only the latest of each change shows: 96000 Hz, the second restore's name and switches, and
  // one listener in the singular.
  EXPECT_EQ(dashboard.getSampleRateTile().getValue(), "96.0");
  EXPECT_EQ(dashboard.getSubtitleLabel().getText(), "Second");
  EXPECT_FALSE(dashboard.getStreamTile().isMuted());
  EXPECT_TRUE(dashboard.getPassthroughTile().isMuted());
  EXPECT_EQ(dashboard.getListenersTile().getValue(), "1");
  EXPECT_EQ(dashboard.getListenersTile().getUnit(), "listener");
  fake.sender.releaseResources();
}

TEST(MessageThreadRelay, ScreensClosedBeforeTheHostsChangesArriveAreLeftAlone) {
  orvane::testing::FakeAssemblySender fake;
  {
    SenderDashboardView dashboard(fake.sender);
    StreamNameSettingsView rename(fake.sender, toml::table{});
    OnOtherThread([&] {
      ASSERT_TRUE(fake.sender.prepareToPlay(48000.0, 2, 256));
      fake.sender.setMuted(AudioNetSender::kStreamMute, true);
      fake.reportListeners(3);
    });
    // Updates are still pending when both screens go out of scope.
    EXPECT_TRUE(dashboard.getRelay().hasPendingUpdates());
  }
  PumpMessages(20);  // the posted calls find their screens gone (ASan would see a late touch)
  fake.sender.releaseResources();
}

TEST(MessageThreadRelay, StreamNameScreenTakesTheHostsInformationOnTheMessageThread) {
  orvane::testing::FakeAssemblySender fake;
  StreamNameSettingsView rename(fake.sender, toml::table{});
  rename.setBounds(0, 0, 500, 300);
  // An unsaved edit enables Save before the host restores a state.
  ui_testing::Replace(rename.getNameField().getControl(), "Edited");
  EXPECT_TRUE(rename.getSaveButton().isEnabled());
  OnOtherThread([&] {
    flat::PluginStateT state;
    state.stream_source_id = "00112233445566778899aabbccddeeff";
    state.stream_name = "From the host";
    ASSERT_TRUE(fake.sender.restoreState(state));
  });
  // The restore has not reached the screen before the loop is pumped.
  EXPECT_NE(rename.getPending().name, "From the host");
  PumpMessages(20);
  EXPECT_EQ(rename.getPending().name, "From the host");
  EXPECT_EQ(rename.getNameField().getControl().getText(), "From the host");
  EXPECT_FALSE(rename.getSaveButton().isEnabled());  // the unsaved edit is gone
}

}  // namespace
