/*
 * Checks that kit thread names reach the operating system on POSIX. NameProbeThread reads its own
 * name back with pthread_getname_np from inside the running thread. The first test compares both
 * that and GetThreadName with the expected, possibly shortened, name. The second looks for two
 * MessageTransceiverThreads among the process's threads by name.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>

#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/MessageTransceiverThread.h"
#include "kit/system/Thread.h"
#include "testing/support/ThreadNames_posix.h"

namespace kit {
namespace {

// Reads its own name back from the system, then ends.
class NameProbeThread : public Thread {
 public:
  explicit NameProbeThread(const char* name) : Thread(name) {}
  ~NameProbeThread() override { ShutdownInternalThread(); }
  std::string seenName;

 protected:
  void InternalThreadEntry() override {
    // 64 bytes is well above the system's fifteen bytes plus terminator, so the read never fails
    // for lack of room.
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0) seenName = name;
  }
};

TEST(ThreadNamesTest, TheSystemShowsEachThreadByItsNameCutToFifteenBytes) {
  struct Case {
    const char* description;
    const char* name;
    const char* expected;
  };
  // "Pickup 4294967295" has 17 bytes; only the first 15 are kept.
  const Case cases[] = {
      {"a short name as given", "AudioNetServer", "AudioNetServer"},
      {"fifteen bytes kept whole", "NetConfigWatch1", "NetConfigWatch1"},
      {"a longer name cut", "Pickup 4294967295", "Pickup 42949672"},
      // "Filter" and four two-byte characters fill 14 bytes; the fifth would be split.
      {"no UTF-8 character split", "Filter\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Filter\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  CompleteSetupSystem setup;
  for (const Case& c : cases) {
    NameProbeThread thread(c.name);
    // The name the object stores is already shortened before the thread starts, not only the name
    // the system shows.
    EXPECT_STREQ(thread.GetThreadName(), c.expected) << c.description;
    ASSERT_TRUE(thread.StartInternalThread().IsOK()) << c.description;
    ASSERT_TRUE(thread.WaitForInternalThreadToExit().IsOK()) << c.description;
    EXPECT_EQ(thread.seenName, c.expected) << c.description;
  }
}

TEST(ThreadNamesTest, ATransceiverNamedByItsOwnerShowsThatName) {
  CompleteSetupSystem setup;
  MessageTransceiverThread plain;
  MessageTransceiverThread named(nullptr, "Remote control");
  ASSERT_TRUE(plain.StartInternalThread().IsOK());
  ASSERT_TRUE(named.StartInternalThread().IsOK());
  const std::vector<std::string> names = orvane::testing::waitForThreadNames(
      {"Transceiver", "Remote control"}, std::chrono::seconds(20));
  plain.ShutdownInternalThread();
  named.ShutdownInternalThread();
  // Exactly one of each: the unnamed transceiver shows the default name, and the named one shows
  // its owner's name instead of the default.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Transceiver"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Remote control"), 1);
}

}  // namespace
}  // namespace kit
