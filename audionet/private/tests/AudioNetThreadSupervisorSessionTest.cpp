/*
 * Tests a supervisor session that tracks listeners' subscriber nodes, publishes and unpublishes
 * streams with their senders and filter threads, and stamps uploaded audio with running frame
 * indexes. The fixture attaches the supervisor to a ReflectServer whose loop never runs; its owner
 * is a MessageTransceiverThread whose internal thread is never started, so events sent to the
 * owner pile up in the reply queue and are read back with a zero wait. Commands go straight into
 * MessageReceivedFromOwner, and Listener sessions stand in for remote clients: they write
 * subscriber nodes under a host name the test picks and record every Message other sessions send
 * them. Each test then checks the supervisor's stream table, listener counts, name-matcher cache,
 * log lines or what the listeners received.
 */
#include "audionet/private/AudioNetThreadSupervisorSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/IAudioFilter.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/AudioNetUDPSenderGateway.h"
#include "audionet/private/UDPAudioNetSenderSession.h"
#include "audionet/private/tests/SenderTestSupport.h"
#include "kit/message/Message.h"
#include "kit/pulse/PulseArgs.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/MessageTransceiverThread.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::RealClock;
using orvane::testing::WaitForSocket;
using sendertest::MakeChunk;
using sendertest::StereoFloatStream;

// Passed unchanged to every supervisor the fixture builds.
const kit::GNIIFlags kAllInterfaces(0x1F);
// Built from the shared name constants rather than spelled out, so publish field names and
// unpublish patterns follow any change to those names.
const kit::String kStreamPrefix = AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_STREAMS + "/";
// A Listener's subscriber node is this prefix plus one stream name; the ignored-nodes test shows
// that deeper or differently rooted paths do not count.
const kit::String kSubscriberPrefix = AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/";

// A listener's storage session under a host of the test's choosing (as a connection from that
// address would have), keeping every Message other sessions hand it: the audio of streams sent
// over the listeners' TCP connections.
class Listener : public kit::StorageReflectSession {
 public:
  // Listeners are added without a socket, so this host is the only thing that decides their
  // address family and root path.
  explicit Listener(const char* host) : host_(host) {}
  // Ignores the address, so the session root path and every subscriber path start with the chosen
  // host; the address-family test depends on this to try hosts that are not addresses at all.
  kit::String GenerateHostName(const kit::IPAddress& /*address*/,
                               const kit::String& /*defaultHostName*/) const override {
    return host_;
  }
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override {
    // Messages a session sends to itself keep the base class handling; only Messages from other
    // sessions, such as uploads the supervisor forwards, are recorded.
    if (&from == this) {
      kit::StorageReflectSession::MessageReceivedFromSession(from, msg, userData);
    } else {
      received.push_back(msg);
    }
  }
  // Writing the node again with another port replaces its data, which is how the port-rewrite test
  // makes the supervisor report the same path a second time.
  kit::Status Subscribe(const kit::String& stream, int16_t port = 5000) {
    kit::MessageRef payload = kit::GetMessageFromPool(0);
    (void)payload->AddInt16(AUDIONET_NAME_UDP_UNICAST_PORT, port);
    // The node path is relative to this session's subtree; SubscriberPath gives the absolute form
    // the supervisor reports.
    return SetDataNode(kSubscriberPrefix + stream, payload);
  }
  kit::Status Unsubscribe(const kit::String& stream) {
    // Removes only this stream's node, which makes the supervisor drop the count and report the
    // path as gone.
    return RemoveDataNodes(kSubscriberPrefix + stream);
  }
  // Root path plus the relative node path, in the same form the supervisor puts into its
  // subscriber events, so tests can compare the strings directly.
  kit::String SubscriberPath(const kit::String& stream) const {
    return "/" + host_ + "/" + GetSessionIDString() + "/" + kSubscriberPrefix + stream;
  }

  // Kept in arrival order, so tests index it to match uploads against their expected frame
  // indexes.
  std::vector<kit::MessageRef> received;

 private:
  kit::String host_;
};
using ListenerRef = kit::Ref<Listener>;

// Passes every chunk on `copies` times.
class CopyingFilter : public IAudioFilter {
 public:
  // A count of 2 turns one 480-frame chunk into two shared references, 960 frames in all, which
  // the filtered-stamping test relies on.
  explicit CopyingFilter(int copies) : copies_(copies) {}
  kit::Status FilterAudio(const kit::String& /*streamName*/, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override {
    // Stops at the first AddTail that fails and returns that status, leaving any copies already
    // added in the queue.
    for (int i = 0; i < copies_; ++i) {
      const kit::Status added = outputChunks.AddTail(inputChunk);
      if (added.IsError()) return added;
    }
    return kit::StatusOK;
  }

 private:
  const int copies_;
};

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; the
// single field's name is the stream node path and its value is the archived format, plus the
// filter when one is given.
kit::MessageRef PublishCommand(const kit::String& stream, const AudioNetStreamFormat& format,
                               const IAudioFilterRef& filter = IAudioFilterRef()) {
  kit::MessageRef node = kit::GetMessageFromPool(0);
  EXPECT_TRUE(format.SaveToArchive(*node).IsOK());
  if (filter) {
    EXPECT_TRUE(node->AddTag(AUDIONET_NAME_FILTER, filter).IsOK());
  }
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  EXPECT_TRUE(command->AddMessage(kStreamPrefix + stream, node).IsOK());
  return command;
}

// The key is a pattern under the streams prefix, so "S*" unpublishes every stream whose name
// matches.
kit::MessageRef UnpublishCommand(const kit::String& pattern) {
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_REMOVEDATA);
  EXPECT_TRUE(command->AddString(kit::PR_NAME_KEYS, kStreamPrefix + pattern).IsOK());
  return command;
}

