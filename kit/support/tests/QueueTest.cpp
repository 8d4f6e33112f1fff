/*
 * Tests kit::Queue, a double-ended queue kept in a ring of storage, so its items can wrap from the
 * end of the storage back to its start. Most checks compare the queue, read through iteration,
 * with a std::deque or an expected vector. They cover adds and removes at both ends, insert,
 * remove and replace by index, sorting of ranges, Normalize, copies, moves and swaps. Contents and
 * MakeQueue convert between vectors and queues. MakeWrappedQueue builds the wrapped layout that
 * several tests start from.
 */
#include "kit/support/Queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/support/String.h"

namespace {

using kit::Queue;

template <class T>
std::vector<T> Contents(const Queue<T>& queue) {
  std::vector<T> items;
  // Iteration goes from head to tail.
  for (const T& item : queue) items.push_back(item);
  return items;
}

template <class T>
Queue<T> MakeQueue(const std::vector<T>& items) {
  Queue<T> queue;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  for (const T& item : items) EXPECT_TRUE(queue.AddTail(item).IsOK());
  return queue;
}

// Random operations at both ends and in the middle, compared step by step with std::deque.
// Small capacities make the ring wrap constantly.
TEST(QueueTest, MatchesADequeUnderRandomOperations) {
  // A fixed seed makes every failing run repeat the same steps.
  std::mt19937 random(77);
  Queue<int> queue;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const auto size = static_cast<uint32_t>(model.size());
    // Runs from 0 to size inclusive. Insert may use size as the end position; remove and replace
    // must refuse it.
    const uint32_t index = size > 0 ? static_cast<uint32_t>(random() % (size + 1)) : 0;
    int removed = -1;
    switch (random() % 8) {
      case 0:
        ASSERT_TRUE(queue.AddTail(next).IsOK());
        model.push_back(next++);
        break;
      case 1:
        ASSERT_TRUE(queue.AddHead(next).IsOK());
        model.push_front(next++);
        break;
      case 2:
        ASSERT_TRUE(queue.InsertItemAt(index, next).IsOK());
        model.insert(model.begin() + index, next++);
        break;
      case 3:
        if (model.empty()) {
          // Removing from an empty queue reports DataNotFound and leaves removed untouched.
          ASSERT_EQ(queue.RemoveHead(&removed), kit::DataNotFound);
          break;
        }
        ASSERT_TRUE(queue.RemoveHead(&removed).IsOK());
        ASSERT_EQ(removed, model.front());
        model.pop_front();
        break;
      case 4:
        if (model.empty()) {
          ASSERT_EQ(queue.RemoveTail(&removed), kit::DataNotFound);
          break;
        }
        ASSERT_TRUE(queue.RemoveTail(&removed).IsOK());
        ASSERT_EQ(removed, model.back());
        model.pop_back();
        break;
      case 5:
        if (index >= size) {
          // This call passes no out-parameter; the refusal must come before anything is written.
          ASSERT_EQ(queue.RemoveItemAt(index), kit::BadArgument);
          break;
        }
        ASSERT_TRUE(queue.RemoveItemAt(index, &removed).IsOK());
        ASSERT_EQ(removed, model[index]);
        model.erase(model.begin() + index);
        break;
      case 6:
        if (index >= size) {
          ASSERT_EQ(queue.ReplaceItemAt(index, -1), kit::BadArgument);
          break;
        }
        ASSERT_TRUE(queue.ReplaceItemAt(index, next).IsOK());
        model[index] = next++;
        break;
      default:
        // Keep the queue small so that it wraps rather than grows.
        while (model.size() > 6) {
          ASSERT_TRUE(queue.RemoveHead().IsOK());
          model.pop_front();
        }
        break;
    }
    // Size, order, head and tail are all compared after every step.
    ASSERT_EQ(queue.GetNumItems(), model.size()) << "step " << step;
    ASSERT_EQ(Contents(queue), std::vector<int>(model.begin(), model.end())) << "step " << step;
    if (!model.empty()) {
      ASSERT_EQ(queue.Head(), model.front());
      ASSERT_EQ(queue.Tail(), model.back());
    }
  }
}

