/*
 * Checks that the filter-thread session runs each upload's chunks through an IAudioFilter on its
 * own thread and hands the same Message back to its owner. The test thread stands in for the
 * server's loop: it passes uploads in through MessageReceivedFromSession, waits until the
 * session's read-select socket is readable, then calls DoInput so the results reach Owner.
 * TestFilter records how many calls began and how many succeeded, can hold each call at a gate,
 * and can fail on chunks of a chosen size. Each test calls Start before sending anything, and
 * TearDown cleans up the server afterwards.
 */
#include "audionet/private/AudioFilterThreadSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/IAudioFilter.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/tests/SenderTestSupport.h"
#include "kit/message/Message.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Status.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::RealClock;
using orvane::testing::WaitForSocket;
using sendertest::MakeChunk;
using sendertest::MakeUpload;
using sendertest::StereoFloatStream;

// Passes each chunk on `copies` times; optionally fails on chunks of a given frame count after
// producing one copy, and optionally waits at a gate before each chunk.
class TestFilter : public IAudioFilter {
 public:
  // copies_ is how many times each input chunk is appended to the outputs.
  explicit TestFilter(int copies) : copies_(copies) {}
  // The call counts itself and notifies before it waits at the gate, so WaitUntilEntered can see a
  // call that is blocked on a closed gate. With copies_ 2 and failOnFrames 20, a 20-frame chunk
  // adds one copy and then returns BadData. A failed call leaves filtered_ unchanged.
  kit::Status FilterAudio(const kit::String& /*streamName*/, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !gated_; });
    }
    for (int i = 0; i < copies_; ++i) {
      const kit::Status added = outputChunks.AddTail(inputChunk);
      if (added.IsError()) return added;
      if (inputChunk->GetNumAudioFrames() == failOnFrames) return kit::BadData;
    }
    // filtered_ is atomic because the filter thread writes it while the test thread reads it
    // without taking mutex_.
    filtered_.fetch_add(1);
    return kit::StatusOK;
  }
  // Closing the gate sends no notification because no call waits for it to close; only calls that
  // enter afterwards block.
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = true;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = false;
    // Wakes filter-thread calls that are blocked in the gate wait inside FilterAudio.
    changed_.notify_all();
  }
  // Returns false if kSafetyBound passes before n calls have entered, so a hung thread fails the
  // test instead of stalling it.
  bool WaitUntilEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, orvane::testing::kSafetyBound, [&] { return entered_ >= n; });
  }
  int GetNumFiltered() const { return filtered_.load(); }

  // The largest uint32_t, so no chunk these tests make can match unless a test lowers the value.
  uint32_t failOnFrames = 0xFFFFFFFF;

 private:
  const int copies_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gated_ = false;
  int entered_ = 0;
  std::atomic<int> filtered_{0};
};

// The supervisor's stand-in: keeps what the filter session hands back.
class Owner : public kit::AbstractReflectSession {
 public:
  // Gateway messages are ignored. Session messages are stored in arrival order, and results[0] is
  // the first one delivered.
  void MessageReceivedFromGateway(const kit::MessageRef& /*msg*/, void* /*userData*/) override {}
  void MessageReceivedFromSession(kit::AbstractReflectSession& /*from*/, const kit::MessageRef& msg,
                                  void* /*userData*/) override {
    results.push_back(msg);
  }
  std::vector<kit::MessageRef> results;
};

// The test thread plays the server's thread: it hands uploads in and, when the filter thread
// signals, delivers the results as the server's loop would.
class AudioFilterThreadSessionTest : public ::testing::Test {
 protected:
  // The owner must be added to the server before the session is built around it. The session must
  // be ready before it is added, and adding it is what starts its internal thread. filter_ takes a
  // reference to the filter, while tests keep the raw pointer to configure it.
  void Start(TestFilter* filter) {
    filter_.SetRef(filter);
    owner_.SetRef(new Owner());
    ASSERT_TRUE(server_.AddNewSession(owner_, kit::ConstSocketRef()).IsOK());
    session_.SetRef(new AudioFilterThreadSession(owner_.get(), "stream", StereoFloatStream(),
                                                 IAudioFilterRef(filter_)));
    ASSERT_TRUE(session_->IsReady());
    ASSERT_TRUE(server_.AddNewSession(session_, kit::ConstSocketRef()).IsOK());
    ASSERT_TRUE(session_->IsInternalThreadRunning());
  }
  // Cleanup ends every session, including the filter session and its thread.
  void TearDown() override { server_.Cleanup(); }