// An upload as the server's owner queues it: "sid" and one chunk per frame count.
kit::MessageRef UploadCommand(const kit::String& sid, const std::vector<uint32_t>& frameCounts) {
  // Each frame count becomes a separate chunk; the supervisor adds up the frames of all chunks
  // when it advances the stream's next index.
  kit::MessageRef command = kit::GetMessageFromPool(AUDIONET_COMMAND_UPLOADAUDIO);
  EXPECT_TRUE(command->AddString(AUDIONET_NAME_STREAM_ID, sid).IsOK());
  for (uint32_t frames : frameCounts) {
    EXPECT_TRUE(command->AddFlat(AUDIONET_NAME_AUDIO_CHUNK, MakeChunk(StereoFloatStream(), frames, 0))
                    .IsOK());
  }
  return command;
}

std::string SidOf(const kit::MessageRef& msg) {
  kit::String sid;
  return msg && msg->FindString(AUDIONET_NAME_STREAM_ID, 0, sid).IsOK() ? sid.StdString() : "<none>";
}

// Stays -1 when the field is missing; real stamps start at 0, so -1 marks a Message that was never
// stamped.
int64_t FirstIndexOf(const kit::MessageRef& msg) {
  int64_t index = -1;
  if (msg) (void)msg->FindInt64(AUDIONET_NAME_FIRST_FRAME_INDEX, 0, index);
  return index;
}

// The supervisor on a server that the test thread drives by hand: commands go straight to
// MessageReceivedFromOwner and listeners write their nodes directly, so every step has finished
// when the call returns. The supervisor's events collect in the reply queue of a transceiver
// thread object that never runs.
class AudioNetThreadSupervisorSessionTest : public ::testing::Test {
 protected:
  // The owner is set before the supervisor is attached; owner_ is never started, so its reply
  // queue only fills up and is drained by the tests.
  void SetUp() override {
    supervisor_.SetRef(new AudioNetThreadSupervisorSession(kAllInterfaces));
    supervisor_->SetOwnerThread(&owner_);
    ASSERT_TRUE(server_.AddNewSession(supervisor_, kit::ConstSocketRef()).IsOK());
  }
  // Detaches every session, the supervisor included; the detaching test calls Cleanup itself and
  // checks that filter threads have stopped.
  void TearDown() override { server_.Cleanup(); }

