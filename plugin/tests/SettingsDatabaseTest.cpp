/*
 * Exercises SettingsDatabase, a store of byte blobs under text keys in a SQLite table named
 * kvstore. getSettingsDatabase yields one instance per process, while the other tests open their
 * own instance through open or openOrLog at a test location. runSqlite3 writes through a separate
 * connection, standing in for another process. subscribe calls the subscriber once at once, and
 * timerCallback polls for changes, notifying only for writes from outside the instance's own
 * connection. A failed open either throws std::runtime_error or, through openOrLog, writes one
 * error line.
 */
#include "plugin/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "plugin/tests/PluginLogCapture.h"
#include "plugin/tests/SettingsTestSupport.h"
#include "testing/plugin/MessageLoop.h"

namespace {

// Under the temporary HOME this test program needs, JUCE resolves this folder inside that HOME.
juce::File roamingFolder() {
  return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
}

TEST(SettingsDatabaseTest, ProcessDatabaseIsCreatedInTheRoamingFolder) {
  SettingsDatabase* database = getSettingsDatabase();
  ASSERT_NE(database, nullptr);
  // A second call returns the same pointer, so the process shares a single instance.
  EXPECT_EQ(database, getSettingsDatabase());
  const juce::File expected =
      roamingFolder().getChildFile("Quenlow/Orvane/Orvane sender.settings");
  EXPECT_EQ(database->getPath(), expected.getFullPathName());
  EXPECT_TRUE(expected.existsAsFile());
  // This makes sure the test never writes into the real user's settings folder.
  EXPECT_TRUE(juce::String(getenv("HOME")).contains("orvane-test-home"))
      << "the test program must run with a temporary HOME";

  // A separate read-only connection confirms that the file is a real SQLite database holding the
  // table.
  SQLite::Database reader(expected.getFullPathName().toStdString(), SQLite::OPEN_READONLY);
  EXPECT_TRUE(reader.tableExists("kvstore"));
  bool ok = false;
  // runSqlite3 runs the sqlite3 shell on the file and sets ok to report success. The output is
  // printed when it fails.
  const std::string schema =
      runSqlite3(expected.getFullPathName(), ".schema kvstore", &ok);
  ASSERT_TRUE(ok) << schema;
  EXPECT_NE(schema.find("CREATE TABLE kvstore (key TEXT PRIMARY KEY, value BLOB)"),
            std::string::npos)
      << schema;
}

TEST(SettingsDatabaseTest, PutAndGetBlobs) {
  SettingsDatabase database;
  database.open(testLocation("PutAndGet"));
  const std::vector<uint8_t> value{0, 1, 2, 250, 0};
  database.put("some key", value);
  EXPECT_EQ(database.get("some key"), value);
  // Putting an existing key replaces its value.
  database.put("some key", std::vector<uint8_t>{9});
  EXPECT_EQ(database.get("some key"), std::vector<uint8_t>{9});
  // A key that was never written reads as an empty vector, exactly like a key stored with an empty
  // value a few lines below.
  EXPECT_TRUE(database.get("never written").empty());
  database.put("empty", nullptr, 0);
  EXPECT_TRUE(database.get("empty").empty());
  // Keys and values are bound, never pasted into the SQL.
  database.put("'); DROP TABLE kvstore; --", value);
  EXPECT_EQ(database.get("'); DROP TABLE kvstore; --"), value);
  EXPECT_EQ(database.get("some key"), std::vector<uint8_t>{9});
}

TEST(SettingsDatabaseTest, ValuesThatAreNotBlobsReadAsEmpty) {
  SettingsDatabase database;
  database.open(testLocation("NotBlobs"));
  bool ok = false;
  // These rows hold text, an integer and NULL, which put never writes. get returns empty for each
  // rather than converting them.
  const std::string output = runSqlite3(
      database.getPath(),
      "INSERT INTO kvstore VALUES ('text', 'abc'); INSERT INTO kvstore VALUES ('number', 42);"
      "INSERT INTO kvstore VALUES ('null', NULL);",
      &ok);
  ASSERT_TRUE(ok) << output;
  EXPECT_TRUE(database.get("text").empty());
  EXPECT_TRUE(database.get("number").empty());
  EXPECT_TRUE(database.get("null").empty());
}

TEST(SettingsDatabaseTest, OpeningTheSameLocationAgainDoesNotReopen) {
  SettingsDatabase database;
  const SettingsDatabase::Location location = testLocation("OpenTwice");
  database.open(location);
  const juce::File file(database.getPath());
  // The file is deleted, so a real second open would create it again. Its absence shows that
  // opening the same location is a no-op.
  ASSERT_TRUE(file.deleteFile());
  database.open(location);
  EXPECT_FALSE(file.existsAsFile());  // a reopen would have made a new file
}

TEST(SettingsDatabaseTest, WithoutConnectionNothingIsStoredOrRead) {
  SettingsDatabase database;
  EXPECT_FALSE(database.isOpen());
  database.put("key", std::vector<uint8_t>{1, 2});
  EXPECT_TRUE(database.get("key").empty());
  CountingDatabaseSubscriber subscriber;
  database.subscribe(&subscriber);
  // subscribe calls the new subscriber once even with no connection, but the poll does nothing
  // without one.
  EXPECT_EQ(subscriber.calls, 1);  // the replay
  database.timerCallback();
  EXPECT_EQ(subscriber.calls, 1);
}

TEST(SettingsDatabaseTest, FolderThatCannotBeMadeThrowsAndLeavesNoConnection) {
  const SettingsDatabase::Location location = [] {
    SettingsDatabase::Location l = testLocation("Blocked");
    l.applicationName = "BlockedFolder";
    return l;
  }();
  // A regular file sits where the application's folder must be made, so creating the folder fails.
  const juce::File blocker = roamingFolder().getChildFile("Quenlow/BlockedFolder");
  ASSERT_TRUE(blocker.getParentDirectory().createDirectory());
  ASSERT_TRUE(blocker.replaceWithText("a file where the folder should be"));
  SettingsDatabase database;
  // The failure escapes as std::runtime_error, and no half-open connection is left behind.
  EXPECT_THROW(database.open(location), std::runtime_error);
  EXPECT_FALSE(database.isOpen());
}

TEST(SettingsDatabaseTest, AFailedOpenIsLoggedWithWhatFailedWhyAndThatSettingsAreNotSaved) {
  struct Case {
    const char* name;
    const char* applicationName;
    // Made before the open: a file where the folder should be, or a folder where the file should be.
    const char* blocker;
    bool blockerIsFolder;
    // The line's start (after it the path in question) and its end.
    const char* failure;
    const char* pathBelowRoaming;
    const char* reasonAndConsequence;
  };
  // In the first case folder creation fails with the OS reason. In the second the folder is fine,
  // but SQLite cannot open a directory as a database. The expected line is the failure text, then
  // the full path, then the reason and consequence.
  const Case cases[] = {
      {"a file in the folder's place", "FileInPlace", "Quenlow/FileInPlace", false,
       "Couldn't create the settings database's folder ", "Quenlow/FileInPlace",
       " [File exists]. Settings are not saved; the plug-in works with its default settings"},
      {"a folder in the file's place", "FolderInPlace",
       "Quenlow/FolderInPlace/Orvane sender Logged.settings", true,
       "Couldn't open the settings database ", "Quenlow/FolderInPlace/Orvane sender Logged.settings",
       " [unable to open database file]. Settings are not saved; the plug-in works with its "
       "default settings"},
  };
  for (const Case& c : cases) {
    const juce::File blocker = roamingFolder().getChildFile(c.blocker);
    ASSERT_TRUE(blocker.getParentDirectory().createDirectory()) << c.name;
    // createDirectory returns a Result, so wasOk is needed, while replaceWithText returns a bool.
    ASSERT_TRUE(c.blockerIsFolder ? blocker.createDirectory().wasOk()
                                  : blocker.replaceWithText("in the way"))
        << c.name;
    SettingsDatabase::Location location = testLocation("Logged");
    location.applicationName = c.applicationName;

    PluginLogCapture log;
    SettingsDatabase database;
    database.openOrLog(location);
    EXPECT_FALSE(database.isOpen()) << c.name;
    const std::string expected = c.failure +
                                 roamingFolder().getChildFile(c.pathBelowRoaming).getFullPathName().toStdString() +
                                 c.reasonAndConsequence;
    // Exactly one line mentions the settings database, and exactly one entry is logged at error
    // level.
    const std::vector<std::string> lines = log.matching("settings database");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], expected) << c.name;
    EXPECT_EQ(log.count(spdlog::level::err), 1u) << c.name;
  }
}

