/*
 * Tests two callback mechanisms. The JUCE mechanism must run callbacks on the message thread, and
 * the thread mechanism must run them on its own upload thread. CountingSubscriber records the
 * thread id and nesting depth of each dispatch under a mutex, and it wakes waiters through a
 * condition variable so tests can block until a given call count. DrivenThreadMechanism replaces
 * the upload thread's wait with one that records each requested timeout. After kIdleWakes waits it
 * parks, and the test must call release before stop so the parked wait can return.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/system/ICallbackSubscriber.h"
#include "plugin/JUCECallbackMechanism.h"
#include "plugin/ThreadCallbackMechanism.h"
#include "plugin/tests/PluginLogCapture.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::PumpMessages;
using orvane::testing::PumpMessagesUntil;

// Counts its callbacks and notes the thread and depth they ran at; `during` runs inside each.
class CountingSubscriber : public kit::ICallbackSubscriber {
 public:
  explicit CountingSubscriber(kit::ICallbackMechanism* mechanism) : ICallbackSubscriber(mechanism) {}
  // Detaches from its mechanism before the members below are destroyed; the result of the call is
  // ignored.
  ~CountingSubscriber() override { (void)SetCallbackMechanism(nullptr); }

  // Depth is raised before `during` runs and lowered after it, so a dispatch started inside
  // another would record 2 instead of 1.
  void DispatchCallbacks(uint32_t) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
      depths.push_back(++depth);
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    calls.notify_all();
    if (during) during();
    --depth;
  }

  size_t numCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }
  bool waitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives up after 20 seconds and returns false, so a missing dispatch fails the test instead of
    // hanging it.
    return calls.wait_for(lock, std::chrono::seconds(20), [&] { return threads.size() >= n; });
  }

  std::function<void()> during;
  mutable std::mutex mutex;
  std::condition_variable calls;
  std::vector<std::thread::id> threads;
  std::vector<int> depths;
  std::atomic<int> depth{0};
};

TEST(JUCECallbackMechanismTest, ASignalFromAnyThreadDispatchesOnTheMessageThread) {
  kit::JUCECallbackMechanism mechanism;
  CountingSubscriber subscriber(&mechanism);
  // The request is made and joined on another thread, so the next check proves nothing ran before
  // the message loop was pumped.
  std::thread other([&] { subscriber.RequestCallback(); });
  other.join();
  EXPECT_EQ(subscriber.numCalls(), 0u) << "not before the message loop runs";
  ASSERT_TRUE(PumpMessagesUntil([&] { return subscriber.numCalls() == 1; }));
  EXPECT_EQ(subscriber.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
}

TEST(JUCECallbackMechanismTest, ADispatchThatPumpsMessagesDefersTheNestedOneUntilItReturns) {
  kit::JUCECallbackMechanism mechanism;
  CountingSubscriber subscriber(&mechanism);
  int nestedPumps = 0;
  // Only the first dispatch does the nested request, because nestedPumps is 0 only then.
  subscriber.during = [&] {
    if (nestedPumps++ > 0) return;
    // A callback that asks again and then runs a modal loop of its own.
    subscriber.RequestCallback();
    PumpMessages(20);
    EXPECT_EQ(subscriber.numCalls(), 1u) << "the second dispatch must wait";
  };
  subscriber.RequestCallback();
  ASSERT_TRUE(PumpMessagesUntil([&] { return subscriber.numCalls() == 2; }));
  // A nested dispatch would have recorded {1, 2}.
  EXPECT_EQ(subscriber.depths, (std::vector<int>{1, 1})) << "never one inside the other";
}

TEST(JUCECallbackMechanismTest, DestroyingTheMechanismCancelsAPendingUpdate) {
  // Held in a unique_ptr so it can be destroyed while the request below is still pending.
  auto mechanism = std::make_unique<kit::JUCECallbackMechanism>();
  {
    CountingSubscriber subscriber(mechanism.get());
    subscriber.RequestCallback();
  }
  mechanism.reset();
  PumpMessages(20);  // nothing may reach the destroyed mechanism
  SUCCEED();
}

// The upload thread with its waits driven by the test: each wait is recorded and returns at
// once (as an idle wake-up would) until the test stops the thread.
class DrivenThreadMechanism : public ThreadCallbackMechanism {
 public:
  ~DrivenThreadMechanism() override { stop(); }

  bool waitForWaits(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return timeouts.size() >= n; });
  }
  std::vector<int> getTimeouts() {
    std::lock_guard<std::mutex> lock(mutex);
    return timeouts;
  }

 protected:
  // The first two waits return at once. From the third on (size 3 reaches kIdleWakes), the wait
  // blocks until release sets `released`.
  void waitForSignal(int timeoutMilliseconds) override {
    std::unique_lock<std::mutex> lock(mutex);
    timeouts.push_back(timeoutMilliseconds);
    changed.notify_all();
    // Parks after a few idle wake-ups until the thread is told to stop.
    if (timeouts.size() >= kIdleWakes) changed.wait(lock, [&] { return released; });
  }

 public:
  static constexpr size_t kIdleWakes = 3;
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> timeouts;
  bool released = false;
};

TEST(ThreadCallbackMechanismTest, IdleWakeUpsComeEverySecondAndDispatchNothing) {
  DrivenThreadMechanism mechanism;
  CountingSubscriber subscriber(&mechanism);
  ASSERT_TRUE(mechanism.start());
  EXPECT_EQ(mechanism.getThreadName(), "AudioUpload");
  ASSERT_TRUE(mechanism.waitForWaits(DrivenThreadMechanism::kIdleWakes));
  // For example, three idle waits give {1000, 1000, 1000}.
  EXPECT_EQ(mechanism.getTimeouts(), std::vector<int>(DrivenThreadMechanism::kIdleWakes, 1000));
  EXPECT_EQ(subscriber.numCalls(), 0u);
  mechanism.release();
  mechanism.stop();
  EXPECT_FALSE(mechanism.isRunning());
}

TEST(ThreadCallbackMechanismTest, ASignalDispatchesOnTheUploadThread) {
  // Captures plugin log output, so the test can check that stop ended the thread without a forced
  // kill.
  PluginLogCapture log;
  ThreadCallbackMechanism mechanism;
  CountingSubscriber subscriber(&mechanism);
  ASSERT_TRUE(mechanism.start());
  subscriber.RequestCallback();
  ASSERT_TRUE(subscriber.waitForCalls(1));
  EXPECT_NE(subscriber.threads[0], std::this_thread::get_id());
  subscriber.RequestCallback();
  ASSERT_TRUE(subscriber.waitForCalls(2));
  // Both dispatches ran on the same upload thread.
  EXPECT_EQ(subscriber.threads[1], subscriber.threads[0]);
  mechanism.stop();
  EXPECT_FALSE(mechanism.isRunning());
  EXPECT_TRUE(log.matching("Killing thread by force").empty());
}

}  // namespace
