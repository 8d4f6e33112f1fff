/*
 * Checks an insertion-ordered hash table from outside: order kept across Put, Remove and the move
 * operations, and access by position and by either end. Above all it checks how iterators behave
 * when the table changes under them. They move on past removed entries, visit entries put ahead of
 * them, end on Clear or when the table is destroyed, and all iterators and copies of them are kept
 * in step. Further tests cover copies and moves, integer, pointer and address keys, read-only
 * walks from several threads, small and large tables, and values destroyed by Clear.
 */
#include "kit/support/Hashtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/support/IPAddressAndPort.h"
#include "kit/support/String.h"

namespace {

using kit::Hashtable;
using kit::String;
using Table = Hashtable<String, int>;

// Range-for yields key and value pairs in table order; copying the keys into std::string lets
// results be compared with plain string vectors.
std::vector<std::string> KeysInOrder(const Table& table) {
  std::vector<std::string> keys;
  for (auto [key, value] : table) keys.push_back(key.Cstr());
  return keys;
}

std::vector<std::string> KeysBackwards(const Table& table) {
  std::vector<std::string> keys;
  // GetIterator(true) starts at the last entry and ++ moves toward the first, so this lists keys
  // from the end of the order back to its start.
  for (auto it = table.GetIterator(true); it.HasData(); ++it) keys.push_back(it.GetKey().Cstr());
  return keys;
}

Table MakeTable(const std::vector<std::string>& keys) {
  Table table;
  int value = 0;
  // Values are 0, 1, 2 in key order, so each value records the position its key was first put at;
  // several tests read positions back from values.
  for (const std::string& key : keys) EXPECT_TRUE(table.Put(String(key.c_str()), value++).IsOK());
  return table;
}

using Keys = std::vector<std::string>;

// Checks that a looked-up pointer is there and holds the expected value.
template <class T, class U>
void ExpectPointsTo(const T* pointer, const U& expected) {
  // ASSERT returns from this helper only, which keeps the dereference below from running on null
  // while the caller goes on.
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(*pointer, expected);
}

TEST(HashtableTest, KeepsInsertionOrderAcrossPutAndRemove) {
  Table table = MakeTable({"b", "a", "c"});
  EXPECT_EQ(KeysInOrder(table), (Keys{"b", "a", "c"}));
  EXPECT_EQ(KeysBackwards(table), (Keys{"c", "a", "b"}));

  // Put on an existing key replaces the value in place.
  ASSERT_TRUE(table.Put("b", 10).IsOK());
  EXPECT_EQ(KeysInOrder(table), (Keys{"b", "a", "c"}));
  EXPECT_EQ(*table.Get("b"), 10);

  // Removing leaves the others in order; putting the key again puts it last.
  int removed = -1;
  ASSERT_TRUE(table.Remove("a", &removed).IsOK());
  // The removed value comes back through the pointer; "a" was put second, so it held 1.
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(KeysInOrder(table), (Keys{"b", "c"}));
  ASSERT_TRUE(table.Put("a", 7).IsOK());
  EXPECT_EQ(KeysInOrder(table), (Keys{"b", "c", "a"}));

  EXPECT_EQ(table.Remove("zz"), kit::DataNotFound);
  EXPECT_EQ(table.Get("zz"), nullptr);
  EXPECT_FALSE(table.ContainsKey("zz"));
  EXPECT_EQ(table.GetWithDefault("zz", -3), -3);
  EXPECT_EQ(table.GetNumItems(), 3u);
}

TEST(HashtableTest, FirstLastAndPositionAccessors) {
  Table table = MakeTable({"x", "y", "z"});
  EXPECT_EQ(*table.GetFirstKey(), "x");
  EXPECT_EQ(*table.GetFirstValue(), 0);
  EXPECT_EQ(*table.GetLastKey(), "z");
  EXPECT_EQ(*table.GetLastValue(), 2);
  EXPECT_EQ(*table.GetKeyAt(1), "y");
  // Positions count from 0, so index 3 is one past the last of three entries and yields null.
  EXPECT_EQ(table.GetKeyAt(3), nullptr);
  EXPECT_EQ(table.IndexOfKey("z"), 2);
  EXPECT_EQ(table.IndexOfKey("q"), -1);

  Table empty;
  EXPECT_EQ(empty.GetFirstKey(), nullptr);
  EXPECT_EQ(empty.GetLastValue(), nullptr);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(HashtableTest, GetOrPutAddsOnlyMissingKeys) {
  Table table = MakeTable({"a"});
  *table.GetOrPut("a") += 5;
  *table.GetOrPut("n") += 1;
  // "n" went from a fresh value to 1 after += 1, so a missing key is put with 0, and it was put
  // after "a".
  EXPECT_EQ(*table.Get("a"), 5);
  EXPECT_EQ(*table.Get("n"), 1);
  EXPECT_EQ(KeysInOrder(table), (Keys{"a", "n"}));
}

TEST(HashtableTest, MoveOperationsReorder) {
  struct Case {
    const char* name;
    std::function<kit::Status(Table&)> move;
    Keys expected;
  };
  // Each case starts from a fresh a, b, c, d table; moving an entry before itself, to the front
  // when it is first, or to the back when it is last succeeds and leaves the order alone.
  const std::vector<Case> cases = {
      {"front", [](Table& t) { return t.MoveToFront("c"); }, {"c", "a", "b", "d"}},
      {"front of first", [](Table& t) { return t.MoveToFront("a"); }, {"a", "b", "c", "d"}},
      {"back", [](Table& t) { return t.MoveToBack("a"); }, {"b", "c", "d", "a"}},
      {"back of last", [](Table& t) { return t.MoveToBack("d"); }, {"a", "b", "c", "d"}},
      {"before", [](Table& t) { return t.MoveToBefore("d", "b"); }, {"a", "d", "b", "c"}},
      {"before itself", [](Table& t) { return t.MoveToBefore("b", "b"); }, {"a", "b", "c", "d"}},
      {"after", [](Table& t) { return t.MoveToAfter("a", "c"); }, {"b", "c", "a", "d"}},
      {"after last", [](Table& t) { return t.MoveToAfter("b", "d"); }, {"a", "c", "d", "b"}},
  };
  for (const Case& c : cases) {
    Table table = MakeTable({"a", "b", "c", "d"});
    EXPECT_TRUE(c.move(table).IsOK()) << c.name;
    EXPECT_EQ(KeysInOrder(table), c.expected) << c.name;
    // The backward order is checked as well, so a move that left the two directions of the order
    // disagreeing would show here.
    EXPECT_EQ(KeysBackwards(table), Keys(c.expected.rbegin(), c.expected.rend())) << c.name;
    EXPECT_EQ(table.GetNumItems(), 4u) << c.name;
  }
  Table table = MakeTable({"a", "b"});
  // A move naming a missing key, whether the one moved or the one it goes next to, fails with
  // DataNotFound.
  EXPECT_EQ(table.MoveToFront("x"), kit::DataNotFound);
  EXPECT_EQ(table.MoveToBefore("a", "x"), kit::DataNotFound);
  EXPECT_EQ(table.MoveToAfter("x", "a"), kit::DataNotFound);
}

TEST(HashtableTest, RemoveFirstTakesEntriesOldestFirst) {
  Table table = MakeTable({"p", "q"});
  String key;
  int value = -1;
  // RemoveFirst takes the entry at the front: "p" was put first, with value 0.
  ASSERT_TRUE(table.RemoveFirst(&key, &value).IsOK());
  EXPECT_EQ(key, "p");
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(table.RemoveFirst().IsOK());
  EXPECT_EQ(table.RemoveFirst(&key, &value), kit::DataNotFound);
  EXPECT_EQ(key, "p");  // untouched on failure
}

// Walks forward and applies `action` to each visited entry; returns the visited keys.
Keys Walk(Table& table, const std::function<void(Table&, const std::string&)>& action,
          bool backwards = false) {
  Keys visited;
  for (auto it = table.GetIterator(backwards); it.HasData(); ++it) {
    const std::string key = it.GetKey().Cstr();
    visited.push_back(key);
    // The action runs after the key is recorded and may change the table under the live iterator,
    // so the loop's ++ must cope with whatever it did.
    action(table, key);
  }
  return visited;
}

TEST(HashtableTest, IterationSurvivesChangesDuringTheWalk) {
  struct Case {
    const char* name;
    bool backwards;
    std::function<void(Table&, const std::string&)> action;
    Keys expectedVisits;
    Keys expectedFinal;
  };
  const std::vector<Case> cases = {
      {"remove every current entry", false,
       [](Table& t, const std::string& k) { (void)t.Remove(k.c_str()); },
       {"a", "b", "c", "d"}, {}},
      {"remove every current entry backwards", true,
       [](Table& t, const std::string& k) { (void)t.Remove(k.c_str()); },
       {"d", "c", "b", "a"}, {}},
      {"remove current and the one after it", false,
       [](Table& t, const std::string& k) {
         // With b current, removing b and then c leaves the iterator on d, the next entry still
         // present, so c is never visited.
         if (k == "b") {
           (void)t.Remove("b");
           (void)t.Remove("c");
         }
       },
       {"a", "b", "d"}, {"a", "d"}},
      {"remove an entry not yet visited", false,
       [](Table& t, const std::string& k) {
         // c is gone before the walk reaches it, so the walk goes from b straight to d and the
         // table keeps the rest.
         if (k == "a") (void)t.Remove("c");
       },
       {"a", "b", "d"}, {"a", "b", "d"}},
      {"remove an entry already visited", false,
       [](Table& t, const std::string& k) {
         // a was already visited; removing it behind the walk changes nothing ahead, so d is still
         // reached.
         if (k == "c") (void)t.Remove("a");
       },
       {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {"entries put during the walk are visited", false,
       [](Table& t, const std::string& k) {
         // Only one-letter keys put more, so the doubled keys put at the end are visited without
         // adding anything further and the walk ends after dd.
         if (k.size() == 1) (void)t.Put((k + k).c_str(), 0);
       },
       {"a", "b", "c", "d", "aa", "bb", "cc", "dd"},
       {"a", "b", "c", "d", "aa", "bb", "cc", "dd"}},
      {"remove the last entry, then put a new one", false,
       [](Table& t, const std::string& k) {
         // d is removed while current and last; e, put afterwards, lands after the walk's position
         // and is still visited.
         if (k == "d") {
           (void)t.Remove("d");
           (void)t.Put("e", 0);
         }
       },
       {"a", "b", "c", "d", "e"}, {"a", "b", "c", "e"}},
      {"put on an existing key keeps the walk in place", false,
       [](Table& t, const std::string& k) { (void)t.Put(k.c_str(), 99); },
       {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"a backward walk does not visit entries put behind it", true,
       [](Table& t, const std::string& k) {
         // A backward walk from c moves toward a, away from the end where z is put, so z is never
         // visited.
         if (k == "c") (void)t.Put("z", 0);
       },
       {"d", "c", "b", "a"}, {"a", "b", "c", "d", "z"}},
      {"moving the current entry to the back: walk goes on, meets it again", false,
       [](Table& t, const std::string& k) {
         // The index check keeps the second visit of b, now at index 3, from moving it again,
         // which would make the walk meet it forever.
         if (k == "b" && t.IndexOfKey("b") == 1) (void)t.MoveToBack("b");
       },
       {"a", "b", "c", "d", "b"}, {"a", "c", "d", "b"}},
      {"moving the current entry to where it already is changes nothing", false,
       [](Table& t, const std::string& k) {
         // Each move puts the current entry where it already is: d stays last, a stays first, b
         // stays right after a.
         if (k == "d") (void)t.MoveToBack("d");
         if (k == "a") (void)t.MoveToFront("a");
         if (k == "b") (void)t.MoveToAfter("b", "a");
       },
       {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"moving a later entry to the front skips it", false,
       [](Table& t, const std::string& k) {
         // d moved to the front is now behind the walk, so after c the walk ends without visiting
         // it.
         if (k == "b") (void)t.MoveToFront("d");
       },
       {"a", "b", "c"}, {"d", "a", "b", "c"}},
      {"moving an earlier entry after the walk position visits it again", false,
       [](Table& t, const std::string& k) {
         // a, moved right after the current c, is ahead of the walk again and is visited a second
         // time, before d.
         if (k == "c") (void)t.MoveToAfter("a", "c");
       },
       {"a", "b", "c", "a", "d"}, {"b", "c", "a", "d"}},
      {"clear ends the walk", false,
       [](Table& t, const std::string& k) {
         // Clear while on b ends the iterator instead of letting it go on to c.
         if (k == "b") t.Clear();
       },
       {"a", "b"}, {}},
      {"clear ends a backward walk", true,
       [](Table& t, const std::string& k) {
         // A backward walk ends the same way: after c nothing further, not even b, is visited.
         if (k == "c") t.Clear();
       },
       {"d", "c"}, {}},
      {"clear, then put: the new entries are visited", false,
       [](Table& t, const std::string& k) {
         // After Clear the iterator still sees entries put afterwards, so x is visited.
         if (k == "b") {
           t.Clear();
           (void)t.Put("x", 0);
         }
       },
       {"a", "b", "x"}, {"x"}},
  };
  for (const Case& c : cases) {
    Table table = MakeTable({"a", "b", "c", "d"});
    EXPECT_EQ(Walk(table, c.action, c.backwards), c.expectedVisits) << c.name;
    EXPECT_EQ(KeysInOrder(table), c.expectedFinal) << c.name;
  }
}

TEST(HashtableTest, RemovingAfterTheCurrentEntryWasRemovedKeepsTheIteratorOnTheNext) {
  Table table = MakeTable({"a", "b", "c"});
  auto it = table.GetIterator();
  ASSERT_TRUE(table.Remove("a").IsOK());
  // An iterator on a removed entry already stands on the next one and the following ++ is
  // absorbed, so a loop that removes the current entry and then does ++ still meets every later
  // entry exactly once.
  ASSERT_TRUE(it.HasData());
  EXPECT_EQ(it.GetKey(), "b");  // moved on to the next entry at once
  ++it;                         // ... and the next ++ stays there
  EXPECT_EQ(it.GetKey(), "b");
  ++it;
  EXPECT_EQ(it.GetKey(), "c");
}

TEST(HashtableTest, SeveralIteratorsAndCopiesAreAllMovedAlong) {
  Table table = MakeTable({"a", "b", "c"});
  auto first = table.GetIterator();
  auto copy = first;
  auto backwards = table.GetIterator(true);  // on "c"
  // Both ends go: the forward iterators on a move ahead to b, and the backward one on c moves on
  // toward the front, also to b.
  ASSERT_TRUE(table.Remove("a").IsOK());
  ASSERT_TRUE(table.Remove("c").IsOK());
  EXPECT_EQ(first.GetKey(), "b");
  EXPECT_EQ(copy.GetKey(), "b");
  EXPECT_EQ(backwards.GetKey(), "b");
}

TEST(HashtableTest, IteratorOutlivingItsTableIsHarmless) {
  auto table = std::make_unique<Table>(MakeTable({"a"}));
  auto it = table->GetIterator();
  ASSERT_TRUE(it.HasData());
  // Destroying the table ends its iterators: HasData turns false, and ++ afterwards is allowed and
  // leaves it ended.
  table.reset();
  EXPECT_FALSE(it.HasData());
  ++it;
  EXPECT_FALSE(it.HasData());
}

TEST(HashtableTest, CopyAndMoveKeepOrderAndIndependence) {
  Table original = MakeTable({"c", "a", "b"});
  Table copy(original);
  // The copy is separate from the original: a changed value and a removal in it leave the
  // original's values and order as they were.
  ASSERT_TRUE(copy.Put("a", 100).IsOK());
  ASSERT_TRUE(copy.Remove("c").IsOK());
  EXPECT_EQ(KeysInOrder(original), (Keys{"c", "a", "b"}));
  EXPECT_EQ(*original.Get("a"), 1);
  EXPECT_EQ(KeysInOrder(copy), (Keys{"a", "b"}));

  auto it = original.GetIterator();
  Table moved(std::move(original));
  EXPECT_FALSE(it.HasData());  // iterators of the moved-from table end
  EXPECT_EQ(KeysInOrder(moved), (Keys{"c", "a", "b"}));
  ASSERT_TRUE(moved.Put("d", 3).IsOK());
  EXPECT_EQ(KeysInOrder(moved), (Keys{"c", "a", "b", "d"}));

  Table assigned;
  // Copy assignment keeps the order; Clear(true) then also lets go of the storage, and the emptied
  // table starts a new order with the next Put.
  assigned = moved;
  EXPECT_EQ(KeysInOrder(assigned), (Keys{"c", "a", "b", "d"}));
  assigned.Clear(true);
  EXPECT_TRUE(assigned.IsEmpty());
  ASSERT_TRUE(assigned.Put("z", 1).IsOK());
  EXPECT_EQ(KeysInOrder(assigned), (Keys{"z"}));
}

// Random puts and removals during forward walks, checked against the iteration rules: every
// entry present when the walk starts or put during it is visited exactly once, unless it is
// removed before the walk reaches it, and visits follow table order.
TEST(HashtableTest, RandomChangesDuringWalksFollowTheRules) {
  // A fixed seed makes each run make the same changes, so a failure repeats.
  std::mt19937 random(2024);
  Hashtable<uint32_t, uint32_t> table;
  uint32_t nextKey = 0;
  // Each round tops the table up to 20 entries with new keys; keys are never reused, so a removed
  // key cannot come back and be visited.
  for (int round = 0; round < 200; ++round) {
    while (table.GetNumItems() < 20) ASSERT_TRUE(table.Put(nextKey++, 0).IsOK());

    std::set<uint32_t> mustVisit;
    for (auto it = table.GetIterator(); it.HasData(); ++it) mustVisit.insert(it.GetKey());
    std::set<uint32_t> visited;
    std::set<uint32_t> removedBeforeVisit;
    uint32_t numVisitedPresent = 0;

    for (auto it = table.GetIterator(); it.HasData(); ++it) {
      const uint32_t key = it.GetKey();
      ASSERT_TRUE(visited.insert(key).second) << "visited twice: " << key;
      ASSERT_EQ(removedBeforeVisit.count(key), 0u) << "visited after removal: " << key;
      // Visits follow table order without gaps: exactly the visited entries that are still
      // present come before this one.
      ASSERT_EQ(static_cast<uint32_t>(table.IndexOfKey(key)), numVisitedPresent)
          << "out of order at " << key;

      const int numChanges = static_cast<int>(random() % 3);
      for (int i = 0; i < numChanges; ++i) {
        switch (random() % 4) {
          case 0: {  // put a new key: must be visited
            const uint32_t newKey = nextKey++;
            ASSERT_TRUE(table.Put(newKey, 0).IsOK());
            mustVisit.insert(newKey);
            break;
          }
          // The current key was already visited, so removing it needs no record; the iterator must
          // move on by itself at the next ++.
          case 1:  // remove the current entry (already visited)
            (void)table.Remove(key);
            break;
          case 2: {  // remove a random entry
            if (table.IsEmpty()) break;
            const uint32_t* victim = table.GetKeyAt(static_cast<uint32_t>(random()) % table.GetNumItems());
            ASSERT_NE(victim, nullptr);
            // Only a victim not yet visited is excused from the final must-visit check; removing
            // one already visited is just a change the order check must absorb.
            if (visited.count(*victim) == 0) removedBeforeVisit.insert(*victim);
            ASSERT_TRUE(table.Remove(*victim).IsOK());
            break;
          }
          default: {  // replace a value in place
            // Putting on an existing key changes only its value, so the walk's order must not
            // move.
            const uint32_t* firstKey = table.GetFirstKey();
            if (firstKey != nullptr) {
              ASSERT_TRUE(table.Put(*firstKey, 1).IsOK());
            }
            break;
          }
        }
      }
      // Counted afresh after the changes, because the next entry visited must have exactly the
      // still-present visited keys before it: after visiting 0, 1 and 2 and removing 1, the next
      // key must sit at index 2.
      numVisitedPresent = 0;
      for (uint32_t v : visited) {
        if (table.ContainsKey(v)) ++numVisitedPresent;
      }
    }
    // Keys put during the walk were added to mustVisit, so they too must have been visited.
    for (uint32_t key : mustVisit) {
      if (removedBeforeVisit.count(key) == 0) {
        ASSERT_EQ(visited.count(key), 1u) << "round " << round << ": never visited " << key;
      }
    }
  }
}

TEST(HashtableTest, WorksWithIntegerPointerAndAddressKeys) {
  Hashtable<uint64_t, String> byNumber;
  ASSERT_TRUE(byNumber.Put(5, "five").IsOK());
  ASSERT_TRUE(byNumber.Put(3, "three").IsOK());
  // Integer keys keep insertion order as well: 5 was put first although it is the larger.
  ExpectPointsTo(byNumber.GetFirstKey(), 5u);
  ExpectPointsTo(byNumber.Get(3), "three");

  int a = 0;
  int b = 0;
  Hashtable<const int*, bool> byPointer;
  ASSERT_TRUE(byPointer.Put(&b, true).IsOK());
  ASSERT_TRUE(byPointer.Put(&a, false).IsOK());
  // Pointer keys are ordered by insertion, not by address, so &b comes first.
  ExpectPointsTo(byPointer.GetFirstKey(), &b);
  EXPECT_TRUE(byPointer.ContainsKey(&a));

  Hashtable<kit::IPAddressAndPort, uint64_t> byLocation;
  const kit::IPAddressAndPort v4(kit::IPAddress::FromIPv4(0x0A000001), 5000);
  const kit::IPAddressAndPort v6(kit::IPV6_LOOPBACK_ADDRESS, 5000);
  ASSERT_TRUE(byLocation.Put(v4, 1).IsOK());
  ASSERT_TRUE(byLocation.Put(v6, 2).IsOK());
  // The same address with another port is a separate key, hence three entries.
  ASSERT_TRUE(byLocation.Put(kit::IPAddressAndPort(v4.GetIPAddress(), 5001), 3).IsOK());
  EXPECT_EQ(byLocation.GetNumItems(), 3u);
  ExpectPointsTo(byLocation.Get(v6), 2u);
  // The interface index is part of the key.
  EXPECT_EQ(byLocation.Get(kit::IPAddressAndPort(kit::IPV6_LOOPBACK_ADDRESS.WithInterfaceIndex(1),
                                                 5000)),
            nullptr);
}

// Threads may walk one table at the same time as long as none of them changes it (a Message
// shared read-only between servers, for example).
TEST(HashtableTest, SeveralThreadsMayWalkATableNobodyChanges) {
  Hashtable<uint32_t, uint32_t> table;
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(table.Put(i, i * 2).IsOK());
  // The threads get only a const reference, so none can change the table, and each adds only into
  // its own element of sums, so the sums need no lock.
  const auto& shared = table;
  std::vector<uint64_t> sums(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sums.size(); ++t) {
    threads.emplace_back([&shared, &sums, t] {
      for (int round = 0; round < 200; ++round) {
        for (auto it = shared.GetIterator(); it.HasData(); ++it) sums[t] += it.GetValue();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The values 0, 2, 4 up to 198 add up to 9900, and each thread walks the table 200 times.
  for (uint64_t sum : sums) EXPECT_EQ(sum, 200u * 9900u);
}

TEST(HashtableDeathTest, IteratorAccessPastTheEndIsAnAssertion) {
  Table table = MakeTable({"a"});
  auto it = table.GetIterator();
  // One ++ from the only entry leaves the iterator past the end, where reading a key fails with
  // the assertion message matched below.
  ++it;
  EXPECT_DEATH((void)it.GetKey(), "ASSERTION FAILED");
}

TEST(HashtableTest, ConstTablesIterateAndLookUp) {
  const Table table = MakeTable({"k", "l"});
  Keys keys;
  for (auto it = table.GetIterator(); it.HasData(); ++it) {
    keys.push_back(it.GetKey().Cstr());
    // The iterator and the const Get must agree on each value of a const table.
    EXPECT_EQ(it.GetValue(), *table.Get(it.GetKey()));
  }
  EXPECT_EQ(keys, (Keys{"k", "l"}));
}


// A table of a few entries compares keys along its order; a larger one hashes them into buckets
// (and keeps them, and emptied entries, across Clear). Every size follows the same rules, on
// both sides of the change and after a Clear that keeps the storage.
TEST(HashtableTest, SmallAndLargeTablesFollowTheSameRules) {
  // The counts run from one entry to hundreds, so both the small table and the bucketed one are
  // exercised.
  for (const size_t count : {1u, 8u, 9u, 40u, 300u}) {
    SCOPED_TRACE(count);
    Table table;
    // Each fill after the first reuses the table as the previous Clear left it, so kept storage or
    // emptied entries must not change any result.
    for (int refill = 0; refill < 3; ++refill) {
      Keys expected;
      for (size_t i = 0; i < count; ++i) {
        expected.push_back("k" + std::to_string(i));
        ASSERT_TRUE(table.Put(String(expected.back().c_str()), static_cast<int>(i)).IsOK());
      }
      EXPECT_EQ(table.GetNumItems(), static_cast<uint32_t>(count));
      EXPECT_EQ(KeysInOrder(table), expected);
      for (size_t i = 0; i < count; ++i) {
        ExpectPointsTo(table.Get(String(expected[i].c_str())), static_cast<int>(i));
      }
      EXPECT_EQ(table.Get("absent"), nullptr);

      // Copies and moves look up and keep the order as well.
      const Table copy(table);
      EXPECT_EQ(KeysInOrder(copy), expected);
      ExpectPointsTo(copy.Get(String(expected.back().c_str())), static_cast<int>(count - 1));
      // The move is made from a copy so that table stays whole for the checks below, and the
      // moved-from source must be left empty.
      Table source(table);
      Table moved(std::move(source));
      EXPECT_TRUE(source.IsEmpty());
      EXPECT_EQ(KeysInOrder(moved), expected);
      ExpectPointsTo(moved.Get("k0"), 0);

      // Every odd value removed during a walk; the rest stay in order and are found.
      for (auto it = table.GetIterator(); it.HasData(); ++it) {
        // Values equal positions, so odd values mark the keys put at odd positions; removing the
        // current entry mid-walk relies on the iterator moving on by itself.
        if (it.GetValue() % 2 == 1) {
          ASSERT_TRUE(table.Remove(it.GetKey()).IsOK());
        }
      }
      Keys even;
      for (size_t i = 0; i < count; i += 2) even.push_back(expected[i]);
      EXPECT_EQ(KeysInOrder(table), even);
      for (size_t i = 0; i < count; ++i) {
        const int* value = table.Get(String(expected[i].c_str()));
        if (i % 2 == 0) {
          ExpectPointsTo(value, static_cast<int>(i));
        } else {
          EXPECT_EQ(value, nullptr);
        }
      }
      ASSERT_TRUE(table.Put("k0", -1).IsOK());  // in place
      EXPECT_EQ(KeysInOrder(table), even);
      ExpectPointsTo(table.Get("k0"), -1);

      table.Clear(refill == 1);  // storage kept, then released, then kept again
      EXPECT_TRUE(table.IsEmpty());
      EXPECT_EQ(table.Get("k0"), nullptr);
      EXPECT_EQ(KeysInOrder(table), Keys{});
    }
  }
}

// Pointer keys have zero low bits; they still spread, and every one is found.
TEST(HashtableTest, ManyAlignedPointerKeysAreAllFound) {
  // 5000 distinct addresses, each sizeof(uint64_t) apart, so their low bits repeat from key to
  // key; every one must still be found.
  std::vector<uint64_t> storage(5000);
  Hashtable<const uint64_t*, size_t> table;
  for (size_t i = 0; i < storage.size(); ++i) ASSERT_TRUE(table.Put(&storage[i], i).IsOK());
  for (size_t i = 0; i < storage.size(); ++i) ExpectPointsTo(table.Get(&storage[i]), i);
  // An address outside the vector was never put, so it must not be found among the 5000 keys.
  const uint64_t outside = 0;
  EXPECT_FALSE(table.ContainsKey(&outside));
  EXPECT_EQ(table.GetNumItems(), storage.size());
}

// Values destroyed by Clear find the table already empty, however large it was.
TEST(HashtableTest, ValuesDestroyedByClearSeeAnEmptyTable) {
  // A value whose destructor adds the number of entries its table still reports, plus one if key 0
  // is still found; copying is deleted, so values are built in place.
  struct Watcher {
    using WatchedTable = Hashtable<int, Watcher>;
    Watcher(const WatchedTable* watched, int* seen) : table(watched), entriesSeen(seen) {}
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() {
      *entriesSeen += static_cast<int>(table->GetNumItems()) + (table->ContainsKey(0) ? 1 : 0);
    }
    const WatchedTable* table;
    int* entriesSeen;
  };
  // A small and a larger table: any destructor run by Clear that still saw an entry would leave
  // entriesSeen above zero.
  for (const int count : {3, 30}) {
    int entriesSeen = 0;
    Watcher::WatchedTable table;
    // GetOrEmplace builds each Watcher in place from the table's address and the shared counter.
    for (int i = 0; i < count; ++i) table.GetOrEmplace(i, &table, &entriesSeen);
    table.Clear();
    EXPECT_EQ(entriesSeen, 0);
    EXPECT_TRUE(table.IsEmpty());
  }
}

}  // namespace