TEST(SettingsDatabaseTest, ChangeByAnotherProcessIsReportedOnce) {
  SettingsDatabase database;
  database.open(testLocation("ExternalChange"));
  CountingDatabaseSubscriber subscriber;
  database.subscribe(&subscriber);
  ASSERT_EQ(subscriber.calls, 1);
  // The first poll may notify, so the count is taken after it rather than assumed.
  database.timerCallback();  // the first version read differs from the initial 0
  const int afterFirstPoll = subscriber.calls;
  database.timerCallback();
  EXPECT_EQ(subscriber.calls, afterFirstPoll);

  database.put("own write", std::vector<uint8_t>{1});
  database.timerCallback();
  // A write through the instance's own connection changes nothing the poll reports.
  EXPECT_EQ(subscriber.calls, afterFirstPoll) << "writes through our own connection are not news";

  bool ok = false;
  // This insert comes through another connection, so the next poll notifies once and the poll
  // after it stays quiet.
  const std::string output = runSqlite3(
      database.getPath(), "INSERT OR REPLACE INTO kvstore (key, value) VALUES ('k', X'0102')", &ok);
  ASSERT_TRUE(ok) << output;
  database.timerCallback();
  EXPECT_EQ(subscriber.calls, afterFirstPoll + 1);
  database.timerCallback();
  EXPECT_EQ(subscriber.calls, afterFirstPoll + 1);
  EXPECT_EQ(database.get("k"), (std::vector<uint8_t>{1, 2}));
}