  // Runs synchronously on the test thread, so forwarding to listeners and queueing on senders have
  // finished when this returns.
  void Command(const kit::MessageRef& command) {
    ASSERT_TRUE(supervisor_->MessageReceivedFromOwner(command, 0).IsOK());
  }
  // No socket: the listener's identity comes only from GenerateHostName.
  ListenerRef AddListener(const char* host) {
    ListenerRef listener(new Listener(host));
    EXPECT_TRUE(server_.AddNewSession(listener, kit::ConstSocketRef()).IsOK());
    return listener;
  }
  // The subscriber events queued for the owner so far, as "pnsi <path>" / "pnsj <path>".
  std::vector<std::string> TakeSubscriberEvents() {
    std::vector<std::string> events;
    kit::MessageRef event;
    // The zero wait drains only what is already queued; events of other kinds are read and
    // dropped, so a test that needs them reads the queue itself.
    while (owner_.GetNextReplyFromInternalThread(event, 0).IsOK()) {
      if (!event) continue;
      if (event->what != AUDIONET_EVENT_SUBSCRIBER_ADDED &&
          event->what != AUDIONET_EVENT_SUBSCRIBER_REMOVED) {
        continue;
      }
      kit::String path;
      (void)event->FindString(AUDIONET_NAME_NODE_PATH, 0, path);
      events.push_back(std::string(event->what == AUDIONET_EVENT_SUBSCRIBER_ADDED ? "pnsi "
                                                                                   : "pnsj ") +
                       path.StdString());
    }
    return events;
  }
  // Streams with no entry read 0; counts are packed, an IPv4 listener adding 0x10000 and an IPv6
  // listener adding 1, as the address-family test shows.
  uint32_t CountOf(const char* stream) const {
    return supervisor_->GetListenerCounts().GetWithDefault(stream, 0);
  }
  using StreamEntry = AudioNetThreadSupervisorSession::StreamEntry;
  using Transport = StreamEntry::Transport;
  // Get returns null for an unknown stream; the helpers below turn that into kNone, an empty
  // reference or 0.
  const StreamEntry* EntryOf(const char* stream) const {
    return supervisor_->GetStreams().Get(stream);
  }
  Transport TransportOf(const char* stream) const {
    const StreamEntry* entry = EntryOf(stream);
    return entry != nullptr ? entry->transport : Transport::kNone;
  }
  kit::AbstractReflectSessionRef SenderOf(const char* stream) const {
    const StreamEntry* entry = EntryOf(stream);
    return entry != nullptr ? entry->sender : kit::AbstractReflectSessionRef();
  }
  AudioFilterThreadSessionRef FilterOf(const char* stream) const {
    const StreamEntry* entry = EntryOf(stream);
    return entry != nullptr ? entry->filter : AudioFilterThreadSessionRef();
  }
  uint64_t NextFrameIndexOf(const char* stream) const {
    const StreamEntry* entry = EntryOf(stream);
    return entry != nullptr ? entry->nextFrameIndex : 0;
  }
  // The read-select socket's identity tells whether a republished stream still sends from the same
  // socket.
  static const kit::Socket* SocketOf(const kit::AbstractReflectSessionRef& session) {
    return session ? session->GetSessionReadSelectSocket().get() : nullptr;
  }
  // The stamped uploads queued on a UDP sender.
  static std::vector<int64_t> QueuedFirstIndexes(const kit::AbstractReflectSessionRef& sender) {
    // Reads the gateway's outgoing queue without sending anything; empty when there is no sender
    // or no gateway, as for TCP streams.
    std::vector<int64_t> indexes;
    if (!sender || !sender->GetGateway()) return indexes;
    for (const kit::MessageRef& msg : sender->GetGateway()->GetOutgoingMessageQueue()) {
      indexes.push_back(FirstIndexOf(msg));
    }
    return indexes;
  }
  // Plays the server's loop for the stream's filter thread until `count` results came back
  // through the supervisor to the listener.
  void DeliverFilteredUntil(const char* stream, const ListenerRef& listener, size_t count) {
    // The filter runs on its own thread and hands results back through its session's socket;
    // calling DoInput here plays the server loop's part so they continue through the supervisor to
    // the listener.
    const AudioFilterThreadSessionRef filter = FilterOf(stream);
    ASSERT_TRUE(filter);
    // The deadline makes a filter that never answers fail the test instead of hanging it.
    const auto deadline = RealClock::now() + orvane::testing::kSafetyBound;
    while (listener->received.size() < count) {
      ASSERT_TRUE(WaitForSocket(filter->GetSessionReadSelectSocket(), false, deadline))
          << listener->received.size() << " of " << count << " uploads came back";
      ASSERT_FALSE(filter->DoInput(*filter, 1 << 20).IsError());
    }
  }

  // Declared first, so it is built before the other members and destroyed after them, outliving
  // the server, owner and supervisor.
  kit::CompleteSetupSystem setup_;
  kit::MessageTransceiverThread owner_;
  kit::ReflectServer server_;
  AudioNetThreadSupervisorSessionRef supervisor_;
};

// ---------------------------------------------------------------------------------------------
// Subscriber nodes

TEST_F(AudioNetThreadSupervisorSessionTest,
       SubscriberNodeOfAnIPv4ListenerCountsAndIsReportedUntilRemoved) {
  // The supervisor learns of the node through its own subscription, as soon as SetDataNode
  // returns.
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  // One IPv4 listener: 0x10000.
  EXPECT_EQ(CountOf("S"), 0x10000u);
  const std::string path = listener->SubscriberPath("S").StdString();
  EXPECT_EQ(TakeSubscriberEvents(), std::vector<std::string>{"pnsi " + path});

  // Removing the node drops the key altogether instead of leaving a zero count, and reports the
  // same absolute path as removed.
  ASSERT_TRUE(listener->Unsubscribe("S").IsOK());
  EXPECT_FALSE(supervisor_->GetListenerCounts().ContainsKey("S"));
  EXPECT_TRUE(supervisor_->GetSubscriberPaths().IsEmpty());
  EXPECT_EQ(TakeSubscriberEvents(), std::vector<std::string>{"pnsj " + path});
}

// The source field names the supervisor itself, not the listener whose node changed.
TEST_F(AudioNetThreadSupervisorSessionTest, EventsCarryTheSupervisorsRootPathAsTheirSource) {
  ListenerRef listener = AddListener("10.0.0.1");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  kit::MessageRef event;
  // Skips other queued events until the first subscriber-added one.
  while (owner_.GetNextReplyFromInternalThread(event, 0).IsOK()) {
    if (event && event->what == AUDIONET_EVENT_SUBSCRIBER_ADDED) break;
  }
  ASSERT_TRUE(event);
  kit::String from;
  ASSERT_TRUE(event->FindString(kit::MTT_NAME_FROM_SESSION, 0, from).IsOK());
  EXPECT_EQ(from, supervisor_->GetSessionRootPath());
}

TEST_F(AudioNetThreadSupervisorSessionTest, CountsFollowTheAddressFamilyOfEachListenersHost) {
  struct Case {
    const char* host;
    uint32_t packed;
  };
  // Counts add up per listener: after each case the sum is 0x10000, 0x10001, 0x20001 and then
  // 0x20002.
  const Case cases[] = {
      {"192.168.1.10", 0x10000},  // IPv4
      {"fe80::1", 0x1},           // IPv6
      {"::ffff:10.0.0.7", 0x10000},  // IPv4-mapped counts as IPv4
      {"not-an-address", 0x1},    // a host that is no address counts with IPv6
  };
  uint32_t expected = 0;
  for (const Case& c : cases) {
    ListenerRef listener = AddListener(c.host);
    ASSERT_TRUE(listener->Subscribe("S").IsOK()) << c.host;
    expected += c.packed;
    EXPECT_EQ(CountOf("S"), expected) << c.host;
  }
}