TEST(QueueTest, BadIndexesAreRefusedAndLeaveTheQueueUnchanged) {
  Queue<int> queue = MakeQueue<int>({1, 2, 3});
  // Position 4 is past the end of a three-item queue; position 3, the end, is allowed below.
  EXPECT_EQ(queue.InsertItemAt(4, 9), kit::BadArgument);
  EXPECT_EQ(queue.RemoveItemAt(3), kit::BadArgument);
  EXPECT_EQ(queue.ReplaceItemAt(3, 9), kit::BadArgument);
  // An index out of range gives a null pointer rather than an assertion.
  EXPECT_EQ(queue.GetItemAt(3), nullptr);
  ASSERT_NE(queue.GetItemAt(2), nullptr);
  EXPECT_EQ(*queue.GetItemAt(2), 3);
  EXPECT_EQ(Contents(queue), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(queue.InsertItemAt(3, 4).IsOK());  // at the end is allowed
  EXPECT_EQ(Contents(queue), (std::vector<int>{1, 2, 3, 4}));
}

// Builds a queue whose items wrap around the end of its storage.
Queue<int> MakeWrappedQueue() {
  Queue<int> queue;
  // Capacity 8. Adding and removing six items moves the head six places along, so the seven items
  // after it run past the end of the storage.
  EXPECT_TRUE(queue.EnsureSize(8).IsOK());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(queue.AddTail(100).IsOK());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(queue.RemoveHead().IsOK());
  for (int value : {5, 3, 8, 1, 9, 2, 7}) EXPECT_TRUE(queue.AddTail(value).IsOK());
  EXPECT_EQ(queue.GetCapacity(), 8u);  // no growth: the items wrap
  return queue;
}

TEST(QueueTest, NormalizeMakesWrappedItemsOnePlainArray) {
  Queue<int> queue = MakeWrappedQueue();
  const std::vector<int> before = Contents(queue);
  queue.Normalize();
  ASSERT_NE(queue.HeadPointer(), nullptr);
  const int* items = queue.HeadPointer();
  // After Normalize, HeadPointer gives all items in order as one contiguous array.
  EXPECT_EQ(std::vector<int>(items, items + queue.GetNumItems()), before);
  EXPECT_EQ(Contents(queue), before);
  // An empty queue has no storage to point at.
  EXPECT_EQ(Queue<int>().HeadPointer(), nullptr);
}

TEST(QueueTest, SortSortsOnlyTheGivenRange) {
  struct Case {
    const char* name;
    uint32_t from;
    uint32_t to;
    std::vector<int> expected;
  };
  // Wrapped contents: 5, 3, 8, 1, 9, 2, 7.
  const std::vector<Case> cases = {
      {"whole", 0, 7, {1, 2, 3, 5, 7, 8, 9}},
      {"middle", 1, 5, {5, 1, 3, 8, 9, 2, 7}},
      {"end clamped", 4, 100, {5, 3, 8, 1, 2, 7, 9}},
      {"empty range", 3, 3, {5, 3, 8, 1, 9, 2, 7}},
      {"from past the end", 9, 12, {5, 3, 8, 1, 9, 2, 7}},
  };
  for (const Case& c : cases) {
    Queue<int> queue = MakeWrappedQueue();
    // Sorts the half-open range [from, to), with to clamped to the size. For "middle", 3, 8, 1, 9
    // become 1, 3, 8, 9. For "end clamped", 9, 2, 7 become 2, 7, 9. A range that is empty, or
    // starts past the end, changes nothing.
    queue.Sort(c.from, c.to);
    EXPECT_EQ(Contents(queue), c.expected) << c.name;
  }
  Queue<int> queue = MakeWrappedQueue();
  // The comparator overload sorts the whole queue, here from largest to smallest.
  queue.Sort(std::greater<int>());
  EXPECT_EQ(Contents(queue), (std::vector<int>{9, 8, 7, 5, 3, 2, 1}));
}

TEST(QueueTest, InsertingOneOfItsOwnItemsCopiesTheRightValue) {
  for (uint32_t index = 0; index <= 4; ++index) {
    Queue<std::string> queue = MakeQueue<std::string>({"a", "b", "c", "d"});
    for (uint32_t source = 0; source < 4; ++source) {
      Queue<std::string> copy(queue);
      // Copied before the insert, since the argument refers into the queue and the insert moves
      // items.
      const std::string expected = copy[source];
      ASSERT_TRUE(copy.InsertItemAt(index, copy[source]).IsOK());
      EXPECT_EQ(copy[index], expected) << "insert item " << source << " at " << index;
      EXPECT_EQ(copy.GetNumItems(), 5u);
    }
  }
  // Also when the insertion makes the storage grow.
  Queue<std::string> full;
  // Adds items until the queue is full. The i == 0 term forces a first add even when an empty
  // queue's capacity is 0.
  for (uint32_t i = 0; full.GetNumItems() < full.GetCapacity() || i == 0; ++i) {
    ASSERT_TRUE(full.AddTail(std::to_string(i)).IsOK());
  }
  // Adding to a full queue makes the storage grow, yet the reference into the old storage must
  // still give "0".
  ASSERT_TRUE(full.AddHead(full[0]).IsOK());
  EXPECT_EQ(full[0], "0");
  EXPECT_EQ(full[1], "0");
}

TEST(QueueTest, RemovedItemsAreReleasedAtOnce) {
  auto tracked = std::make_shared<int>(1);
  Queue<std::shared_ptr<int>> queue;
  ASSERT_TRUE(queue.AddTail(tracked).IsOK());
  ASSERT_TRUE(queue.AddHead(tracked).IsOK());
  ASSERT_TRUE(queue.InsertItemAt(1, tracked).IsOK());
  // tracked itself plus the three copies the queue holds.
  EXPECT_EQ(tracked.use_count(), 4);
  ASSERT_TRUE(queue.RemoveHead().IsOK());
  ASSERT_TRUE(queue.RemoveTail().IsOK());
  EXPECT_EQ(tracked.use_count(), 2);
  queue.Clear();  // storage kept, items released
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_GT(queue.GetCapacity(), 0u);
  // Passing true also frees the storage.
  queue.Clear(true);
  EXPECT_EQ(queue.GetCapacity(), 0u);
}

TEST(QueueTest, WorksWithKitStrings) {
  Queue<kit::String> queue;
  ASSERT_TRUE(queue.AddTail("b").IsOK());
  ASSERT_TRUE(queue.AddHead("a").IsOK());
  ASSERT_TRUE(queue.AddTail("c").IsOK());
  // The search starts at index 1, and the only "a" so far is at 0.
  EXPECT_EQ(queue.IndexOf("c"), 2);
  EXPECT_EQ(queue.IndexOf("a", 1), -1);
  EXPECT_TRUE(queue.Contains("b"));
  ASSERT_TRUE(queue.AddTail("a").IsOK());
  // Two items are "a", and the later index is returned.
  EXPECT_EQ(queue.LastIndexOf("a"), 3);
  EXPECT_EQ(queue.LastIndexOf("z"), -1);
  kit::String removed;
  ASSERT_TRUE(queue.RemoveItemAt(1, &removed).IsOK());
  EXPECT_EQ(removed, "b");
  EXPECT_EQ(Contents(queue), (std::vector<kit::String>{"a", "c", "a"}));
}

TEST(QueueTest, SwapCopyAndMoveExchangeContents) {
  Queue<int> a = MakeQueue<int>({1, 2});
  Queue<int> b = MakeWrappedQueue();
  // Swapping exchanges all items, including a wrapped layout.
  a.SwapContents(b);
  EXPECT_EQ(Contents(a), (std::vector<int>{5, 3, 8, 1, 9, 2, 7}));
  EXPECT_EQ(Contents(b), (std::vector<int>{1, 2}));
  Queue<int> copy(a);
  // A copy has its own storage, so removing from it leaves a with seven items.
  ASSERT_TRUE(copy.RemoveHead().IsOK());
  EXPECT_EQ(a.GetNumItems(), 7u);
  Queue<int> moved(std::move(a));
  EXPECT_EQ(moved.GetNumItems(), 7u);
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from queues are empty
  b = moved;
  EXPECT_EQ(Contents(b), Contents(moved));
}

TEST(QueueDeathTest, HeadOfAnEmptyQueueIsAnAssertion) {
  Queue<int> queue;
  // Head and Tail of an empty queue fail a KIT_ASSERT instead of returning anything.
  EXPECT_DEATH((void)queue.Head(), "ASSERTION FAILED");
  EXPECT_DEATH((void)queue.Tail(), "ASSERTION FAILED");
}

TEST(QueueTest, BoolItemsFormAPlainArray) {
  Queue<bool> queue;
  // Each value goes to the head, so the order is reversed, which for this symmetric list gives the
  // same sequence.
  for (bool value : {true, false, true}) ASSERT_TRUE(queue.AddHead(value).IsOK());
  queue.Normalize();
  // Unlike std::vector<bool>, the items are real bools that a plain pointer can walk.
  const bool* items = queue.HeadPointer();
  EXPECT_EQ(std::vector<bool>(items, items + 3), (std::vector<bool>{true, false, true}));
}

}  // namespace