TEST(SettingsDatabaseTest, TimerNoticesAnotherProcessWithinAboutASecond) {
  SettingsDatabase database;
  database.open(testLocation("TimerPoll"));
  // Settling first means the subscribe replay is call 1 and the outside insert can only be call 2.
  database.timerCallback();  // settle the first version
  CountingDatabaseSubscriber subscriber;
  database.subscribe(&subscriber);
  bool ok = false;
  const std::string output = runSqlite3(
      database.getPath(), "INSERT INTO kvstore (key, value) VALUES ('k', X'01')", &ok);
  ASSERT_TRUE(ok) << output;
  // Generous: the poll runs every second, a loaded machine may deliver it late.
  EXPECT_TRUE(orvane::testing::PumpMessagesUntil([&] { return subscriber.calls == 2; }, 10000));
  // Pumping a little longer shows that the change is not reported a second time.
  orvane::testing::PumpMessages(50);
  EXPECT_EQ(subscriber.calls, 2);
}

TEST(SettingsDatabaseTest, FailingSubscriberIsLoggedAndPollingGoesOn) {
  class Throwing : public SettingsDatabase::Subscriber {
   public:
    void settingsDatabaseChanged(SettingsDatabase&) override {
      // The subscriber is armed only after subscribing, because the replay inside subscribe would
      // otherwise throw out of subscribe itself.
      if (armed) throw std::runtime_error("subscriber failed");
    }
    bool armed = false;
  };
  SettingsDatabase database;
  database.open(testLocation("ThrowingSubscriber"));
  // The first version is settled before the outside insert, so the next poll sees only that
  // insert.
  database.timerCallback();
  Throwing subscriber;
  database.subscribe(&subscriber);
  subscriber.armed = true;
  PluginLogCapture log;
  bool ok = false;
  (void)runSqlite3(database.getPath(), "INSERT INTO kvstore VALUES ('a', X'01')", &ok);
  ASSERT_TRUE(ok);
  // timerCallback catches the subscriber's exception and logs its message once instead of passing
  // it on.
  EXPECT_NO_THROW(database.timerCallback());
  EXPECT_EQ(log.matching("subscriber failed").size(), 1u);
}

}  // namespace