TEST_F(AudioNetThreadSupervisorSessionTest, NodesThatAreNotSubscriberNodesAreIgnored) {
  // One real subscription first, so each case can show that nothing about it changes.
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  (void)TakeSubscriberEvents();

  struct Case {
    const char* name;
    const char* relativePath;
  };
  // Each path lies beside or below the real subscriber node but does not have its shape.
  const Case cases[] = {
      {"one level below a subscriber node", "ansbase/subs/S/deeper"},
      {"third clause is not ansbase", "other/subs/T"},
      {"a stream node of a listener", "ansbase/streams/T"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(listener->SetDataNode(c.relativePath, kit::GetMessageFromPool(0)).IsOK()) << c.name;
    // Told of the node directly too, as a wider subscription would tell it.
    const kit::DataNodeRef node = listener->GetSessionSubtreeNode(c.relativePath);
    ASSERT_TRUE(node) << c.name;
    // Called by hand with a null Message and default flags, so the supervisor sees each node even
    // where its own subscription would not reach it.
    supervisor_->NodeChanged(*node, kit::MessageRef(), kit::NodeChangeFlags());
    EXPECT_TRUE(TakeSubscriberEvents().empty()) << c.name;
    EXPECT_EQ(supervisor_->GetSubscriberPaths().GetNumItems(), 1u) << c.name;
    EXPECT_EQ(CountOf("S"), 0x10000u) << c.name;
    EXPECT_FALSE(supervisor_->GetListenerCounts().ContainsKey("T")) << c.name;
  }
}

TEST_F(AudioNetThreadSupervisorSessionTest,
       RewritingThePortReportsAgainAndMarksEverySenderDirtyWithoutCounting) {
  // Two UDP streams, each with its own sender session; only "S" gets a subscriber.
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_UDP)));
  Command(PublishCommand("Other", StereoFloatStream(TRANSPORT_TYPE_UNICAST_UDP)));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S", 5000).IsOK());
  (void)TakeSubscriberEvents();

  std::vector<AudioNetSenderSession*> senders;
  for (const char* stream : {"S", "Other"}) {
    AudioNetSenderSession* sender = dynamic_cast<AudioNetSenderSession*>(SenderOf(stream).get());
    ASSERT_NE(sender, nullptr) << stream;
    sender->Pulse(kit::PulseArgs(0, 0));  // takes the first destinations
    // Each sender starts clean, so the dirty flag checked at the end can only come from the port
    // rewrite.
    ASSERT_FALSE(sender->AreDestinationsDirty()) << stream;
    senders.push_back(sender);
  }

  // The new port is reported again as added, the count stays at 0x10000 rather than doubling, and
  // both senders are marked dirty, including "Other", which has no subscriber.
  ASSERT_TRUE(listener->Subscribe("S", 6000).IsOK());
  EXPECT_EQ(TakeSubscriberEvents(),
            std::vector<std::string>{"pnsi " + listener->SubscriberPath("S").StdString()});
  EXPECT_EQ(CountOf("S"), 0x10000u);
  for (AudioNetSenderSession* sender : senders) {
    EXPECT_TRUE(sender->AreDestinationsDirty()) << sender->GetStreamName().StdString();
  }
}

// A listener leaving must undo every one of its subscriptions, not just the most recent.
TEST_F(AudioNetThreadSupervisorSessionTest, AListenerThatGoesTakesItsSubscriptionsAlong) {
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  ASSERT_TRUE(listener->Subscribe("T").IsOK());
  (void)TakeSubscriberEvents();
  // Ended sessions are only detached by ClearLameDucks; detaching removes the listener's nodes, so
  // both counts go and one removal event per stream is queued.
  listener->EndSession();
  (void)server_.ClearLameDucks();
  EXPECT_TRUE(supervisor_->GetListenerCounts().IsEmpty());
  EXPECT_EQ(TakeSubscriberEvents().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Uploads and frame indexes

TEST_F(AudioNetThreadSupervisorSessionTest,
       FrameIndexesContinueAcrossUploadsAndAcrossUnpublishAndPublish) {
  // TCP transport: uploads go to the subscribed listener sessions rather than to a sender.
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());

  Command(UploadCommand("S", {480}));
  // Worked trace: the 480-frame upload is stamped 0 and moves the next index to 480; these two
  // 240-frame chunks are stamped 480 and move it to 960; unpublish and publish keep 960, so the
  // last upload is stamped 960 and the next index ends at 1440.
  Command(UploadCommand("S", {240, 240}));  // the frames of every chunk count
  Command(UnpublishCommand("S"));
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  Command(UploadCommand("S", {480}));

  ASSERT_EQ(listener->received.size(), 3u);
  const int64_t expected[] = {0, 480, 960};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listener->received[i]->what, AUDIONET_COMMAND_UPLOADAUDIO);
    EXPECT_EQ(FirstIndexOf(listener->received[i]), expected[i]) << "upload " << i;
    EXPECT_EQ(SidOf(listener->received[i]), "S");
  }
  // 960 plus the last 480.
  EXPECT_EQ(NextFrameIndexOf("S"), 1440u);
}

