/*
 * Tests the server implementation with nothing started. Publishing and unpublishing turn into
 * storage commands that stay in the transceiver thread's queue, and the fixture pulls them out
 * with a zero wait. Subscriber events are handed straight to HandleEventFromInternalThread, and
 * their effect is read from the reporter's "stream=packed" lines. Stop's clearing runs only when
 * the manual callback mechanism dispatches, and discovery pings are answered in place.
 */
#include "audionet/private/PrivateAudioNetServerImplementation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/IAudioFilter.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/tests/SenderTestSupport.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Queue.h"
#include "testing/system/ManualCallbackMechanism.h"

namespace audionet {
namespace {

using sendertest::StereoFloatStream;
using Lines = std::vector<std::string>;

// Forwards each chunk unchanged; the publish test only checks that this very object ends up as the
// node's filter tag.
class PassThroughFilter : public IAudioFilter {
 public:
  kit::Status FilterAudio(const kit::String& /*streamName*/, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override {
    return outputChunks.AddTail(inputChunk);
  }
};

// A null path leaves out the node path field, so a test can check that such an event changes no
// count.
kit::MessageRef SubscriberEvent(uint32_t what, const char* path) {
  kit::MessageRef event = kit::GetMessageFromPool(what);
  if (path != nullptr) {
    EXPECT_TRUE(event->AddString(AUDIONET_NAME_NODE_PATH, path).IsOK());
  }
  return event;
}

// Returns the names in the iterator's order, because the tests compare them as exact ordered
// lists.
std::vector<std::string> FieldNames(const kit::Message& msg) {
  std::vector<std::string> names;
  for (kit::MessageFieldNameIterator it(msg); it.HasData(); ++it) {
    names.push_back(it.GetFieldName().StdString());
  }
  return names;
}

// The implementation with nothing started: commands stay in the transceiver thread's queue,
// where the test takes them, and events are handed in directly, as the dispatch thread would.
class PrivateAudioNetServerImplementationTest : public ::testing::Test {
 protected:
  // The reporter captures this and appends to reports_, so reports_ must outlive implementation_;
  // the member order below makes sure of that.
  PrivateAudioNetServerImplementationTest()
      : implementation_(new PrivateAudioNetServerImplementation(
            &mechanism_, "test-server", [this](const kit::String& stream, uint32_t packed) {
              reports_.push_back(stream.StdString() + "=" + std::to_string(packed));
            })) {}

  // With a zero wait, this takes only a command already queued; if none is there, the expectation
  // fails and a null ref comes back.
  kit::MessageRef TakeCommand() {
    kit::MessageRef command;
    EXPECT_TRUE(implementation_->GetTransceiverThread().WaitForNextMessageFromOwner(command, 0).IsOK());
    return command;
  }
  // Swapping empties reports_, so each check sees only the reports made since the last take.
  Lines TakeReports() {
    Lines taken;
    taken.swap(reports_);
    return taken;
  }

