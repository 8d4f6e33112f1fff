/*
 * Exercises the callback-mechanism contract through small test subscribers. Each subscriber
 * registers with a mechanism when it is constructed and asks for callbacks carrying event bits. A
 * dispatch then calls DispatchCallbacks once with the bits gathered since that subscriber's last
 * call. ManualCallbackMechanism lets the test run dispatches on its own thread and count wake-up
 * signals, while ThreadedCallbackMechanism dispatches on a thread of its own. Every subscriber
 * class here unregisters in its destructor, and each test declares its mechanism before its
 * subscribers. The cases cover coalescing, bit merging, unregistering, moving and losing a
 * mechanism, work done inside callbacks, and concurrent requests.
 */
#include "kit/system/ICallbackMechanism.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/system/ICallbackSubscriber.h"
#include "testing/system/ManualCallbackMechanism.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace kit {
namespace {

using orvane::testing::ManualCallbackMechanism;

// Records every callback it gets, with a shared log of who was called in which order.
class RecordingSubscriber : public ICallbackSubscriber {
 public:
  // The order log is optional: with nullptr only the bits are recorded.
  RecordingSubscriber(ICallbackMechanism* mechanism, int id, std::vector<int>* order = nullptr)
      : ICallbackSubscriber(mechanism), id_(id), order_(order) {}
  // Unregisters before the members go away, so that a later dispatch by a mechanism that outlives
  // this object does not reach it; a destructor has no use for the returned status.
  ~RecordingSubscriber() override { (void)SetCallbackMechanism(nullptr); }

  // One entry per call, so bits.size() counts callbacks; the id goes to the shared log so a test
  // can see the calling order across subscribers.
  void DispatchCallbacks(uint32_t eventBits) override {
    bits.push_back(eventBits);
    if (order_ != nullptr) order_->push_back(id_);
  }

  std::vector<uint32_t> bits;