  // Waits for the wake-up and delivers until `count` results reached the owner.
  void DeliverUntil(size_t count) {
    const auto deadline = RealClock::now() + orvane::testing::kSafetyBound;
    while (owner_->results.size() < count) {
      ASSERT_TRUE(WaitForSocket(session_->GetSessionReadSelectSocket(), false, deadline))
          << owner_->results.size() << " of " << count << " results";
      ASSERT_FALSE(session_->DoInput(*session_, 1 << 20).IsError());
    }
  }

  kit::CompleteSetupSystem setup_;
  kit::ReflectServer server_;
  kit::Ref<TestFilter> filter_;
  kit::Ref<Owner> owner_;
  AudioFilterThreadSessionRef session_;
};

// Reads AUDIO_CHUNK entries in index order until FindFlat fails; a Message with none gives an
// empty vector. The tests compare these pointers to check that the very same chunk objects come
// back.
std::vector<const AudioChunk*> ChunksOf(const kit::Message& msg) {
  std::vector<const AudioChunk*> chunks;
  ConstAudioChunkRef chunk;
  for (uint32_t i = 0; msg.FindFlat(AUDIONET_NAME_AUDIO_CHUNK, i, chunk).IsOK(); ++i) {
    chunks.push_back(chunk.get());
  }
  return chunks;
}

TEST_F(AudioFilterThreadSessionTest, ThreeChunksComeBackFilteredInOrderInTheSameMessage) {
  Start(new TestFilter(1));
  const AudioChunkRef a = MakeChunk(StereoFloatStream(), 10, 0);
  const AudioChunkRef b = MakeChunk(StereoFloatStream(), 20, 10);
  const AudioChunkRef c = MakeChunk(StereoFloatStream(), 30, 30);
  const kit::MessageRef upload = MakeUpload("stream", 0, {a, b, c});
  (void)upload->RemoveName(AUDIONET_NAME_FIRST_FRAME_INDEX);  // not stamped yet
  session_->MessageReceivedFromSession(*owner_, upload, nullptr);
  DeliverUntil(1);

  const kit::MessageRef& result = owner_->results[0];
  // The result is the upload Message itself, retagged with the filtered-audio command.
  EXPECT_EQ(result.get(), upload.get());
  EXPECT_EQ(result->what, AUDIONET_COMMAND_UPLOADFILTEREDAUDIO);
  kit::String sid;
  ASSERT_TRUE(result->FindString(AUDIONET_NAME_STREAM_ID, 0, sid).IsOK());
  EXPECT_EQ(sid, kit::String("stream"));
  EXPECT_EQ(ChunksOf(*result), (std::vector<const AudioChunk*>{a.get(), b.get(), c.get()}));
}

TEST_F(AudioFilterThreadSessionTest, ASplittingFilterGivesItsOutputsInOrder) {
  Start(new TestFilter(2));
  const AudioChunkRef a = MakeChunk(StereoFloatStream(), 10, 0);
  const AudioChunkRef b = MakeChunk(StereoFloatStream(), 20, 10);
  session_->MessageReceivedFromSession(*owner_, MakeUpload("stream", 0, {a, b}), nullptr);
  session_->MessageReceivedFromSession(*owner_, MakeUpload("stream", 30, {b}), nullptr);
  DeliverUntil(2);
  EXPECT_EQ(ChunksOf(*owner_->results[0]),
            (std::vector<const AudioChunk*>{a.get(), a.get(), b.get(), b.get()}));
  EXPECT_EQ(ChunksOf(*owner_->results[1]), (std::vector<const AudioChunk*>{b.get(), b.get()}));
}

TEST_F(AudioFilterThreadSessionTest, AFailingFilterLosesOnlyItsChunkAndAnUnknownCommandIsSkipped) {
  TestFilter* filter = new TestFilter(2);
  filter->failOnFrames = 20;
  Start(filter);
  LogCapture log;
  log.SilenceConsole();
  const AudioChunkRef a = MakeChunk(StereoFloatStream(), 10, 0);
  const AudioChunkRef b = MakeChunk(StereoFloatStream(), 20, 10);
  // The unknown command is sent first, so the upload after it still yields the first and only
  // result awaited.
  session_->MessageReceivedFromSession(*owner_, kit::GetMessageFromPool(1234), nullptr);
  session_->MessageReceivedFromSession(*owner_, MakeUpload("stream", 0, {a, b, a}), nullptr);
  DeliverUntil(1);
  // b's call failed after its first copy, which stays.
  EXPECT_EQ(ChunksOf(*owner_->results[0]),
            (std::vector<const AudioChunk*>{a.get(), a.get(), b.get(), a.get(), a.get()}));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error,
                           "AudioFilterThreadSession::MessageReceivedFromOwner():  Unknown what-code "
                           "1234 (expected 1634628451)"));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error, "FilterAudio(1, AudioChunk: "));
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error, "returned [Bad Data] for stream [stream]"));
}

