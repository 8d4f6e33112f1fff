/*
 * Tests the adapter that turns a host's planar float blocks into interleaved 32-bit float chunks.
 * The fixture holds the funnel's pickup thread parked in a fake sleep, so each test chooses when
 * one pickup pass runs (RunOneCycle) and when the manual mechanism delivers (DispatchNow). The
 * usual order is StartParked, PushAudio, RunOneCycle, DispatchNow, then StopFreely. Any rebuild or
 * stop joins the pickup thread, so the sleep is let run freely around it and then held again.
 */
#include "audionet/juce/JUCEFunnelFromRealTimeRecording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kit/message/TypeCodes.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"
#include "testing/system/ManualCallbackMechanism.h"

namespace audionet {
namespace {

using orvane::testing::ManualCallbackMechanism;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ScopedFakeSleep;

// The largest uint32_t, passed as the queue limit wherever a test sets no bound of its own.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// Keeps what it receives: each chunk's samples and format.
class TestAdapter : public JUCEFunnelFromRealTimeRecording {
 public:
  using JUCEFunnelFromRealTimeRecording::JUCEFunnelFromRealTimeRecording;
  // Stopping here, while the TestAdapter part still exists, means no chunk can reach
  // AudioChunksReady after its vectors are destroyed; the base destructor would run too late for
  // that.
  ~TestAdapter() override { Stop(); }

  // Appends every chunk in queue order, so samples ends up holding all chunks back to back in the
  // order they were delivered.
  void AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) override {
    for (uint32_t i = 0; i < chunks.GetNumItems(); ++i) {
      const AudioChunk& chunk = *chunks[i];
      formats.push_back(chunk.GetFormat());
      frames.push_back(chunk.GetNumAudioFrames());
      // The byte count is divided by sizeof(float), so any trailing partial float is dropped. For
      // example, 4 frames of 3 channels give 48 bytes and 12 floats.
      std::vector<float> values(chunk.GetNumDataBytes() / sizeof(float));
      std::memcpy(values.data(), chunk.GetDataBytes(), values.size() * sizeof(float));
      samples.insert(samples.end(), values.begin(), values.end());
    }
  }

  std::vector<AudioNetFormat> formats;
  std::vector<uint32_t> frames;
  std::vector<float> samples;  // interleaved, all chunks one after the other
};

// Planar audio whose sample values tell channel and frame apart: channel c, frame f = c*1000+f.
struct PlanarBlock {
  // Values stay distinct only while firstFrame plus numFrames stays below 1000. For example,
  // channel 2, frame 3 holds 2003.
  PlanarBlock(uint32_t numChannels, uint32_t numFrames, uint32_t firstFrame = 0)
      : channels(numChannels, std::vector<float>(numFrames)) {
    for (uint32_t c = 0; c < numChannels; ++c) {
      for (uint32_t f = 0; f < numFrames; ++f) {
        channels[c][f] = static_cast<float>(c * 1000 + firstFrame + f);
      }
      // The outer vector is sized in the initializer and never resized afterwards, so each inner
      // data() pointer stays valid for the block's lifetime.
      pointers.push_back(channels[c].data());
    }
  }
  std::vector<std::vector<float>> channels;
  std::vector<const float*> pointers;
};

// Frame-major order, matching what the adapter should produce from PlanarBlock. For example, 3
// channels and 2 frames give 0, 1000, 2000, 1, 1001, 2001.
std::vector<float> Interleaved(uint32_t numChannels, uint32_t numFrames) {
  std::vector<float> values;
  for (uint32_t f = 0; f < numFrames; ++f) {
    for (uint32_t c = 0; c < numChannels; ++c) values.push_back(static_cast<float>(c * 1000 + f));
  }
  return values;
}

// As for the funnel itself: a fake clock, and a pickup thread that parks in each sleep.
class JUCEFunnelFromRealTimeRecordingTest : public testing::Test {
 protected:
  // Holding from the start makes the pickup thread park in its first sleep. RunFreely in the
  // destructor keeps a later join from waiting on a parked thread.
  JUCEFunnelFromRealTimeRecordingTest() : sleep_(&clock_) { sleep_.Hold(); }
  ~JUCEFunnelFromRealTimeRecordingTest() override { sleep_.RunFreely(); }