TEST_F(AudioNetThreadSupervisorSessionTest, AudioOverTCPGoesOnlyToTheStreamsSubscribers) {
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  ListenerRef subscriber = AddListener("192.168.1.10");
  ListenerRef other = AddListener("192.168.1.11");
  ASSERT_TRUE(subscriber->Subscribe("S").IsOK());
  ASSERT_TRUE(other->Subscribe("T").IsOK());
  Command(UploadCommand("S", {480}));
  EXPECT_EQ(subscriber->received.size(), 1u);
  EXPECT_TRUE(other->received.empty());
}

// "S*" matches S1 and S2 but not X, and each match gets its own stream's next index.
TEST_F(AudioNetThreadSupervisorSessionTest, APatternUploadFansOutWithAFrameIndexPerStream) {
  for (const char* stream : {"S1", "S2", "X"}) {
    Command(PublishCommand(stream, StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  }
  ListenerRef listener = AddListener("192.168.1.10");
  for (const char* stream : {"S1", "S2", "X"}) ASSERT_TRUE(listener->Subscribe(stream).IsOK());

  Command(UploadCommand("S1", {480}));
  // The first result is the S1 upload above, so the pattern's results are received[1] and
  // received[2].
  const kit::MessageRef pattern = UploadCommand("S*", {100});
  Command(pattern);

  // S1 is stamped 480 after its earlier upload, while S2 starts at 0.
  ASSERT_EQ(listener->received.size(), 3u);
  EXPECT_EQ(SidOf(listener->received[1]), "S1");
  EXPECT_EQ(FirstIndexOf(listener->received[1]), 480);
  EXPECT_EQ(SidOf(listener->received[2]), "S2");
  EXPECT_EQ(FirstIndexOf(listener->received[2]), 0);
  // Copies: the owner's Message is left as it was, and the chunks are shared, not copied.
  EXPECT_NE(listener->received[1].get(), listener->received[2].get());
  // The owner's Message keeps its pattern as stream ID; each result is a separate Message sharing
  // the same chunk objects.
  EXPECT_EQ(SidOf(pattern), "S*");
  ConstAudioChunkRef original, first, second;
  ASSERT_TRUE(pattern->FindFlat(AUDIONET_NAME_AUDIO_CHUNK, 0, original).IsOK());
  ASSERT_TRUE(listener->received[1]->FindFlat(AUDIONET_NAME_AUDIO_CHUNK, 0, first).IsOK());
  ASSERT_TRUE(listener->received[2]->FindFlat(AUDIONET_NAME_AUDIO_CHUNK, 0, second).IsOK());
  EXPECT_EQ(first.get(), original.get());
  EXPECT_EQ(second.get(), original.get());
}

// A name without wildcards that matches one stream is passed on as the same Message object,
// stamped in place.
TEST_F(AudioNetThreadSupervisorSessionTest, AUniqueUploadIsPassedOnWithoutACopy) {
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  const kit::MessageRef upload = UploadCommand("S", {480});
  Command(upload);
  ASSERT_EQ(listener->received.size(), 1u);
  EXPECT_EQ(listener->received[0].get(), upload.get());
}

// Both cases are dropped before any listener sees them, each with its own exact error line.
TEST_F(AudioNetThreadSupervisorSessionTest, UploadsThatFindNoStreamAreLoggedAndDropped) {
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());

  struct Case {
    const char* name;
    kit::MessageRef upload;
    const char* logLine;
  };
  // Has no stream ID field at all.
  kit::MessageRef withoutSid = kit::GetMessageFromPool(AUDIONET_COMMAND_UPLOADAUDIO);
  const Case cases[] = {
      {"never published", UploadCommand("Nope", {480}),
       "AUDIONET_COMMAND_UPLOADAUDIO:  Couldn't find stream DataNode for stream [Nope]\n"},
      {"no stream name", withoutSid,
       "AudioNetThreadSupervisorSession::UploadAudio():  No stream name provided!\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    log.SilenceConsole();
    Command(c.upload);
    EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Error, c.logLine)) << c.name << ": " << log.Dump();
  }
  // An unknown name must not create a stream entry as a side effect.
  EXPECT_TRUE(listener->received.empty());
  EXPECT_FALSE(supervisor_->GetStreams().ContainsKey("Nope"));
}

// With no stream ever published there is no streams node, so a pattern upload fails earlier and
// logs a different line than an unknown single name.
TEST_F(AudioNetThreadSupervisorSessionTest, APatternUploadBeforeAnyStreamIsLogged) {
  LogCapture log;
  log.SilenceConsole();
  Command(UploadCommand("S*", {480}));
  EXPECT_TRUE(log.ContainsExactly(
      kit::LogLevel::Error,
      "AUDIONET_COMMAND_UPLOADAUDIO:  Couldn't find streams DataNode node for stream-pattern [S*]\n"));
}