// A listener's client can route a Message to every session: what it sends must not come back to
// the supervisor as the stream's filtered audio.
TEST_F(AudioFilterThreadSessionTest, AudioFromAnySessionButTheOwnerIsRefused) {
  Start(new TestFilter(1));
  LogCapture log;
  log.SilenceConsole();
  // The stranger is another session on the same server, and only its sender differs from the
  // owner's upload.
  kit::Ref<Owner> stranger(new Owner());
  ASSERT_TRUE(server_.AddNewSession(stranger, kit::ConstSocketRef()).IsOK());
  session_->MessageReceivedFromSession(
      *stranger, MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 10, 0)}), nullptr);
  session_->MessageReceivedFromSession(
      *owner_, MakeUpload("stream", 10, {MakeChunk(StereoFloatStream(), 20, 10)}), nullptr);
  DeliverUntil(1);
  // Only the owner's 20-frame chunk arrives; the stranger's 10-frame upload produced no result.
  ASSERT_EQ(owner_->results.size(), 1u);
  ASSERT_EQ(ChunksOf(*owner_->results[0]).size(), 1u);
  EXPECT_EQ(ChunksOf(*owner_->results[0])[0]->GetNumAudioFrames(), 20u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Warning,
                           "AudioFilterThreadSession:  Ignoring Message 1634628451 for stream "
                           "[stream] from session ["));
}

TEST_F(AudioFilterThreadSessionTest, RefusalsAreLoggedAtMostOnceASecondWithTheirCount) {
  // The fake clock is installed before Start so the session's refusal logging runs on it.
  orvane::testing::ScopedFakeClock clock;
  Start(new TestFilter(1));
  LogCapture log;
  log.SilenceConsole();
  kit::Ref<Owner> stranger(new Owner());
  ASSERT_TRUE(server_.AddNewSession(stranger, kit::ConstSocketRef()).IsOK());
  const std::string refusal =
      "AudioFilterThreadSession:  Ignoring Message 1234 for stream [stream] from session [";
  // The helper repeats the stranger's unknown message on its own schedule and checks how the
  // refusals are logged.
  sendertest::ExpectRefusalsLoggedOnceASecondWithTheirCount(clock, log, refusal, [&] {
    session_->MessageReceivedFromSession(*stranger, kit::GetMessageFromPool(1234), nullptr);
  });
  // Stops here if the helper hit a fatal assertion, because the rest would run on a broken state.
  ASSERT_FALSE(HasFatalFailure());
  // Nothing of it reached the thread: the owner's next upload is the first result.
  session_->MessageReceivedFromSession(
      *owner_, MakeUpload("stream", 0, {MakeChunk(StereoFloatStream(), 10, 0)}), nullptr);
  DeliverUntil(1);
  EXPECT_EQ(owner_->results.size(), 1u);
}

TEST_F(AudioFilterThreadSessionTest, EndingWhileBusyFinishesTheQueuedMessagesAndDeliversNone) {
  TestFilter* filter = new TestFilter(1);
  Start(filter);
  // The gate closes before the uploads, so the first one blocks inside the filter and the other
  // two wait in the thread's queue.
  filter->CloseGate();
  for (uint32_t i = 0; i < 3; ++i) {
    session_->MessageReceivedFromSession(
        *owner_, MakeUpload("stream", i * 10, {MakeChunk(StereoFloatStream(), 10, i * 10)}), nullptr);
  }
  ASSERT_TRUE(filter->WaitUntilEntered(1));  // busy with the first

  // EndSession joins the thread: it returns only after the gate opens and all three are done.
  std::thread ender([&] { session_->EndSession(); });
  filter->OpenGate();
  ender.join();
  // Ending did not drop the queued uploads: all three were filtered, none of them failed.
  EXPECT_EQ(filter->GetNumFiltered(), 3);
  EXPECT_FALSE(session_->IsInternalThreadRunning());

  // The results wait behind the wake-up socket; delivered now, they are dropped.
  (void)session_->DoInput(*session_, 1 << 20);
  EXPECT_TRUE(owner_->results.empty());
}

}  // namespace
}  // namespace audionet
