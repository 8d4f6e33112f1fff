#include "audionet/realtime/FunnelFromRealTimeRecording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audionet/realtime/tests/FunnelTestSupport.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"
#include "testing/system/ManualCallbackMechanism.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace audionet {
namespace {

using orvane::testing::ManualCallbackMechanism;
using orvane::testing::ScopedFakeClock;
using orvane::testing::ScopedFakeSleep;

// Stereo 16-bit: 4 bytes per frame; 16 frames per chunk make 64-byte chunks, a ring of 12,800.
const AudioNetFormat kFormat(48000, 2, kit::TYPE_INT16);
constexpr uint32_t kFramesPerChunk = 16;
constexpr uint32_t kChunkBytes = 64;
constexpr uint32_t kRingBytes = kChunkBytes * FunnelFromRealTimeRecording::kRingChunks;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

class TestFunnel : public FunnelFromRealTimeRecording {
 public:
  TestFunnel(kit::ICallbackMechanism* mechanism, uint32_t maxQueuedChunks = kNoLimit,
             const AudioNetFormat& format = kFormat, uint32_t framesPerChunk = kFramesPerChunk)
      : FunnelFromRealTimeRecording(mechanism, format, framesPerChunk, maxQueuedChunks) {}
  void AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) override { delivered.Take(chunks); }
  DeliveredChunks delivered;
};

// The pickup thread runs on a fake clock and parks in each sleep until the test lets one more
// cycle run, so every cycle cuts exactly what the test pushed before it.
class FunnelFromRealTimeRecordingTest : public testing::Test {
 protected:
  FunnelFromRealTimeRecordingTest() : sleep_(&clock_) { sleep_.Hold(); }
  ~FunnelFromRealTimeRecordingTest() override { sleep_.RunFreely(); }

  // Starts the funnel and waits until its pickup thread sleeps before its first cut.
  void StartParked(TestFunnel& funnel) {
    ASSERT_TRUE(funnel.Start().IsOK());
    ASSERT_TRUE(sleep_.WaitForSleeps(1));
  }
  // Lets the parked pickup thread run one cycle (cut, queue, signal) and park again.
  void RunOneCycle() {
    const size_t sleepsBefore = sleep_.GetNumSleeps();
    sleep_.AllowSleeps(1);
    ASSERT_TRUE(sleep_.WaitForSleeps(sleepsBefore + 1));
  }
  void Push(TestFunnel& funnel, uint32_t numBytes) {
    const std::vector<uint8_t> bytes = RecordedBytes(pushed_, numBytes);
    funnel.PushRecordedAudio(bytes.data(), numBytes);
    pushed_ += numBytes;
  }
  void StopFreely(TestFunnel& funnel) {
    sleep_.RunFreely();
    funnel.Stop();
  }

  kit::CompleteSetupSystem setup_;
  ScopedFakeClock clock_;
  ScopedFakeSleep sleep_;
  ManualCallbackMechanism mechanism_;
  uint64_t pushed_ = 0;
};