TEST_F(AudioNetThreadSupervisorSessionTest,
       TheNameMatcherCacheDropsTheLeastRecentlyUsedBeyond200Names) {
  // Every upload here names an unknown stream, yet each name still takes a cache entry.
  LogCapture log;
  log.SilenceConsole();  // none of these streams exists
  // Fills the cache exactly to its bound, in order n0 through n199.
  for (int i = 0; i < 200; ++i) Command(UploadCommand(kit::String::Format("n%i", i), {1}));
  EXPECT_EQ(supervisor_->GetNameMatchers().GetNumItems(), 200u);
  Command(UploadCommand("n0", {1}));  // used again: now the most recent
  // The 201st name pushes out the least recently used, n1; n0 survived because it was just reused.
  Command(UploadCommand("n200", {1}));

  const auto& matchers = supervisor_->GetNameMatchers();
  EXPECT_EQ(matchers.GetNumItems(), 200u);
  EXPECT_TRUE(matchers.ContainsKey("n0"));
  EXPECT_FALSE(matchers.ContainsKey("n1"));
  EXPECT_TRUE(matchers.ContainsKey("n200"));
  // Order runs from least to most recently used: n2 is now the oldest and n200 the newest.
  EXPECT_EQ(*matchers.GetFirstKey(), "n2");
  EXPECT_EQ(*matchers.GetLastKey(), "n200");
}

TEST_F(AudioNetThreadSupervisorSessionTest,
       AnUploadReachesTheUDPSenderStampedWithTheListenerCount) {
  // UDP transport: uploads are queued on the sender with their stamps, and listener sessions get
  // nothing directly.
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_UDP)));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  Command(UploadCommand("S", {480}));
  Command(UploadCommand("S", {480}));
  // Stamps 0 and 480: the second upload starts where the first ended.
  EXPECT_EQ(QueuedFirstIndexes(SenderOf("S")), (std::vector<int64_t>{0, 480}));
  EXPECT_TRUE(listener->received.empty());
}

// A stream whose sender could not be made still has an entry, but uploads to it are dropped.
TEST_F(AudioNetThreadSupervisorSessionTest, AStreamWithoutSenderDropsItsUploads) {
  LogCapture log;
  log.SilenceConsole();
  // Transport type 7 makes sender creation fail; the two expected log lines show the generic error
  // and one naming the stream.
  Command(PublishCommand("S", AudioNetStreamFormat(7, 48000, 2, kit::TYPE_FLOAT)));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error,
                           "CreateAudioNetSenderSession():  Unknown transport type in stream format"));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error, "CreateAudioNetSenderSession(S, 7, ["));
  // The upload fails at the sender lookup, and no frames are counted.
  Command(UploadCommand("S", {480}));
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Error,
                                  "UploadFilteredAudioForStream:  Unknown stream ID [S]\n"));
  EXPECT_EQ(NextFrameIndexOf("S"), 0u);
}

TEST_F(AudioNetThreadSupervisorSessionTest, FilteredAudioFromAnotherSessionIsNotTakenForAudio) {
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());
  (void)TakeSubscriberEvents();

  // An UPLOADFILTEREDAUDIO Message from a listener rather than from a filter thread must not be
  // taken as filtered audio.
  kit::MessageRef forged = UploadCommand("S", {480});
  forged->what = AUDIONET_COMMAND_UPLOADFILTEREDAUDIO;
  // Handed to the supervisor as coming from the listener, with no user data.
  supervisor_->MessageReceivedFromSession(*listener, forged, nullptr);
  EXPECT_TRUE(listener->received.empty());
  EXPECT_EQ(NextFrameIndexOf("S"), 0u);
  // It went to the owner like any other Message from a session: a copy carrying the sender's
  // path, the Message itself unchanged.
  kit::MessageRef event;
  // Forwarded to the owner as the first queued reply; no subscriber events are pending because
  // they were drained above.
  ASSERT_TRUE(owner_.GetNextReplyFromInternalThread(event, 0).IsOK());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->what, AUDIONET_COMMAND_UPLOADFILTEREDAUDIO);
  kit::String from;
  ASSERT_TRUE(event->FindString(kit::MTT_NAME_FROM_SESSION, 0, from).IsOK());
  EXPECT_EQ(from, listener->GetSessionRootPath());
  EXPECT_FALSE(forged->HasName(kit::MTT_NAME_FROM_SESSION));
  // Copying the event and removing only the source field shows the copy otherwise matches the
  // forged Message.
  kit::MessageRef withoutPath = kit::GetMessageFromPool(*event);
  ASSERT_TRUE(withoutPath->RemoveName(kit::MTT_NAME_FROM_SESSION).IsOK());
  EXPECT_TRUE(*withoutPath == *forged);
}

// ---------------------------------------------------------------------------------------------
// Publish, republish and unpublish

