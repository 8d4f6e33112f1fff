/*
 * Tests for Ref and ConstRef: how copies, moves, resets and assignments change an object's count
 * and when it is deleted. They also cover references that never count, empty references that carry
 * a Status giving the reason, conversions to a base class or to const, DynamicCastRef, comparison,
 * and releases from several threads. Each test object adds one to an int in the test's frame when
 * destroyed, so a test sees exactly when deletion happens.
 */
#include "kit/support/Ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "kit/support/RefCountable.h"

namespace kit {
namespace {

// Counts its destructions into a counter the test owns.
class Tracked : public RefCountable {
 public:
  // The counter lives in the test's frame, and each test declares it before its Refs, so it
  // outlives every object that writes to it.
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Lets a cast reach either an intermediate class (Tracked) or the most-derived one from the same
// object.
class DerivedTracked : public Tracked {
 public:
  using Tracked::Tracked;
};

// A RefCountable that is not a Tracked, so casting it to Tracked has to fail.
class Unrelated : public RefCountable {};

// RefCountable as the second base, so a conversion to it must move the pointer.
class Padding {
 public:
  virtual ~Padding() = default;
  int padding = 0;
};
class SecondBase : public Padding, public RefCountable {
 public:
  explicit SecondBase(int* destroyed) : destroyed_(destroyed) {}
  ~SecondBase() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RefTest, ReferenceIsOnePointerWide) {
  // Message fields store references as 8-byte items.
  EXPECT_EQ(sizeof(Ref<Tracked>), sizeof(void*));
  EXPECT_EQ(sizeof(ConstRef<Tracked>), sizeof(void*));
}

TEST(RefTest, CountFollowsCopiesMovesAndResets) {
  int destroyed = 0;
  // The object starts with no Ref; its count becomes 1 only once first takes it.
  Tracked* object = new Tracked(&destroyed);
  Ref<Tracked> first(object);
  EXPECT_EQ(object->GetRefCount(), 1u);
  {
    Ref<Tracked> copy(first);
    EXPECT_EQ(object->GetRefCount(), 2u);
    Ref<Tracked> assigned;
    // first, copy and assigned now hold it: 1 + 1 + 1 = 3.
    assigned = copy;
    EXPECT_EQ(object->GetRefCount(), 3u);
    // A move takes over assigned's count and leaves it empty, so the total stays 3.
    Ref<Tracked> moved(std::move(assigned));
    EXPECT_EQ(object->GetRefCount(), 3u) << "a move hands the count over";
    EXPECT_FALSE(assigned);
    Ref<Tracked> moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(object->GetRefCount(), 3u);
    const Ref<Tracked>& sameReference = moveAssigned;
    moveAssigned = sameReference;  // self-assignment keeps the object
    EXPECT_EQ(object->GetRefCount(), 3u);
    copy.Reset();
    EXPECT_EQ(object->GetRefCount(), 2u);
  }
  // Leaving the block drops moveAssigned; copy was already reset and assigned and moved are empty,
  // so 2 - 1 = 1.
  EXPECT_EQ(object->GetRefCount(), 1u);
  EXPECT_EQ(destroyed, 0);
  first.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, AssigningOverTheLastReferenceDeletesTheOldObject) {
  int destroyed = 0;
  Ref<Tracked> ref(new Tracked(&destroyed));
  // The old object's only Ref is overwritten, so it is deleted then (destroyed == 1) while the new
  // one lives on.
  ref = Ref<Tracked>(new Tracked(&destroyed));
  EXPECT_EQ(destroyed, 1);
  ref.SetRef(nullptr);
  EXPECT_EQ(destroyed, 2);
  EXPECT_FALSE(ref);
}

TEST(RefTest, UncountedReferenceNeverDeletes) {
  int destroyed = 0;
  // The object is on the stack, so only the uncounted form (second argument false) can refer to
  // it: a counted Ref would delete it.
  Tracked processLifetime(&destroyed);
  {
    Ref<Tracked> uncounted(&processLifetime, false);
    Ref<Tracked> copy = uncounted;
    ConstRef<Tracked> asConst = copy;
    // Copies, const conversion and base conversion all keep the uncounted mode, so the count stays
    // at 0 throughout.
    Ref<RefCountable> asBase = copy;
    EXPECT_FALSE(copy.IsRefCounting());
    EXPECT_FALSE(asConst.IsRefCounting());
    EXPECT_FALSE(asBase.IsRefCounting());
    EXPECT_EQ(processLifetime.GetRefCount(), 0u);
    EXPECT_EQ(copy.get(), &processLifetime);
  }
  EXPECT_EQ(processLifetime.GetRefCount(), 0u);
  EXPECT_EQ(destroyed, 0);
}

TEST(RefTest, EmptyReferenceCarriesWhyItIsEmpty) {
  static const char kCustomText[] = "Something Custom";
  struct Case {
    const char* name;
    Ref<Tracked> ref;
    Status expected;
  };
  // An empty Ref cannot report StatusOK, since OK is what a non-empty Ref reports; that row
  // therefore expects the plain BadObject.
  const Case cases[] = {
      {"default", Ref<Tracked>(), BadObject},
      {"null pointer", Ref<Tracked>(nullptr), BadObject},
      {"out of memory", Ref<Tracked>(OutOfMemory), OutOfMemory},
      {"bad data", Ref<Tracked>(BadData), BadData},
      {"ok status gives plain empty", Ref<Tracked>(StatusOK), BadObject},
      {"custom text", Ref<Tracked>(Status(kCustomText)), Status(kCustomText)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.ref) << c.name;
    EXPECT_EQ(c.ref.get(), nullptr) << c.name;
    EXPECT_EQ(c.ref.GetStatus(), c.expected) << c.name << ": " << c.ref.GetStatus().GetText();
    // The reason survives copies and conversions.
    const Ref<Tracked> copy = c.ref;
    const ConstRef<RefCountable> converted = copy;
    EXPECT_EQ(copy.GetStatus(), c.expected) << c.name;
    EXPECT_EQ(converted.GetStatus(), c.expected) << c.name;
  }
}

TEST(RefTest, NonEmptyReferenceIsOk) {
  int destroyed = 0;
  const Ref<Tracked> ref(new Tracked(&destroyed));
  EXPECT_EQ(ref.GetStatus(), StatusOK);
}

TEST(RefTest, ConvertsToBaseAndConstKeepingOneCount) {
  int destroyed = 0;
  SecondBase* object = new SecondBase(&destroyed);
  {
    Ref<SecondBase> derived(object);
    Ref<RefCountable> base = derived;
    // static_cast applies the offset of the second base, so equality shows that the converted Ref
    // holds the adjusted address and not the raw one.
    EXPECT_EQ(base.get(), static_cast<RefCountable*>(object)) << "pointer adjusted to the base";
    EXPECT_EQ(object->GetRefCount(), 2u);
    ConstRef<SecondBase> constRef = derived;
    EXPECT_EQ(constRef.get(), object);
    EXPECT_EQ(object->GetRefCount(), 3u);
    // Moving across types hands over derived's count: base, constRef and movedBase keep it at 3.
    Ref<RefCountable> movedBase = std::move(derived);
    EXPECT_EQ(object->GetRefCount(), 3u);
    // Refs of different static types compare equal when they hold the same object.
    EXPECT_EQ(base, movedBase);
    EXPECT_TRUE(constRef == movedBase);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, DynamicCastChecksTheClass) {
  int destroyed = 0;
  Ref<RefCountable> derived(new DerivedTracked(&destroyed));
  Ref<RefCountable> unrelated(new Unrelated);

  Ref<Tracked> asTracked = DynamicCastRef<Tracked>(derived);
  ASSERT_TRUE(asTracked);
  // A successful cast shares the object and adds one count: derived plus asTracked gives 2.
  EXPECT_EQ(asTracked->GetRefCount(), 2u);

  Ref<Tracked> mismatch = DynamicCastRef<Tracked>(unrelated);
  EXPECT_FALSE(mismatch);
  // A failed cast yields an empty Ref whose reason is TypeMismatch, unlike an empty source, whose
  // own reason passes through.
  EXPECT_EQ(mismatch.GetStatus(), TypeMismatch);

  Ref<Tracked> fromEmpty = DynamicCastRef<Tracked>(Ref<RefCountable>(DataNotFound));
  EXPECT_EQ(fromEmpty.GetStatus(), DataNotFound) << "an empty source passes its reason on";

  const ConstRef<RefCountable> constDerived = derived;
  ConstRef<DerivedTracked> constCast = DynamicCastRef<DerivedTracked>(constDerived);
  EXPECT_TRUE(constCast);
  EXPECT_EQ(DynamicCastRef<Unrelated>(constDerived).GetStatus(), TypeMismatch);

  Tracked uncountedObject(&destroyed);
  Ref<RefCountable> uncounted(&uncountedObject, false);
  // Casting keeps the uncounted mode, so nothing later tries to delete the stack object.
  EXPECT_FALSE(DynamicCastRef<Tracked>(uncounted).IsRefCounting());
}

TEST(RefTest, ComparesByObject) {
  int destroyed = 0;
  Ref<Tracked> a(new Tracked(&destroyed));
  Ref<Tracked> b(new Tracked(&destroyed));
  Ref<Tracked> alsoA = a;
  EXPECT_TRUE(a == alsoA);
  EXPECT_TRUE(a != b);
  // Only the held object is compared, so two empty Refs are equal even when their reasons differ.
  EXPECT_TRUE(Ref<Tracked>() == Ref<Tracked>(OutOfMemory)) << "empty references are equal";
  EXPECT_TRUE(a != Ref<Tracked>());
}

TEST(RefTest, ReleasesFromManyThreadsDeleteExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kCopiesPerThread = 2000;
  int destroyed = 0;
  Ref<Tracked> original(new Tracked(&destroyed));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, shared = original]() mutable {
      while (!go.load()) std::this_thread::yield();
      std::vector<Ref<Tracked>> copies;
      for (int i = 0; i < kCopiesPerThread; ++i) copies.push_back(shared);
      copies.clear();
      shared.Reset();
    });
  }
  EXPECT_EQ(original->GetRefCount(), static_cast<uint32_t>(kThreads + 1));
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  // After the joins each thread's 2000 copies and its captured copy have been released, leaving
  // only original.
  EXPECT_EQ(original->GetRefCount(), 1u);
  EXPECT_EQ(destroyed, 0);
  original.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, LastReleaseOnAnotherThreadDeletes) {
  int destroyed = 0;
  Ref<Tracked> ref(new Tracked(&destroyed));
  // The capture moves the only reference into the thread, so its Reset deletes the object there;
  // join makes that write visible before destroyed is read.
  std::thread releaser([moved = std::move(ref)]() mutable { moved.Reset(); });
  releaser.join();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace kit
