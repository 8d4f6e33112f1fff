/*
 * Tests the upkeep of a set of subscriber node paths and a table of per-stream listener counts
 * derived from it. Each count packs the stream's IPv4 listeners into the upper 16 bits and the
 * rest into the lower 16, so one IPv4 and one IPv6 listener give 0x10001. CountListenersPerStream
 * fills a table from the whole set. UpdateSubscriberTable adds or removes one path and reports,
 * through an optional notifier, each stream whose packed count changed.
 */
#include "audionet/private/SubscriberTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/support/String.h"

namespace audionet {
namespace {

// Every report of the notifier, as "stream=packed".
struct Reports {
  std::vector<std::string> lines;
  // Captures this, so a Reports must stay where it was built: a copy's notifier would still append
  // to the original's lines.
  ListenerCountNotifier notifier = [this](const kit::String& stream, uint32_t packed) {
    lines.push_back(stream.StdString() + "=" + std::to_string(packed));
  };
  // Empties lines, so each check sees only the reports made since the previous Take.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(lines);
    return taken;
  }
};

using Lines = std::vector<std::string>;

TEST(SubscriberTableTest, CountsEachStreamsSubscribersByTheirHostsAddressFamily) {
  struct Case {
    const char* path;
    const char* stream;
    uint32_t packed;
  };
  const Case cases[] = {
      {"/192.168.1.10/7/ansbase/subs/S", "S", 0x10000},
      {"/::ffff:10.0.0.1/8/ansbase/subs/S", "S", 0x20000},  // IPv4-mapped: IPv4
      {"/fe80::1@3/9/ansbase/subs/S", "S", 0x20001},        // with an interface index
      {"/somehost/10/ansbase/subs/S", "S", 0x20002},        // no address: IPv6
      {"/::1/11/ansbase/subs/T", "T", 0x1},
  };
  // Paths accumulate across cases, so each expectation includes earlier rows of its stream: S goes
  // 0x10000, 0x20000, 0x20001, then 0x20002.
  SubscriberPathSet paths;
  for (const Case& c : cases) {
    ASSERT_TRUE(paths.Put(c.path, true).IsOK());
    // A fresh table each time, so the expectation checks a full recount of the set rather than an
    // increment.
    ListenerCountTable counts;
    ASSERT_TRUE(CountListenersPerStream(paths, counts).IsOK());
    EXPECT_EQ(counts.GetWithDefault(c.stream, 0), c.packed) << c.path;
  }
}

TEST(SubscriberTableTest, PathsWithoutSlashAreSkipped) {
  SubscriberPathSet paths;
  ASSERT_TRUE(paths.Put("noslash", true).IsOK());
  ListenerCountTable counts;
  ASSERT_TRUE(CountListenersPerStream(paths, counts).IsOK());
  EXPECT_TRUE(counts.IsEmpty());
}

TEST(SubscriberTableTest, AnIPv4AndAnIPv6ListenerComingAndGoingAreReportedOnceEach) {
  SubscriberPathSet paths;
  ListenerCountTable counts;
  Reports reports;
  const kit::String v4("/10.0.0.1/5/ansbase/subs/S");
  const kit::String v6("/fe80::2/6/ansbase/subs/S");

  UpdateSubscriberTable(paths, counts, v4, true, &reports.notifier);
  EXPECT_EQ(reports.Take(), Lines{"S=65536"});
  UpdateSubscriberTable(paths, counts, v6, true, &reports.notifier);
  EXPECT_EQ(reports.Take(), Lines{"S=65537"});
  UpdateSubscriberTable(paths, counts, v4, false, &reports.notifier);
  EXPECT_EQ(reports.Take(), Lines{"S=1"});
  UpdateSubscriberTable(paths, counts, v6, false, &reports.notifier);
  // The stream's count reaching zero drops its entry, which leaves the table empty.
  EXPECT_EQ(reports.Take(), Lines{"S=0"});
  EXPECT_TRUE(counts.IsEmpty());
  EXPECT_TRUE(paths.IsEmpty());
}

TEST(SubscriberTableTest, AKnownPathAddedOrAnUnknownOneRemovedChangesNothing) {
  SubscriberPathSet paths;
  ListenerCountTable counts;
  Reports reports;
  const kit::String path("/10.0.0.1/5/ansbase/subs/S");
  UpdateSubscriberTable(paths, counts, path, true, &reports.notifier);
  (void)reports.Take();

  // A repeated add and the removal of a path never added report nothing and leave both tables as
  // they were.
  UpdateSubscriberTable(paths, counts, path, true, &reports.notifier);
  UpdateSubscriberTable(paths, counts, "/10.0.0.1/5/ansbase/subs/Unknown", false, &reports.notifier);
  EXPECT_TRUE(reports.Take().empty());
  EXPECT_EQ(paths.GetNumItems(), 1u);
  EXPECT_EQ(counts.GetWithDefault("S", 0), 0x10000u);
}

TEST(SubscriberTableTest, OnlyStreamsWhoseCountChangedAreReported) {
  SubscriberPathSet paths;
  ListenerCountTable counts;
  Reports reports;
  UpdateSubscriberTable(paths, counts, "/10.0.0.1/5/ansbase/subs/S", true, &reports.notifier);
  UpdateSubscriberTable(paths, counts, "/10.0.0.1/5/ansbase/subs/T", true, &reports.notifier);
  EXPECT_EQ(reports.Take(), (Lines{"S=65536", "T=65536"}));
  // A second listener on T changes only T's count, so S is not reported again.
  UpdateSubscriberTable(paths, counts, "/::1/6/ansbase/subs/T", true, &reports.notifier);
  EXPECT_EQ(reports.Take(), Lines{"T=65537"});
}

TEST(SubscriberTableTest, WithoutNotifierTheTablesChangeSilently) {
  SubscriberPathSet paths;
  ListenerCountTable counts;
  // A null notifier is accepted: only the tables change.
  UpdateSubscriberTable(paths, counts, "/10.0.0.1/5/ansbase/subs/S", true, nullptr);
  EXPECT_EQ(counts.GetWithDefault("S", 0), 0x10000u);
}

}  // namespace
}  // namespace audionet