TEST_F(AudioNetThreadSupervisorSessionTest,
       RepublishingWithTheSameWireFormatKeepsTheSenderAndRestartsTheFilter) {
  // The same filter object is used for both publishes.
  const IAudioFilterRef filter(new CopyingFilter(1));
  Command(PublishCommand("S", StereoFloatStream(), filter));
  const kit::AbstractReflectSessionRef sender = SenderOf("S");
  const AudioFilterThreadSessionRef firstFilter = FilterOf("S");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(firstFilter);
  const kit::Socket* socket = SocketOf(sender);
  ASSERT_NE(socket, nullptr);

  // Same wire format: the sender session and its socket stay, while a fresh filter thread replaces
  // the old one, which has already stopped when Command returns.
  Command(PublishCommand("S", StereoFloatStream(), filter));
  EXPECT_EQ(SenderOf("S").get(), sender.get());
  // Listeners see datagrams from the same source socket as before.
  EXPECT_EQ(SocketOf(SenderOf("S")), socket);  // the listeners' datagrams keep their source
  const AudioFilterThreadSessionRef secondFilter = FilterOf("S");
  ASSERT_TRUE(secondFilter);
  EXPECT_NE(secondFilter.get(), firstFilter.get());
  EXPECT_FALSE(firstFilter->IsInternalThreadRunning());
  EXPECT_TRUE(secondFilter->IsInternalThreadRunning());
}

// Any change to the wire format ends the old sender and creates a new one with the new format.
TEST_F(AudioNetThreadSupervisorSessionTest, RepublishingWithAnotherWireFormatReplacesTheSender) {
  Command(PublishCommand("S", StereoFloatStream()));
  const kit::AbstractReflectSessionRef sender = SenderOf("S");
  ASSERT_TRUE(sender);

  struct Case {
    const char* name;
    AudioNetStreamFormat format;
  };
  // Each case changes only the named property from the case before it, the first from the stereo
  // format, so every publish differs in exactly one way.
  const Case cases[] = {
      {"channel count", AudioNetStreamFormat(TRANSPORT_TYPE_UNICAST_UDP, 48000, 1, kit::TYPE_FLOAT)},
      {"sample rate", AudioNetStreamFormat(TRANSPORT_TYPE_UNICAST_UDP, 44100, 1, kit::TYPE_FLOAT)},
      {"sample type", AudioNetStreamFormat(TRANSPORT_TYPE_UNICAST_UDP, 44100, 1, kit::TYPE_INT16)},
      {"transport", AudioNetStreamFormat(TRANSPORT_TYPE_MULTICAST_UDP, 44100, 1, kit::TYPE_INT16)},
  };
  kit::AbstractReflectSessionRef previous = sender;
  for (const Case& c : cases) {
    Command(PublishCommand("S", c.format));
    const kit::AbstractReflectSessionRef replaced = SenderOf("S");
    ASSERT_TRUE(replaced) << c.name;
    EXPECT_NE(replaced.get(), previous.get()) << c.name;
    EXPECT_EQ(dynamic_cast<AudioNetSenderSession*>(replaced.get())->GetStreamFormat(), c.format)
        << c.name;
    (void)server_.ClearLameDucks();
    // ClearLameDucks above detaches ended sessions; before that the old sender would still be
    // attached.
    EXPECT_FALSE(previous->IsAttachedToServer()) << c.name << ": the old sender was not ended";
    previous = replaced;
  }
}

// Switching to TCP leaves no sender session at all, since TCP audio goes to listener sessions.
TEST_F(AudioNetThreadSupervisorSessionTest, RepublishingOverTCPEndsTheUDPSender) {
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_UDP)));
  const kit::AbstractReflectSessionRef sender = SenderOf("S");
  ASSERT_TRUE(sender);
  // The stream entry stays, now with listener sessions as its transport and an empty sender.
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP)));
  EXPECT_EQ(TransportOf("S"), Transport::kListenerSessions);
  EXPECT_FALSE(SenderOf("S"));
  (void)server_.ClearLameDucks();
  EXPECT_FALSE(sender->IsAttachedToServer());
}

// Unpublishing stops the filter thread right away, ends the sender, removes the stream node and
// logs one Info line.
TEST_F(AudioNetThreadSupervisorSessionTest, UnpublishingEndsTheStreamsSessionsAndRemovesItsNode) {
  const IAudioFilterRef filter(new CopyingFilter(1));
  Command(PublishCommand("S", StereoFloatStream(), filter));
  const kit::AbstractReflectSessionRef sender = SenderOf("S");
  const AudioFilterThreadSessionRef filterSession = FilterOf("S");
  ASSERT_TRUE(supervisor_->GetSessionSubtreeNode(kStreamPrefix + "S"));

  LogCapture log;
  // No SilenceConsole here, so the Info line also reaches the console.
  Command(UnpublishCommand("S"));
  EXPECT_FALSE(supervisor_->GetSessionSubtreeNode(kStreamPrefix + "S"));
  EXPECT_EQ(TransportOf("S"), Transport::kNone);
  EXPECT_FALSE(SenderOf("S"));
  EXPECT_FALSE(FilterOf("S"));
  // The filter thread has stopped already; the sender only leaves the server at ClearLameDucks
  // below.
  EXPECT_FALSE(filterSession->IsInternalThreadRunning());
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Info, "Unpublished stream [S]\n"));
  (void)server_.ClearLameDucks();
  EXPECT_FALSE(sender->IsAttachedToServer());
}

// "S*" ends S1 and S2; X keeps both its sender and its node.
TEST_F(AudioNetThreadSupervisorSessionTest, UnpublishingAPatternEndsEveryStreamItMatches) {
  for (const char* stream : {"S1", "S2", "X"}) Command(PublishCommand(stream, StereoFloatStream()));
  Command(UnpublishCommand("S*"));
  EXPECT_EQ(TransportOf("S1"), Transport::kNone);
  EXPECT_EQ(TransportOf("S2"), Transport::kNone);
  EXPECT_EQ(TransportOf("X"), Transport::kSenderSession);
  EXPECT_TRUE(supervisor_->GetSessionSubtreeNode(kStreamPrefix + "X"));
}