TEST_F(FunnelFromRealTimeRecordingTest,
       BytesComeOutInOrderAcrossTheRingWrapInCyclesOfTwoAndAHalfChunks) {
  TestFunnel funnel(&mechanism_);
  StartParked(funnel);
  // 2.5 chunks a cycle: cycles cut 2 and 3 chunks in turn. 300 cycles pass the ring's end
  // almost four times and the burst counter's 255 once.
  std::vector<uint8_t> expectedBursts;
  for (uint32_t cycle = 0; cycle < 300; ++cycle) {
    Push(funnel, kChunkBytes * 5 / 2);
    RunOneCycle();
    mechanism_.DispatchNow();
    const uint32_t cut = (cycle % 2 == 0) ? 2 : 3;
    for (uint32_t i = 0; i < cut; ++i) expectedBursts.push_back(static_cast<uint8_t>(cycle));
  }
  ASSERT_GT(pushed_, 3u * kRingBytes);
  EXPECT_EQ(funnel.delivered.AllBytes(), RecordedBytes(0, static_cast<uint32_t>(pushed_)));
  EXPECT_EQ(funnel.delivered.Bursts(), expectedBursts);
  for (const DeliveredChunks::Chunk& chunk : funnel.delivered.received) {
    ASSERT_EQ(chunk.numFrames, kFramesPerChunk);
    ASSERT_EQ(chunk.format, kFormat);
  }
  EXPECT_EQ(funnel.GetNumOverwrittenChunks(), 0u);
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, ChunksOfOneCycleShareABurstAndEmptyCyclesDoNotCount) {
  TestFunnel funnel(&mechanism_);
  StartParked(funnel);
  struct Step {
    uint32_t bytesPushed;
    std::vector<uint8_t> burstsCut;
  };
  const Step steps[] = {
      {kChunkBytes * 5 / 2, {0, 0}},   // 2.5 chunks: 2 cut, half a chunk left
      {kChunkBytes * 4 / 10, {}},      // 0.9 chunks waiting: nothing cut
      {0, {}},                         // nothing new
      {kChunkBytes * 6 / 10 + 4, {1}},  // 1.5 chunks and a frame: 1 cut, still burst 1
      {kChunkBytes * 3, {2, 2, 2}},
  };
  std::vector<uint8_t> expected;
  for (const Step& step : steps) {
    if (step.bytesPushed > 0) Push(funnel, step.bytesPushed);
    RunOneCycle();
    expected.insert(expected.end(), step.burstsCut.begin(), step.burstsCut.end());
    mechanism_.DispatchNow();
    EXPECT_EQ(funnel.delivered.Bursts(), expected);
  }
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, TheConsumerIsSignalledOncePerQueueThatWasEmpty) {
  TestFunnel funnel(&mechanism_);
  StartParked(funnel);
  Push(funnel, kChunkBytes * 2);
  RunOneCycle();
  Push(funnel, kChunkBytes);
  RunOneCycle();  // the queue still holds the first cycle's chunks: no new signal
  EXPECT_EQ(mechanism_.GetNumSignals(), 1u);
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.delivered.NumCalls(), 1);
  EXPECT_EQ(funnel.delivered.NumChunks(), 3u);
  Push(funnel, kChunkBytes);
  RunOneCycle();
  EXPECT_EQ(mechanism_.GetNumSignals(), 2u);
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, AQueueLimitOfZeroDropsEveryChunkAndStillCallsTheConsumer) {
  orvane::testing::LogCapture log;
  TestFunnel funnel(&mechanism_, 0);
  StartParked(funnel);
  Push(funnel, kChunkBytes * 2);
  RunOneCycle();
  EXPECT_EQ(mechanism_.GetNumSignals(), 1u) << "each chunk reached an empty queue";
  EXPECT_TRUE(log.ContainsExactly(
      kit::LogLevel::Warning,
      "FunnelFromRealTimeRecording:  Buffers queue is full with 0 items; Dropped 2 chunks of "
      "recorded audio to cap memory usage.\n"))
      << log.Dump();
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.delivered.NumCalls(), 1);
  EXPECT_EQ(funnel.delivered.NumChunks(), 0u);
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, AFullQueueKeepsTheNewestChunks) {
  orvane::testing::LogCapture log;
  TestFunnel funnel(&mechanism_, 3);
  StartParked(funnel);
  Push(funnel, kChunkBytes * 5);
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.delivered.AllBytes(), RecordedBytes(2 * kChunkBytes, 3 * kChunkBytes));
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, "Buffers queue is full with 3 items; Dropped 2 "),
            1u)
      << log.Dump();
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest,
       AnOverrunIsSkippedCountedAndReportedOnceASecondWithNoTornChunk) {
  orvane::testing::LogCapture log;
  TestFunnel funnel(&mechanism_);
  StartParked(funnel);
  // The pickup thread is parked while the producer writes 250 chunks: the first 50 are gone.
  for (int i = 0; i < 250; ++i) Push(funnel, kChunkBytes);
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.GetNumOverwrittenChunks(), 50u);
  EXPECT_EQ(funnel.delivered.AllBytes(), RecordedBytes(50 * kChunkBytes, kRingBytes))
      << "exactly the 200 chunks still intact, in order";
  const char* kReport = "were overwritten before they could be picked up";
  EXPECT_EQ(log.Count(kit::LogLevel::Warning, kReport), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains("50 chunks of recorded audio"));

  // A second overrun within the second is counted but not reported yet...
  for (int i = 0; i < 210; ++i) Push(funnel, kChunkBytes);
  RunOneCycle();
  EXPECT_EQ(funnel.GetNumOverwrittenChunks(), 60u);
  EXPECT_EQ(log.Count(kReport), 1u);
  // ...until a second has passed since the last report.
  clock_.Advance(FunnelFromRealTimeRecording::kOverrunLogIntervalMicros);
  RunOneCycle();
  EXPECT_EQ(log.Count(kReport), 2u);
  EXPECT_TRUE(log.Contains("10 chunks of recorded audio were overwritten")) << log.Dump();
  mechanism_.DispatchNow();
  const std::vector<uint8_t> all = funnel.delivered.AllBytes();
  ASSERT_EQ(all.size(), 2u * kRingBytes);
  EXPECT_TRUE(std::equal(all.begin() + kRingBytes, all.end(),
                         RecordedBytes((250 + 10) * kChunkBytes, kRingBytes).begin()));
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest,
       StopEndsTheLoopAfterTheSleepInProgressWhichNeverExceedsTwoPeriods) {
  TestFunnel funnel(&mechanism_);
  StartParked(funnel);
  for (int i = 0; i < 3; ++i) RunOneCycle();

  // Stop from another thread while the pickup thread is parked in a sleep, then let sleeps end
  // one at a time until Stop returns: the loop ends after the sleep during which it was asked
  // to (before the stopper thread runs, each permit only lets one more ordinary cycle run).
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    funnel.Stop();
    stopped = true;
  });
  while (!stopped) {
    const size_t sleeps = sleep_.GetNumSleeps();
    sleep_.AllowSleeps(1);
    while (!stopped && sleep_.GetNumSleeps() == sleeps) std::this_thread::yield();
  }
  stopper.join();
  EXPECT_FALSE(funnel.IsStarted());
  const uint64_t twoPeriods = kit::MicrosToMillisRoundedUp(2 * funnel.GetChunkPeriod()) * 1000;
  for (uint64_t sleptMicros : sleep_.GetSleeps()) EXPECT_LE(sleptMicros, twoPeriods);
}