 private:
  int id_;
  std::vector<int>* order_;
};

TEST(ICallbackMechanismTest, OneSignalPerSubscriberAndCallbacksInRequestOrder) {
  ManualCallbackMechanism mechanism;
  std::vector<int> order;
  RecordingSubscriber first(&mechanism, 1, &order);
  RecordingSubscriber second(&mechanism, 2, &order);
  EXPECT_EQ(mechanism.GetNumRegisteredSubscribers(), 2u);

  // second asks first, although first registered first; its two requests are expected to merge
  // into one callback with 0x1 | 0x2 = 0x3.
  second.RequestCallback(0x1);
  first.RequestCallback(0x4);
  second.RequestCallback(0x2);  // already pending: no second wake-up
  // Two signals, one for each subscriber that went from idle to pending; the third request only
  // adds bits to second's pending entry.
  EXPECT_EQ(mechanism.GetNumSignals(), 2u);

  mechanism.DispatchNow();
  // The calling order follows the first request of each subscriber (2 then 1), not the
  // registration order (1 then 2).
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(second.bits, (std::vector<uint32_t>{0x3}));
  EXPECT_EQ(first.bits, (std::vector<uint32_t>{0x4}));

  mechanism.DispatchNow();  // nothing pending: nobody is called
  EXPECT_EQ(order.size(), 2u);
  second.RequestCallback();  // pending again after the dispatch: a new wake-up
  EXPECT_EQ(mechanism.GetNumSignals(), 3u);
}

TEST(ICallbackMechanismTest, BitsAccumulateAndClearBitsRemoveThem) {
  struct Case {
    const char* name;
    uint32_t firstSet, firstClear, secondSet, secondClear, expected;
  };
  // Traces: "union" gives 0x1 | 0x10 = 0x11; in "later clear wins", 0x3 minus 0x1 leaves 0x2; in
  // "set and clear in one request", 0x3 set and 0x3 cleared together leave nothing, so only the
  // second request's 0x4 remains.
  const Case cases[] = {
      {"all bits", CALLBACK_BITS_ALL, 0, 0, 0, CALLBACK_BITS_ALL},
      {"union", 0x1, 0, 0x10, 0, 0x11},
      {"later clear wins", 0x3, 0, 0, 0x1, 0x2},
      {"set and clear in one request", 0x3, 0x3, 0x4, 0, 0x4},
  };
  for (const Case& c : cases) {
    // A fresh mechanism and subscriber per case keep one case's pending bits out of the next.
    ManualCallbackMechanism mechanism;
    RecordingSubscriber subscriber(&mechanism, 1);
    subscriber.RequestCallback(c.firstSet, c.firstClear);
    subscriber.RequestCallback(c.secondSet, c.secondClear);
    mechanism.DispatchNow();
    EXPECT_EQ(subscriber.bits, (std::vector<uint32_t>{c.expected})) << c.name;
  }
}

TEST(ICallbackMechanismTest, UnregisteredSubscribersAreNeitherSignalledNorCalled) {
  ManualCallbackMechanism mechanism;
  RecordingSubscriber subscriber(&mechanism, 1);
  subscriber.RequestCallback();
  ASSERT_TRUE(subscriber.SetCallbackMechanism(nullptr).IsOK());
  EXPECT_EQ(subscriber.GetCallbackMechanism(), nullptr);
  mechanism.DispatchNow();
  EXPECT_TRUE(subscriber.bits.empty()) << "a request pending at unregistration is dropped";

  subscriber.RequestCallback();  // no mechanism: nothing happens
  mechanism.RequestCallbackInDispatchThread(&subscriber);  // not registered: ignored
  // Only the first request, made while the subscriber was registered, produced a signal.
  EXPECT_EQ(mechanism.GetNumSignals(), 1u);
  mechanism.DispatchNow();
  EXPECT_TRUE(subscriber.bits.empty());
}

TEST(ICallbackMechanismTest, MovingToAnotherMechanismTakesTheRequestsThere) {
  ManualCallbackMechanism oldMechanism;
  ManualCallbackMechanism newMechanism;
  RecordingSubscriber subscriber(&oldMechanism, 1);
  ASSERT_TRUE(subscriber.SetCallbackMechanism(&newMechanism).IsOK());
  // Moving unregisters from the old mechanism before the request is made, so only the new one has
  // anything to dispatch.
  EXPECT_EQ(oldMechanism.GetNumRegisteredSubscribers(), 0u);
  subscriber.RequestCallback(0x8);
  oldMechanism.DispatchNow();
  EXPECT_TRUE(subscriber.bits.empty());
  newMechanism.DispatchNow();
  EXPECT_EQ(subscriber.bits, (std::vector<uint32_t>{0x8}));
}

TEST(ICallbackMechanismTest, DestroyingTheMechanismLeavesSubscribersWithoutOne) {
  auto mechanism = std::make_unique<ManualCallbackMechanism>();
  RecordingSubscriber subscriber(mechanism.get(), 1);
  // Destroying the mechanism while the subscriber is still registered leaves the subscriber
  // pointing at no mechanism, as the next line checks.
  mechanism.reset();
  EXPECT_EQ(subscriber.GetCallbackMechanism(), nullptr);
  subscriber.RequestCallback();  // must not reach the destroyed mechanism
}

// A callback may unregister subscribers (itself included) and ask for another callback.
class SelfManagingSubscriber : public ICallbackSubscriber {
 public:
  explicit SelfManagingSubscriber(ICallbackMechanism* mechanism) : ICallbackSubscriber(mechanism) {}
  ~SelfManagingSubscriber() override { (void)SetCallbackMechanism(nullptr); }
  // Trace: the first call asks again and unregisters the victim; the second call, made by the next
  // dispatch, unregisters this subscriber itself.
  void DispatchCallbacks(uint32_t /*eventBits*/) override {
    ++numCalls;
    if (numCalls == 1) {
      RequestCallback();
      if (victim != nullptr) (void)victim->SetCallbackMechanism(nullptr);
    } else {
      (void)SetCallbackMechanism(nullptr);
    }
  }
  int numCalls = 0;
  ICallbackSubscriber* victim = nullptr;
};

TEST(ICallbackMechanismTest, CallbacksMayRequestAgainAndUnregisterOnTheDispatchThread) {
  ManualCallbackMechanism mechanism;
  SelfManagingSubscriber subscriber(&mechanism);
  RecordingSubscriber victim(&mechanism, 2);
  subscriber.victim = &victim;
  subscriber.RequestCallback();
  victim.RequestCallback();
  mechanism.DispatchNow();
  // The request made inside the callback is not served by the same dispatch, so numCalls is still
  // 1; the three signals are the two initial requests plus that one.
  EXPECT_EQ(subscriber.numCalls, 1);
  EXPECT_TRUE(victim.bits.empty()) << "unregistered by an earlier callback of the same dispatch";
  EXPECT_EQ(mechanism.GetNumSignals(), 3u) << "the request made inside the callback wakes again";
  mechanism.DispatchNow();
  EXPECT_EQ(subscriber.numCalls, 2);
  EXPECT_EQ(subscriber.GetCallbackMechanism(), nullptr);
}

// Blocks inside its callback until the test lets it go.
class BlockingSubscriber : public ICallbackSubscriber {
 public:
  explicit BlockingSubscriber(ICallbackMechanism* mechanism) : ICallbackSubscriber(mechanism) {}
  ~BlockingSubscriber() override { (void)SetCallbackMechanism(nullptr); }
  // Announces entry under the mutex, then waits for release; unregistrationDone is read only after
  // release, so it records whether the unregistering thread returned while this callback was still
  // running.
  void DispatchCallbacks(uint32_t /*eventBits*/) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    sawUnregistrationDone = unregistrationDone.load();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool sawUnregistrationDone = false;
  // Atomic because the unregistering thread writes it without the mutex while the dispatch thread
  // reads it.
  std::atomic<bool> unregistrationDone{false};
};

TEST(ICallbackMechanismTest, UnregistrationWaitsForARunningCallback) {
  ManualCallbackMechanism mechanism;
  BlockingSubscriber subscriber(&mechanism);
  subscriber.RequestCallback();
  std::thread dispatcher([&] { mechanism.DispatchNow(); });
  {
    std::unique_lock<std::mutex> lock(subscriber.mutex);
    // Unregistration starts only once the callback is running, so it has to meet a callback in
    // progress.
    subscriber.changed.wait(lock, [&] { return subscriber.entered; });
  }
  // This thread is expected to stay inside SetCallbackMechanism until DispatchCallbacks has
  // returned.
  std::thread unregisterer([&] {
    (void)subscriber.SetCallbackMechanism(nullptr);
    subscriber.unregistrationDone = true;
  });
  {
    std::lock_guard<std::mutex> lock(subscriber.mutex);
    subscriber.released = true;
  }
  subscriber.changed.notify_all();
  dispatcher.join();
  unregisterer.join();
  EXPECT_FALSE(subscriber.sawUnregistrationDone)
      << "the unregistration returned while the callback was still running";
  EXPECT_TRUE(subscriber.unregistrationDone);
}

// Counts callbacks from the dispatch thread; many threads ask at once.
class CountingSubscriber : public ICallbackSubscriber {
 public:
  explicit CountingSubscriber(ICallbackMechanism* mechanism) : ICallbackSubscriber(mechanism) {}
  ~CountingSubscriber() override { (void)SetCallbackMechanism(nullptr); }
  // seenBits is written on the mechanism's dispatch thread and read by the test thread, hence the
  // mutex.
  void DispatchCallbacks(uint32_t eventBits) override {
    std::lock_guard<std::mutex> lock(mutex);
    seenBits |= eventBits;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t seenBits = 0;
};

TEST(ICallbackMechanismTest, RequestsFromManyThreadsReachTheDispatchThread) {
  orvane::testing::ThreadedCallbackMechanism mechanism;
  CountingSubscriber subscriber(&mechanism);
  std::vector<std::thread> requesters;
  // Eight threads each own one bit, from 1u << 0 up to 1u << 7, and request it 100 times; seenBits
  // reaches 0xFF only once every thread's bit has come through a callback.
  for (uint32_t bit = 0; bit < 8; ++bit) {
    requesters.emplace_back([&subscriber, bit] {
      for (int i = 0; i < 100; ++i) subscriber.RequestCallback(1u << bit);
    });
  }
  for (std::thread& requester : requesters) requester.join();
  // The wait predicate checks seenBits under the lock first, so callbacks that ran before this
  // line are not missed.
  std::unique_lock<std::mutex> lock(subscriber.mutex);
  // Bounded only so that a broken mechanism fails instead of hanging.
  EXPECT_TRUE(subscriber.changed.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return subscriber.seenBits == 0xFFu; }));
}

}  // namespace
}  // namespace kit
