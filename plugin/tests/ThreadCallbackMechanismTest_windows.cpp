// The upload thread's priority as Windows reports it (GetThreadPriority), read on that thread
// while it dispatches. The plug-in's logger (spdlog) is not built for Windows here, so this
// program defines the logging function the mechanism calls and keeps the lines it gets.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/ICallbackSubscriber.h"
#include "plugin/Logging.h"
#include "plugin/ThreadCallbackMechanism.h"

namespace {

std::mutex loggedMutex;
std::vector<std::string> loggedLines;

std::vector<std::string> takeLoggedLines() {
  std::lock_guard<std::mutex> lock(loggedMutex);
  return std::exchange(loggedLines, {});
}

}  // namespace

void writeLogLine(PluginLogLevel, fmt::string_view format, fmt::format_args args) {
  std::string line = fmt::vformat(format, args);
  std::lock_guard<std::mutex> lock(loggedMutex);
  loggedLines.push_back(std::move(line));
}

namespace {

// Notes the priority and id of the thread each callback runs on.
class PriorityNotingSubscriber : public kit::ICallbackSubscriber {
 public:
  explicit PriorityNotingSubscriber(kit::ICallbackMechanism* mechanism)
      : ICallbackSubscriber(mechanism) {}
  ~PriorityNotingSubscriber() override { (void)SetCallbackMechanism(nullptr); }

  void DispatchCallbacks(uint32_t) override {
    const int priority = GetThreadPriority(GetCurrentThread());
    const DWORD thread = GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      priorities_.push_back(priority);
      threads_.push_back(thread);
    }
    called_.notify_all();
  }

  bool waitForCall() {
    std::unique_lock<std::mutex> lock(mutex_);
    return called_.wait_for(lock, std::chrono::seconds(20), [&] { return !threads_.empty(); });
  }
  std::vector<int> priorities() {
    std::lock_guard<std::mutex> lock(mutex_);
    return priorities_;
  }
  std::vector<DWORD> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  std::vector<int> priorities_;
  std::vector<DWORD> threads_;
};

// JUCE's highest priority is THREAD_PRIORITY_TIME_CRITICAL (15) on Windows.
TEST(ThreadCallbackMechanismTest, RunsAtTheHighestPriority) {
  kit::CompleteSetupSystem setup;
  ThreadCallbackMechanism mechanism;
  PriorityNotingSubscriber subscriber(&mechanism);
  ASSERT_TRUE(mechanism.start());
  EXPECT_EQ(mechanism.getThreadName(), "AudioUpload");
  subscriber.RequestCallback();
  ASSERT_TRUE(subscriber.waitForCall()) << "the upload thread dispatched nothing";

  EXPECT_EQ(subscriber.priorities(), std::vector<int>{15});
  ASSERT_EQ(subscriber.threads().size(), 1u);
  EXPECT_NE(subscriber.threads()[0], GetCurrentThreadId());
  // The thread that started the mechanism keeps its own.
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), 0);

  mechanism.stop();
  EXPECT_FALSE(mechanism.isRunning());
  EXPECT_EQ(takeLoggedLines(), std::vector<std::string>{}) << "the thread ended by itself";
}

}  // namespace
