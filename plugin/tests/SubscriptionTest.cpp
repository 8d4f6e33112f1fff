/*
 * Tests Subscription, which holds an action that runs once when it is unsubscribed, replaced or
 * destroyed, together with SubscriberList, through a small CounterPublisher. The list keeps each
 * subscriber's pointer and puts an action into the subscriber's own subscription member.
 * Destroying, resubscribing or moving that subscriber to another publisher runs the action, which
 * takes it off the list. Subscribing replays the current value at once, and notify calls the
 * listed subscribers in subscription order. The tests cover subscribers leaving during a walk, a
 * publisher destroyed first, and churn from another thread.
 */
#include "plugin/Subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/SubscriberList.h"

namespace {

// A publisher of the family: notifies an int, replays its current value on subscription.
class CounterPublisher {
 public:
  // The subscription member is what SubscriberList fills in; destroying it along with the
  // subscriber is what removes the entry.
  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    virtual void valueChanged(int value) = 0;
    Subscription subscription;
  };

  void subscribe(Subscriber* s) {
    // The lambda is the replay: it runs for this one subscriber when it joins, so a late
    // subscriber still learns the current value.
    subscribers.subscribe(s, [this](Subscriber& each) { each.valueChanged(value.load()); });
  }
  void set(int newValue) {
    value = newValue;
    subscribers.notify([this](Subscriber& each) { each.valueChanged(value.load()); });
  }
  size_t numSubscribers() const { return subscribers.size(); }

 private:
  // Replays read it on whichever thread subscribes.
  std::atomic<int> value{0};
  SubscriberList<Subscriber> subscribers;
};

class RecordingSubscriber : public CounterPublisher::Subscriber {
 public:
  void valueChanged(int value) override { seen.push_back(value); }
  std::vector<int> seen;
};

TEST(SubscriptionTest, DestroyingRunsTheActionOnce) {
  int runs = 0;
  {
    // The action runs on scope exit even though nothing called unsubscribe.
    Subscription subscription([&runs] { ++runs; });
    EXPECT_TRUE(subscription.isActive());
  }
  EXPECT_EQ(runs, 1);
}

TEST(SubscriptionTest, UnsubscribeRunsAndClears) {
  int runs = 0;
  Subscription subscription([&runs] { ++runs; });
  subscription.unsubscribe();
  // The second call finds no action left and does nothing.
  subscription.unsubscribe();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(subscription.isActive());
}

TEST(SubscriptionTest, MovingInRunsTheHeldActionFirst) {
  int oldRuns = 0;
  int newRuns = 0;
  Subscription held([&oldRuns] { ++oldRuns; });
  Subscription incoming([&newRuns] { ++newRuns; });
  // Move-assignment first runs the held action, then takes over the incoming one and leaves the
  // source empty.
  held = std::move(incoming);
  EXPECT_EQ(oldRuns, 1);
  EXPECT_EQ(newRuns, 0);
  EXPECT_FALSE(incoming.isActive());  // NOLINT(bugprone-use-after-move): moved-from is empty
  held.unsubscribe();
  EXPECT_EQ(newRuns, 1);
}

TEST(SubscriptionTest, AssigningAnActionRunsTheHeldOneFirst) {
  int oldRuns = 0;
  Subscription held([&oldRuns] { ++oldRuns; });
  // Assigning a bare Action behaves like assigning a Subscription: the old action runs before the
  // new one is stored.
  held = Subscription::Action([] {});
  EXPECT_EQ(oldRuns, 1);
}

TEST(SubscriptionTest, SubscribeReplaysAndNotifiesInOrder) {
  CounterPublisher publisher;
  publisher.set(7);
  RecordingSubscriber first;
  RecordingSubscriber second;
  publisher.subscribe(&first);
  publisher.subscribe(&second);
  // Both subscribers start with the replayed 7 and then hear 8 in subscription order.
  EXPECT_EQ(first.seen, std::vector<int>({7}));
  publisher.set(8);
  EXPECT_EQ(first.seen, std::vector<int>({7, 8}));
  EXPECT_EQ(second.seen, std::vector<int>({7, 8}));
}

TEST(SubscriptionTest, SubscriberDestroyedFirstLeavesTheList) {
  CounterPublisher publisher;
  RecordingSubscriber staying;
  publisher.subscribe(&staying);
  {
    RecordingSubscriber leaving;
    publisher.subscribe(&leaving);
    EXPECT_EQ(publisher.numSubscribers(), 2u);
  }
  EXPECT_EQ(publisher.numSubscribers(), 1u);
  publisher.set(3);  // would reach a destroyed subscriber if it were still listed
  // 0 is the replay at subscription; 3 is the notification.
  EXPECT_EQ(staying.seen, std::vector<int>({0, 3}));
}