TEST_F(FunnelFromRealTimeRecordingTest, AWakeUpPlannedTooFarAheadIsLoggedAndCapped) {
  orvane::testing::LogCapture log;
  // 512 frames at 48,000: a period of 10,666 microseconds.
  const AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
  TestFunnel funnel(&mechanism_, kNoLimit, format, 512);
  StartParked(funnel);
  const std::vector<uint8_t> block(512 * 8);
  funnel.PushRecordedAudio(block.data(), static_cast<uint32_t>(block.size()));
  clock_.Advance(funnel.GetChunkPeriod());
  funnel.PushRecordedAudio(block.data(), static_cast<uint32_t>(block.size()));
  // The plan lies a little after now; a clock that jumped back makes it lie far ahead.
  clock_.Set(clock_.Now() - 10 * funnel.GetChunkPeriod());
  RunOneCycle();  // the parked sleep ends; the next cycle plans from the pushes and sleeps
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error,
                           "FunnelFromRealTimeRecording:  Snooze-time was too large!  ("))
      << log.Dump();
  EXPECT_TRUE(log.Contains("> 21332)\n"));
  EXPECT_EQ(sleep_.GetSleeps().back(), 22000u) << "two periods, in whole milliseconds";
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, StartAndStopAreIdempotentAndARestartBeginsAfresh) {
  TestFunnel funnel(&mechanism_);
  funnel.Stop();  // never started: harmless
  StartParked(funnel);
  EXPECT_TRUE(funnel.Start().IsOK()) << "a started funnel starts again without change";
  Push(funnel, kChunkBytes);
  RunOneCycle();
  StopFreely(funnel);
  funnel.Stop();
  const uint32_t queuedAtStop = 1;
  EXPECT_EQ(mechanism_.GetNumSignals(), queuedAtStop);

  funnel.PushRecordedAudio(RecordedBytes(0, kChunkBytes).data(), kChunkBytes);  // ignored
  sleep_.Hold();
  const size_t sleepsBefore = sleep_.GetNumSleeps();
  ASSERT_TRUE(funnel.Start().IsOK());
  ASSERT_TRUE(sleep_.WaitForSleeps(sleepsBefore + 1));
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.delivered.NumChunks(), 0u) << "the restart emptied the queue";
  pushed_ = 0;
  Push(funnel, kChunkBytes);
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.delivered.AllBytes(), RecordedBytes(0, kChunkBytes));
  EXPECT_EQ(funnel.delivered.Bursts(), (std::vector<uint8_t>{0}));
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, PartialFramesAndPushesOutsideARunAreIgnored) {
  TestFunnel funnel(&mechanism_);
  Push(funnel, kChunkBytes);  // before Start
  pushed_ = 0;
  StartParked(funnel);
  const std::vector<uint8_t> bytes = RecordedBytes(0, kChunkBytes + 3);
  funnel.PushRecordedAudio(bytes.data(), kChunkBytes + 3);  // the 3 bytes are no frame
  RunOneCycle();
  mechanism_.DispatchNow();
  EXPECT_EQ(funnel.delivered.AllBytes(), RecordedBytes(0, kChunkBytes));
  StopFreely(funnel);
}