  void StartParked(TestAdapter& adapter, int32_t fps, uint8_t channels, uint32_t frames,
                   uint32_t limit = kNoLimit) {
    // Waiting for one more sleep than before Start proves that the new pickup thread has reached
    // its first sleep.
    const size_t sleeps = sleep_.GetNumSleeps();
    ASSERT_TRUE(adapter.Start(fps, channels, frames, limit));
    ASSERT_TRUE(sleep_.WaitForSleeps(sleeps + 1));
  }
  // A rebuild joins the old pickup thread, which must not be parked then.
  void RestartParked(TestAdapter& adapter, int32_t fps, uint8_t channels, uint32_t frames,
                     uint32_t limit) {
    sleep_.RunFreely();
    ASSERT_TRUE(adapter.Start(fps, channels, frames, limit));
    sleep_.Hold();
    ASSERT_TRUE(sleep_.WaitUntilParked());
  }
  // Lets exactly one sleep finish and waits for the next one, so exactly one pickup pass runs
  // between the two.
  void RunOneCycle() {
    const size_t sleeps = sleep_.GetNumSleeps();
    sleep_.AllowSleeps(1);
    ASSERT_TRUE(sleep_.WaitForSleeps(sleeps + 1));
  }
  // Stop joins the pickup thread, so the sleep must run freely before the call and is held again
  // after it for the next test step.
  void StopFreely(TestAdapter& adapter) {
    sleep_.RunFreely();
    adapter.Stop();
    sleep_.Hold();
  }