TEST(SubscriptionTest, PublisherDestroyedFirstLeavesNothingDangling) {
  RecordingSubscriber subscriber;
  {
    CounterPublisher publisher;
    publisher.subscribe(&subscriber);
  }
  // The action outlives the publisher because it works on list state the publisher shared with it.
  EXPECT_TRUE(subscriber.subscription.isActive());
  subscriber.subscription.unsubscribe();  // runs on the list it still shares
  EXPECT_FALSE(subscriber.subscription.isActive());
}

TEST(SubscriptionTest, SubscribingTwiceKeepsOneEntryAndReplaysTwice) {
  CounterPublisher publisher;
  RecordingSubscriber subscriber;
  publisher.subscribe(&subscriber);
  // Resubscribing leaves one entry but replays each time, hence {0, 0}.
  publisher.subscribe(&subscriber);
  EXPECT_EQ(publisher.numSubscribers(), 1u);
  EXPECT_EQ(subscriber.seen, std::vector<int>({0, 0}));
  publisher.set(1);
  EXPECT_EQ(subscriber.seen, std::vector<int>({0, 0, 1}));
}

TEST(SubscriptionTest, SubscribingElsewhereLeavesTheOldPublisher) {
  CounterPublisher oldPublisher;
  CounterPublisher newPublisher;
  RecordingSubscriber subscriber;
  oldPublisher.subscribe(&subscriber);
  // Storing the new publisher's action in the subscriber's subscription runs the old one, which
  // removes it from the old list.
  newPublisher.subscribe(&subscriber);
  EXPECT_EQ(oldPublisher.numSubscribers(), 0u);
  EXPECT_EQ(newPublisher.numSubscribers(), 1u);
}

TEST(SubscriptionTest, EntryWhoseActionWasClearedStillGetsARemovingAction) {
  CounterPublisher publisher;
  auto subscriber = std::make_unique<RecordingSubscriber>();
  publisher.subscribe(subscriber.get());
  // The action is moved away without running: the pointer stays on the list.
  Subscription stolen = std::move(subscriber->subscription);
  // The list still holds the pointer with no action attached, so resubscribing has to give it a
  // fresh removing action instead of treating it as present.
  publisher.subscribe(subscriber.get());
  EXPECT_EQ(publisher.numSubscribers(), 1u);
  EXPECT_TRUE(subscriber->subscription.isActive());
  subscriber.reset();
  EXPECT_EQ(publisher.numSubscribers(), 0u);
  publisher.set(5);  // must not reach the destroyed subscriber
}

TEST(SubscriptionTest, SubscriberLeavingDuringANotificationIsNotCalledAfterwards) {
  CounterPublisher publisher;
  auto victim = std::make_unique<RecordingSubscriber>();

  class Destroyer : public CounterPublisher::Subscriber {
   public:
    explicit Destroyer(std::unique_ptr<RecordingSubscriber>& target) : target_(target) {}
    void valueChanged(int value) override {
      if (value == 9) target_.reset();
    }

   private:
    std::unique_ptr<RecordingSubscriber>& target_;
  };

  Destroyer destroyer(victim);
  publisher.subscribe(&destroyer);
  publisher.subscribe(victim.get());
  publisher.set(9);  // the destroyer frees the victim before the walk reaches it
  EXPECT_EQ(victim, nullptr);
  // Only the destroyer remains: the freed victim left the list during the walk and was skipped.
  EXPECT_EQ(publisher.numSubscribers(), 1u);
}

TEST(SubscriptionTest, SubscribersComeAndGoOnAnotherThreadWhileNotifying) {
  CounterPublisher publisher;
  RecordingSubscriber steady;
  publisher.subscribe(&steady);
  std::thread churn([&publisher] {
    // Leaves the list before its own members go, as a subscriber that can be notified from
    // another thread must.
    class PassingSubscriber : public RecordingSubscriber {
     public:
      // Unsubscribing here, before RecordingSubscriber's seen vector is destroyed, stops a
      // main-thread notification from writing into it. The base's own subscription member is
      // destroyed last, which would be too late for that.
      ~PassingSubscriber() override { subscription.unsubscribe(); }
    };
    for (int i = 0; i < 500; ++i) {
      PassingSubscriber passing;
      publisher.subscribe(&passing);
    }
  });
  for (int i = 1; i <= 500; ++i) publisher.set(i);
  churn.join();
  EXPECT_EQ(publisher.numSubscribers(), 1u);
  // steady is notified only from this thread, so reading it after the join needs no lock.
  EXPECT_EQ(steady.seen.back(), 500);
}

}  // namespace