// An unpublish pattern that matches nothing leaves existing streams alone and writes no log line
// at all.
TEST_F(AudioNetThreadSupervisorSessionTest,
       UnpublishingANameNeverPublishedChangesNothingAndLogsNothing) {
  Command(PublishCommand("S", StereoFloatStream()));
  LogCapture log;
  Command(UnpublishCommand("Nope"));
  EXPECT_TRUE(log.GetLines().empty()) << log.Dump();
  EXPECT_EQ(TransportOf("S"), Transport::kSenderSession);
}

// A publish command can carry a server-data Message next to the stream; it is stored as given and
// is not counted as a stream.
TEST_F(AudioNetThreadSupervisorSessionTest, PublishingStoresTheStreamNodeAndTheServerMetadataNode) {
  kit::MessageRef command = PublishCommand("S", StereoFloatStream());
  kit::MessageRef metadata = kit::GetMessageFromPool(0);
  ASSERT_TRUE(metadata->AddString("project_version_string", "v1.0.4").IsOK());
  // Field name is the server-data node path, built from the same constants the test later looks
  // up.
  ASSERT_TRUE(command->AddMessage(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SERVER_DATA, metadata).IsOK());
  LogCapture log;
  Command(command);

  const kit::DataNodeRef stream = supervisor_->GetSessionSubtreeNode(kStreamPrefix + "S");
  ASSERT_TRUE(stream);
  AudioNetStreamFormat format;
  ASSERT_TRUE(format.SetFromArchive(*stream->GetData()).IsOK());
  EXPECT_EQ(format, StereoFloatStream());
  const kit::DataNodeRef serverData =
      supervisor_->GetSessionSubtreeNode(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SERVER_DATA);
  ASSERT_TRUE(serverData);
  // The node holds the very Message from the command, not a copy.
  EXPECT_EQ(serverData->GetData().get(), metadata.get());
  // One stream: the metadata node is stored but not added to the stream table.
  EXPECT_EQ(supervisor_->GetStreams().GetNumItems(), 1u);  // the metadata is no stream
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Info, "Published stream [S] (" +
                                                           StereoFloatStream().ToString().StdString() +
                                                           ")\n"));
}

// ---------------------------------------------------------------------------------------------
// Filter threads

TEST_F(AudioNetThreadSupervisorSessionTest, FilteredAudioIsStampedWithTheFramesTheFilterProduced) {
  // Each 480-frame upload comes back from the filter as two chunks, 960 frames, so stamps advance
  // by what the filter produced, not by what was uploaded.
  const IAudioFilterRef doubling(new CopyingFilter(2));
  Command(PublishCommand("S", StereoFloatStream(TRANSPORT_TYPE_UNICAST_KIT_TCP), doubling));
  ListenerRef listener = AddListener("192.168.1.10");
  ASSERT_TRUE(listener->Subscribe("S").IsOK());

  Command(UploadCommand("S", {480}));
  Command(UploadCommand("S", {480}));
  // Filtered results arrive asynchronously, so the test pumps the filter session until both have
  // reached the listener.
  DeliverFilteredUntil("S", listener, 2);

  ASSERT_EQ(listener->received.size(), 2u);
  EXPECT_EQ(listener->received[0]->what, AUDIONET_COMMAND_UPLOADAUDIO);
  EXPECT_EQ(FirstIndexOf(listener->received[0]), 0);
  // The second result starts at 960, after the first result's two 480-frame chunks, and itself
  // carries two chunks.
  EXPECT_EQ(FirstIndexOf(listener->received[1]), 960);
  EXPECT_EQ(listener->received[1]->GetMessageField(AUDIONET_NAME_AUDIO_CHUNK, kit::TYPE_ANY)
                ->GetNumItems(),
            2u);
}

// Detaching the supervisor must stop every filter thread it started, not only those of unpublished
// streams.
TEST_F(AudioNetThreadSupervisorSessionTest, DetachingEndsEveryFilterThread) {
  const IAudioFilterRef filter(new CopyingFilter(1));
  Command(PublishCommand("S1", StereoFloatStream(), filter));
  Command(PublishCommand("S2", StereoFloatStream(), filter));
  std::vector<AudioFilterThreadSessionRef> filters;
  // References are copied before Cleanup, so the threads can still be checked after the supervisor
  // clears its own.
  for (auto it = supervisor_->GetStreams().GetIterator(); it.HasData(); ++it) {
    filters.push_back(it.GetValue().filter);
  }
  ASSERT_EQ(filters.size(), 2u);
  // Detaches the supervisor while both streams are still published.
  server_.Cleanup();
  for (const char* stream : {"S1", "S2"}) EXPECT_FALSE(FilterOf(stream)) << stream;
  for (const AudioFilterThreadSessionRef& session : filters) {
    EXPECT_FALSE(session->IsInternalThreadRunning());
  }
}

}  // namespace
}  // namespace audionet