TEST_F(FunnelFromRealTimeRecordingTest, ParametersThatCannotMakeARingAreRefused) {
  struct Case {
    const char* name;
    AudioNetFormat format;
    uint32_t framesPerChunk;
  };
  const Case cases[] = {
      {"no frames per chunk", kFormat, 0},
      {"no frame rate", AudioNetFormat(0, 2, kit::TYPE_INT16), 16},
      {"a ring beyond 4 GiB", AudioNetFormat(48000, 255, kit::TYPE_INT64), 1u << 20},
  };
  for (const Case& c : cases) {
    TestFunnel funnel(&mechanism_, kNoLimit, c.format, c.framesPerChunk);
    EXPECT_EQ(funnel.Start(), kit::BadArgument) << c.name;
    EXPECT_FALSE(funnel.IsStarted()) << c.name;
  }
}

TEST(FunnelFromRealTimeRecordingDeathTest, AFormatWithoutBytesPerFrameIsAProgrammingError) {
  ManualCallbackMechanism mechanism;
  EXPECT_DEATH(TestFunnel(&mechanism, kNoLimit, AudioNetFormat(48000, 2, kit::TYPE_RAW_DATA)),
               "bytes-per-frame must be greater than zero in our recordingFormat!");
}

TEST(FunnelFromRealTimeRecordingThreadsTest,
     AProducerAndTheRealPickupAndDispatchThreadsAgreeOnEveryByte) {
  // Real clock, real sleeps, a real dispatch thread: what the ThreadSanitizer pass looks at.
  // The producer never runs more than half a ring ahead, so nothing may be lost.
  kit::CompleteSetupSystem setup;
  orvane::testing::ThreadedCallbackMechanism mechanism;
  // 48 frames at 48,000 per second: a 1 ms period keeps the test short.
  const AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
  constexpr uint32_t kFrames = 48;
  constexpr uint32_t kBytes = kFrames * 8;
  TestFunnel funnel(&mechanism, kNoLimit, format, kFrames);
  ASSERT_TRUE(funnel.Start().IsOK());
  constexpr uint32_t kNumBlocks = 600;
  uint64_t pushed = 0;
  for (uint32_t block = 0; block < kNumBlocks; ++block) {
    // Blocks of 1.5 chunks, pushed in two pieces, as a host block larger than a chunk would be.
    const std::vector<uint8_t> bytes = RecordedBytes(pushed, kBytes * 3 / 2);
    funnel.PushRecordedAudio(bytes.data(), kBytes);
    funnel.PushRecordedAudio(bytes.data() + kBytes, kBytes / 2);
    pushed += bytes.size();
    while (pushed - funnel.delivered.NumChunks() * kBytes > 100u * kBytes) {
      std::this_thread::yield();  // let the consumer catch up
    }
  }
  const size_t expectedChunks = pushed / kBytes;
  for (int spins = 0; funnel.delivered.NumChunks() < expectedChunks && spins < 20000000; ++spins) {
    std::this_thread::yield();
  }
  funnel.Stop();
  (void)funnel.SetCallbackMechanism(nullptr);  // before the mechanism's thread goes
  ASSERT_EQ(funnel.delivered.NumChunks(), expectedChunks);
  EXPECT_EQ(funnel.delivered.AllBytes(), RecordedBytes(0, static_cast<uint32_t>(expectedChunks * kBytes)));
  EXPECT_EQ(funnel.GetNumOverwrittenChunks(), 0u);
}

}  // namespace
}  // namespace audionet