  // setup_ is declared first, so it is built before and destroyed after every other member.
  kit::CompleteSetupSystem setup_;
  orvane::testing::ManualCallbackMechanism mechanism_;
  Lines reports_;
  // implementation_ is declared last, so it is destroyed first, while mechanism_ and reports_ that
  // it uses still exist.
  PrivateAudioNetServerImplementationRef implementation_;
};

TEST_F(PrivateAudioNetServerImplementationTest,
       PublishingBuildsTheStreamNodeFromTheDataTheFormatAndTheFilter) {
  kit::MessageRef streamData = kit::GetMessageFromPool(0x12345678);
  ASSERT_TRUE(streamData->AddString("flat.StreamDescription", "text").IsOK());
  ASSERT_TRUE(streamData->AddInt32("fps", 1).IsOK());
  const IAudioFilterRef filter(new PassThroughFilter());
  ASSERT_TRUE(implementation_->PublishStream("S", StereoFloatStream(), streamData, filter).IsOK());

  const kit::MessageRef command = TakeCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->what, kit::STORAGE_COMMAND_SETDATA);
  // The only field of the command is the stream's node path.
  EXPECT_EQ(FieldNames(*command), Lines{"ansbase/streams/S"});
  kit::MessageRef node;
  ASSERT_TRUE(command->FindMessage("ansbase/streams/S", 0, node).IsOK());
  EXPECT_NE(node.get(), streamData.get());  // a copy: the caller's Message stays as it was
  EXPECT_EQ(node->what, 0x12345678u);
  EXPECT_EQ(streamData->GetInt32("fps"), 1);
  const Lines names = FieldNames(*node);
  // The caller's two fields, the format's four and the filter's tag would make seven names. Six
  // means the format's "fps" takes the place of the caller's field of that name, which still holds
  // 1 in the caller's copy.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "flat.StreamDescription");
  EXPECT_EQ(names.back(), "flt");
  AudioNetStreamFormat format;
  ASSERT_TRUE(format.SetFromArchive(*node).IsOK());
  EXPECT_EQ(format, StereoFloatStream());
  // The node holds a reference to the caller's filter object, not a copy of it.
  EXPECT_EQ(node->GetTag<IAudioFilter>(AUDIONET_NAME_FILTER).get(), filter.get());
}

TEST_F(PrivateAudioNetServerImplementationTest, PublishingWithoutDataOrFilterGivesTheFormatAlone) {
  ASSERT_TRUE(implementation_->PublishStream("S", StereoFloatStream(), kit::MessageRef(),
                                             IAudioFilterRef())
                  .IsOK());
  kit::MessageRef node;
  ASSERT_TRUE(TakeCommand()->FindMessage("ansbase/streams/S", 0, node).IsOK());
  // Without caller data the node's what is 0, and with no filter there is no "flt" field.
  EXPECT_EQ(node->what, 0u);
  EXPECT_EQ(FieldNames(*node), (Lines{"stp", "fps", "nch", "ttp"}));
}

TEST_F(PrivateAudioNetServerImplementationTest, UnpublishingRemovesTheStreamsNodePath) {
  ASSERT_TRUE(implementation_->UnpublishStream("S*").IsOK());
  const kit::MessageRef command = TakeCommand();
  EXPECT_EQ(command->what, kit::STORAGE_COMMAND_REMOVEDATA);
  kit::String keys;
  ASSERT_TRUE(command->FindString(kit::PR_NAME_KEYS, 0, keys).IsOK());
  // The wildcard in the pattern passes through unchanged, appended to the streams path.
  EXPECT_EQ(keys, "ansbase/streams/S*");
}

TEST_F(PrivateAudioNetServerImplementationTest, UploadWhileStoppedQueuesNothing) {
  // Stopped, the upload is refused with BadObject, and the zero wait below times out because
  // nothing was queued.
  EXPECT_EQ(implementation_->UploadAudio("S", GetAudioChunkFromPool(StereoFloatStream(), 480)),
            kit::BadObject);
  kit::MessageRef command;
  EXPECT_EQ(implementation_->GetTransceiverThread().WaitForNextMessageFromOwner(command, 0),
            kit::TimedOut);
}

TEST_F(PrivateAudioNetServerImplementationTest, SubscriberEventsReportChangedCountsOnly) {
  const char* v4 = "/10.0.0.1/5/ansbase/subs/S";
  const char* v6 = "/fe80::2/6/ansbase/subs/S";
  implementation_->HandleEventFromInternalThread(SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_ADDED, v4));
  // Trace of the packed values: one IPv4 subscriber gives 65536. Adding one IPv6 subscriber gives
  // 65537, removing the IPv4 one gives 1, and removing the IPv6 one gives 0. So the two address
  // kinds are counted in separate 16-bit halves.
  EXPECT_EQ(TakeReports(), Lines{"S=65536"});
  // Known already (a listener wrote its node again): nothing.
  implementation_->HandleEventFromInternalThread(SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_ADDED, v4));
  EXPECT_TRUE(TakeReports().empty());
  implementation_->HandleEventFromInternalThread(SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_ADDED, v6));
  implementation_->HandleEventFromInternalThread(SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_REMOVED, v4));
  implementation_->HandleEventFromInternalThread(SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_REMOVED, v6));
  EXPECT_EQ(TakeReports(), (Lines{"S=65537", "S=1", "S=0"}));
  // A stream whose count falls to zero is dropped from the table.
  EXPECT_TRUE(implementation_->GetListenerCounts().IsEmpty());
}

TEST_F(PrivateAudioNetServerImplementationTest, OtherEventsAndEventsWithoutPathChangeNoCount) {
  implementation_->HandleEventFromInternalThread(kit::GetMessageFromPool(0x6D637239));  // 'mcr9'
  implementation_->HandleEventFromInternalThread(
      SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_REMOVED, nullptr));
  // A null event is ignored like the others.
  implementation_->HandleEventFromInternalThread(kit::MessageRef());
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_TRUE(implementation_->GetListenerCounts().IsEmpty());
}

TEST_F(PrivateAudioNetServerImplementationTest,
       StopClearsTheTableOnTheDispatchThreadAndReportsZeros) {
  implementation_->HandleEventFromInternalThread(
      SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_ADDED, "/10.0.0.1/5/ansbase/subs/S"));
  implementation_->HandleEventFromInternalThread(
      SubscriberEvent(AUDIONET_EVENT_SUBSCRIBER_ADDED, "/::1/6/ansbase/subs/T"));
  (void)TakeReports();

  implementation_->Stop();
  EXPECT_EQ(implementation_->GetListenerCounts().GetNumItems(), 2u);  // not on the caller's thread
  // Dispatching runs the clearing, which reports a zero for each stream that had listeners.
  mechanism_.DispatchNow();
  EXPECT_EQ(TakeReports(), (Lines{"S=0", "T=0"}));
  EXPECT_TRUE(implementation_->GetListenerCounts().IsEmpty());
  EXPECT_TRUE(implementation_->GetSubscriberPaths().IsEmpty());

  // With the table already empty, a second Stop has no zeros to report.
  implementation_->Stop();  // nothing left to report
  mechanism_.DispatchNow();
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(PrivateAudioNetServerImplementationTest,
       PingsAreAnsweredWithTheServersNameAndNoPortWhileStopped) {
  kit::MessageRef ping = kit::GetMessageFromPool(kit::STORAGE_COMMAND_PING);
  ASSERT_TRUE(ping->AddString("tag", "t").IsOK());
  // A ping gets 0 and is rewritten in place into a PONG carrying the server's name; while stopped
  // it carries no "tcpp" port field.
  EXPECT_EQ(implementation_->HandleDiscoveryPing(ping, kit::IPAddressAndPort()), 0);
  EXPECT_EQ(ping->what, kit::STORAGE_RESULT_PONG);
  kit::String name;
  ASSERT_TRUE(ping->FindString("sn", 0, name).IsOK());
  EXPECT_EQ(name, "test-server");
  EXPECT_TRUE(ping->GetMessageField("tcpp", kit::TYPE_ANY) == nullptr);

  kit::MessageRef other = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  // Anything that is not a ping gets -1.
  EXPECT_EQ(implementation_->HandleDiscoveryPing(other, kit::IPAddressAndPort()), -1);
}

}  // namespace
}  // namespace audionet
