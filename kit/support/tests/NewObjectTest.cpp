/*
 * Tests KIT_NEW_REF and KIT_NEW_UNIQUE, which construct an object from the given arguments and
 * return it as a Ref or a std::unique_ptr. When an allocation fails, the result is empty. Here the
 * failures are forced through ObjectPoolFailureInjection. On failure a Ref reports OutOfMemory, no
 * object is constructed, and one critical line gives the size and the caller's location. Counted
 * and CountingDeleter count destructions and deletions, so the tests can see when an object goes
 * away.
 */
#include "kit/support/NewObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

// Records its constructor's arguments and its destruction in the test's counters.
class Counted : public RefCountable {
 public:
  // destroyed points at the test's own counter, which outlives every Counted.
  Counted(int* destroyed, std::string madeWith)
      : text(std::move(madeWith)), destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

  const std::string text;

 private:
  int* destroyed_;
};

struct Plain {
  explicit Plain(int madeWith) : value(madeWith) {}
  int value;
};

// The deleter of a type whose owner sees it only where it is complete.
struct CountingDeleter {
  void operator()(Plain* plain) const {
    ++numDeleted;
    delete plain;
  }
  static int numDeleted;
};
// Shared by all deleters; the test that uses it sets it to zero first.
int CountingDeleter::numDeleted = 0;

// __FILE__ here is also the file where the macros are called, so only the size and line vary
// between expected lines.
std::string OutOfMemoryLine(size_t numBytes, int line) {
  return "ERROR--MEMORY ALLOCATION FAILURE!  (" + std::to_string(numBytes) + " bytes at " +
         __FILE__ + ":" + std::to_string(line) + ")\n";
}

TEST(NewObjectTest, MakesTheObjectWithTheGivenArgumentsAndLogsNothing) {
  LogCapture log;
  int destroyed = 0;
  {
    const Ref<Counted> counted = KIT_NEW_REF(Counted)(&destroyed, "made");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted.GetStatus(), StatusOK);
    EXPECT_TRUE(counted.IsRefCounting());
    EXPECT_EQ(counted->text, "made");
    // A Ref to the base class shares the same count, which is now 2.
    const Ref<RefCountable> asBase = counted;  // one more owner of the same object
    EXPECT_EQ(counted->GetRefCount(), 2u);

    const std::unique_ptr<Plain> plain = KIT_NEW_UNIQUE(Plain)(7);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->value, 7);
  }
  // Only one destruction, even though two Refs pointed at the object.
  EXPECT_EQ(destroyed, 1) << "deleted on the last release";
  EXPECT_TRUE(log.GetLines().empty()) << log.Dump();
}

TEST(NewObjectTest, AFailedAllocationLogsTheCallersLocationAndGivesAnEmptyResult) {
  LogCapture log;
  log.SilenceConsole();
  int destroyed = 0;
  Ref<Counted> counted;
  // Holds an object first, so the test shows that the failed result empties plain.
  std::unique_ptr<Plain> plain(new Plain(1));
  int refLine = 0;
  int uniqueLine = 0;
  {
    // The first argument is how many allocations fail: the two macro calls below.
    ObjectPoolFailureInjection::Scope failTwo(2);
    refLine = __LINE__ + 1;
    counted = KIT_NEW_REF(Counted)(&destroyed, "never made");
    uniqueLine = __LINE__ + 1;
    plain = KIT_NEW_UNIQUE(Plain)(2);
  }
  EXPECT_FALSE(counted);
  EXPECT_EQ(counted.GetStatus(), OutOfMemory);
  EXPECT_EQ(plain, nullptr);
  // The constructor never ran, so the destructor never ran either.
  EXPECT_EQ(destroyed, 0) << "no object was made";
  ASSERT_EQ(log.GetLines().size(), 2u) << log.Dump();
  EXPECT_TRUE(
      log.ContainsExactly(LogLevel::CriticalError, OutOfMemoryLine(sizeof(Counted), refLine)))
      << log.Dump();
  EXPECT_TRUE(
      log.ContainsExactly(LogLevel::CriticalError, OutOfMemoryLine(sizeof(Plain), uniqueLine)))
      << log.Dump();
}

TEST(NewObjectTest, InjectedFailuresCountInTheOrderOfTheAllocations) {
  LogCapture log;
  log.SilenceConsole();
  int destroyed = 0;
  struct Case {
    const char* name;
    bool made;
  };
  const Case cases[] = {{"skipped", true}, {"failed", false}, {"after the failure", true}};
  // Skips one allocation and then fails one, matching the order of the cases.
  ObjectPoolFailureInjection::Scope failSecond(1, 1);
  for (const Case& c : cases) {
    const Ref<Counted> counted = KIT_NEW_REF(Counted)(&destroyed, c.name);
    EXPECT_EQ(static_cast<bool>(counted), c.made) << c.name;
  }
  // The one failure has been used up.
  EXPECT_EQ(ObjectPoolFailureInjection::GetNumPendingFailures(), 0u);
  EXPECT_EQ(log.Count(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE"), 1u) << log.Dump();
}

TEST(NewObjectTest, AUniqueObjectGoesToTheGivenDeleter) {
  CountingDeleter::numDeleted = 0;
  {
    // The explicit template argument picks the deleter type of the returned unique_ptr.
    const std::unique_ptr<Plain, CountingDeleter> plain = KIT_NEW_UNIQUE(Plain)<CountingDeleter>(3);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->value, 3);
  }
  EXPECT_EQ(CountingDeleter::numDeleted, 1);
}

}  // namespace
}  // namespace kit
