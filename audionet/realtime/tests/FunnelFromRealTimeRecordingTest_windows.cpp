// The pickup thread's priority as Windows reports it (GetThreadPriority), read on the pickup
// thread itself: it signals the consumer's mechanism when it has cut a chunk.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "audionet/realtime/FunnelFromRealTimeRecording.h"
#include "audionet/realtime/tests/FunnelTestSupport.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/FakeClock.h"
#include "testing/system/ManualCallbackMechanism.h"

namespace audionet {
namespace {

// Notes the priority of the thread that asks for a dispatch, and the asking thread's id.
class PriorityNotingMechanism : public orvane::testing::ManualCallbackMechanism {
 public:
  std::atomic<int> signallerPriority{THREAD_PRIORITY_ERROR_RETURN};
  std::atomic<DWORD> signallerThread{0};

 protected:
  void SignalDispatchThread() override {
    signallerPriority.store(GetThreadPriority(GetCurrentThread()));
    signallerThread.store(GetCurrentThreadId());
    ManualCallbackMechanism::SignalDispatchThread();
  }
};

TEST(FunnelThreadPriorityTest, ThePickupThreadRunsOneStepAboveNormal) {
  kit::CompleteSetupSystem setup;
  orvane::testing::ScopedFakeClock clock;
  orvane::testing::ScopedFakeSleep sleep(&clock);
  sleep.Hold();
  PriorityNotingMechanism mechanism;
  CollectingFunnel funnel(&mechanism);
  ASSERT_TRUE(funnel.Start().IsOK());
  ASSERT_TRUE(sleep.WaitForSleeps(1));

  const std::vector<uint8_t> chunk = RecordedBytes(0, 64);
  funnel.PushRecordedAudio(chunk.data(), static_cast<uint32_t>(chunk.size()));
  sleep.AllowSleeps(1);
  ASSERT_TRUE(sleep.WaitForSleeps(2));
  ASSERT_EQ(mechanism.GetNumSignals(), 1u) << "the pickup thread cut no chunk";

  EXPECT_NE(mechanism.signallerThread.load(), GetCurrentThreadId());
  EXPECT_EQ(mechanism.signallerPriority.load(), THREAD_PRIORITY_ABOVE_NORMAL);
  // The thread that started the funnel keeps its own.
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);

  sleep.RunFreely();
  funnel.Stop();
  mechanism.DispatchNow();
  EXPECT_EQ(funnel.delivered.NumChunks(), 1u);
}

}  // namespace
}  // namespace audionet