  kit::CompleteSetupSystem setup_;
  ScopedFakeClock clock_;
  ScopedFakeSleep sleep_;
  ManualCallbackMechanism mechanism_;
};

TEST_F(JUCEFunnelFromRealTimeRecordingTest, PlanarChannelsBecomeInterleavedFloatChunks) {
  TestAdapter adapter(&mechanism_);
  StartParked(adapter, 44100, 3, 4);
  const PlanarBlock block(3, 8);
  // With 4 frames per chunk, 8 frames of 3 channels make exactly two chunks of 4 frames each.
  adapter.PushAudio(block.pointers.data(), 8);
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_EQ(adapter.samples, Interleaved(3, 8));
  EXPECT_EQ(adapter.frames, (std::vector<uint32_t>{4, 4}));
  for (const AudioNetFormat& format : adapter.formats) {
    EXPECT_EQ(format, AudioNetFormat(44100, 3, kit::TYPE_FLOAT));
  }
  StopFreely(adapter);
}

TEST_F(JUCEFunnelFromRealTimeRecordingTest, ABlockLargerThanTwoChunksGoesInPiecesWithNothingLost) {
  TestAdapter adapter(&mechanism_);
  StartParked(adapter, 48000, 2, 16);
  // 5.5 chunks in one host block: pieces of 32, 32 and 24 frames.
  const PlanarBlock block(2, 88);
  // 88 frames at 16 per chunk come to 5 whole chunks (80 frames) plus 8 leftover frames. The
  // scratch buffer holds two chunks, so the block is copied in 32-frame pieces.
  adapter.PushAudio(block.pointers.data(), 88);
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_EQ(adapter.samples, Interleaved(2, 80)) << "five whole chunks, the half one waits";
  StopFreely(adapter);
}

TEST_F(JUCEFunnelFromRealTimeRecordingTest, EmptyBlocksAndPushesWhileStoppedAreIgnored) {
  TestAdapter adapter(&mechanism_);
  const PlanarBlock block(2, 16);
  adapter.PushAudio(block.pointers.data(), 16);  // never started: no funnel
  StartParked(adapter, 48000, 2, 16);
  // A zero or negative frame count must be ignored, as must pushes before any Start and after
  // Stop.
  adapter.PushAudio(block.pointers.data(), 0);
  adapter.PushAudio(block.pointers.data(), -5);
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_TRUE(adapter.samples.empty());
  StopFreely(adapter);
  adapter.PushAudio(block.pointers.data(), 16);  // stopped again
}

TEST_F(JUCEFunnelFromRealTimeRecordingTest,
       RestartingWithTheSameParametersKeepsTheFunnelAndItsChunks) {
  TestAdapter adapter(&mechanism_);
  StartParked(adapter, 48000, 2, 16, 50);
  const PlanarBlock block(2, 16);
  adapter.PushAudio(block.pointers.data(), 16);
  RunOneCycle();
  // Called while the pickup thread is parked. A rebuild would join that parked thread and hang, so
  // passing here also shows that no rebuild happened.
  ASSERT_TRUE(adapter.Start(48000, 2, 16, 50));
  mechanism_.DispatchNow();
  EXPECT_EQ(adapter.samples, Interleaved(2, 16)) << "the chunk queued before the restart";
  StopFreely(adapter);
}

TEST_F(JUCEFunnelFromRealTimeRecordingTest, ChangingAnyParameterRebuildsTheFunnel) {
  struct Case {
    const char* name;
    int32_t fps;
    uint8_t channels;
    uint32_t frames;
    uint32_t limit;
  };
  // Each case differs from the base start of 48000, 2, 16, 50 in exactly one parameter.
  const Case cases[] = {
      {"frame rate", 44100, 2, 16, 50},
      {"channels", 48000, 1, 16, 50},
      {"frames per chunk", 48000, 2, 32, 50},
      {"queue limit", 48000, 2, 16, 51},
  };
  for (const Case& c : cases) {
    TestAdapter adapter(&mechanism_);
    StartParked(adapter, 48000, 2, 16, 50);
    const PlanarBlock block(2, 16);
    adapter.PushAudio(block.pointers.data(), 16);
    RunOneCycle();
    RestartParked(adapter, c.fps, c.channels, c.frames, c.limit);
    mechanism_.DispatchNow();
    EXPECT_TRUE(adapter.samples.empty()) << c.name << ": chunks of the old funnel are discarded";

    // Sized to the new parameters, so it makes exactly one chunk of the new format.
    const PlanarBlock next(c.channels, c.frames);
    adapter.PushAudio(next.pointers.data(), static_cast<int32_t>(c.frames));
    RunOneCycle();
    mechanism_.DispatchNow();
    ASSERT_EQ(adapter.formats.size(), 1u) << c.name;
    EXPECT_EQ(adapter.formats[0],
              AudioNetFormat(static_cast<uint32_t>(c.fps), c.channels, kit::TYPE_FLOAT))
        << c.name;
    EXPECT_EQ(adapter.frames[0], c.frames) << c.name;
    StopFreely(adapter);
  }
}

TEST_F(JUCEFunnelFromRealTimeRecordingTest,
       AFunnelThatCannotStartIsReportedAndLeavesTheAdapterStopped) {
  orvane::testing::LogCapture log;
  TestAdapter adapter(&mechanism_);
  // A frame rate of 0 makes the funnel's own Start fail. The adapter logs the returned status
  // exactly once and stays stopped, and the push below is ignored.
  EXPECT_FALSE(adapter.Start(0, 2, 16, kNoLimit));  // no frame rate: no period to wait for
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Error,
                                  "JUCEFunnelFromRealTimeRecording::Start():  "
                                  "FunnelFromRealTimeRecording::Start() returned [Bad Argument]\n"))
      << log.Dump();
  EXPECT_EQ(mechanism_.GetNumRegisteredSubscribers(), 0u) << "the failed funnel was unregistered";
  const PlanarBlock block(2, 16);
  adapter.PushAudio(block.pointers.data(), 16);
}

TEST_F(JUCEFunnelFromRealTimeRecordingTest, StopUnregistersTheFunnelFromTheMechanism) {
  TestAdapter adapter(&mechanism_);
  StartParked(adapter, 48000, 2, 16);
  // Start registers exactly one subscriber, the funnel, with the mechanism.
  EXPECT_EQ(mechanism_.GetNumRegisteredSubscribers(), 1u);
  StopFreely(adapter);
  EXPECT_EQ(mechanism_.GetNumRegisteredSubscribers(), 0u);
}

}  // namespace
}  // namespace audionet
