/*
 * Checks DataReportingSettings, which keeps committed flags loaded from the SettingsDatabase and
 * pending flags edited beside them. save stores pending, makes it committed and tells subscribers.
 * subscribe replays the current state once at once. A change written by another process reaches
 * committed through the database's timerCallback poll, and it reaches pending only when there are
 * no unsaved edits. Destroyed settings must stop listening, and SenderPluginContext must work both
 * with a closed database and with the process database.
 */
#include "plugin/DataReportingSettings.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/SenderPluginContext.h"
#include "plugin/tests/SettingsTestSupport.h"

namespace {

// Counts notifications and keeps a copy of committed at the latest one, so tests can see what each
// notification carried.
class CountingSettingsSubscriber : public DataReportingSettings::Subscriber {
 public:
  void dataReportingSettingsChanged(DataReportingSettings& settings) override {
    ++calls;
    lastCommitted = settings.committed;
  }
  int calls = 0;
  DataReportingFlags lastCommitted;
};

TEST(DataReportingSettingsTest, FreshDatabaseGivesEverythingOff) {
  SettingsDatabase database;
  database.open(testLocation("DataReportingFresh"));
  DataReportingSettings settings(&database);
  EXPECT_EQ(settings.committed, DataReportingFlags{});
  EXPECT_EQ(settings.pending, DataReportingFlags{});
}

TEST(DataReportingSettingsTest, SaveStoresPendingAndNotifies) {
  SettingsDatabase database;
  database.open(testLocation("DataReportingSave"));
  DataReportingSettings settings(&database);
  CountingSettingsSubscriber subscriber;
  settings.subscribe(&subscriber);
  EXPECT_EQ(subscriber.calls, 1);  // the replay

  settings.pending.usageReporting = true;
  // Pending now differs from committed.
  EXPECT_TRUE(settings.hasUnsavedEdits());
  settings.save();
  EXPECT_FALSE(settings.hasUnsavedEdits());
  // One call from the replay at subscribe and one from save.
  EXPECT_EQ(subscriber.calls, 2);
  EXPECT_TRUE(subscriber.lastCommitted.usageReporting);

  // A second instance proves the flags reached the database and were not just held in memory.
  DataReportingSettings otherInstance(&database);  // loads at construction
  EXPECT_EQ(otherInstance.committed, (DataReportingFlags{true, false}));
  EXPECT_EQ(otherInstance.pending, (DataReportingFlags{true, false}));
}

TEST(DataReportingSettingsTest, SavingBothOffStoresATableWithoutFields) {
  SettingsDatabase database;
  database.open(testLocation("DataReportingBothOff"));
  DataReportingSettings settings(&database);
  settings.save();
  const std::vector<uint8_t> stored = database.get(DataReportingSettings::kDatabaseKey);
  // Saving with both flags off still stores a 12-byte table without fields, not an empty value.
  EXPECT_EQ(stored.size(), 12u);
  EXPECT_EQ(DataReportingSettings::load(database), DataReportingFlags{});
}

TEST(DataReportingSettingsTest, StoredValueOfElevenBytesLoadsAsOff) {
  SettingsDatabase database;
  database.open(testLocation("DataReportingEleven"));
  std::vector<uint8_t> bytes = DataReportingFlags{true, true}.encode();
  // One byte shorter than the fieldless table stored in the test above.
  bytes.resize(11);
  database.put(DataReportingSettings::kDatabaseKey, bytes);
  EXPECT_EQ(DataReportingSettings::load(database), DataReportingFlags{});
}

TEST(DataReportingSettingsTest, ChangeByAnotherProcessKeepsUnsavedEdits) {
  SettingsDatabase database;
  database.open(testLocation("DataReportingExternal"));
  database.timerCallback();
  DataReportingSettings settings(&database);
  CountingSettingsSubscriber subscriber;
  settings.subscribe(&subscriber);
  settings.pending.usageReporting = true;  // edited on the screen, not saved

  bool ok = false;
  // The sqlite3 tool writes the row from outside this process, the way another copy of the plug-in
  // would.
  const std::string output = runSqlite3(
      database.getPath(),
      "INSERT OR REPLACE INTO kvstore (key, value) VALUES ('DataReportingSettings', " +
          hexLiteral(DataReportingFlags{false, true}.encode()) + ")",
      &ok);
  ASSERT_TRUE(ok) << output;
  // The poll loads the new value into committed, while the unsaved usage edit stays in pending.
  database.timerCallback();
  EXPECT_EQ(subscriber.calls, 2);
  EXPECT_EQ(settings.committed, (DataReportingFlags{false, true}));
  EXPECT_EQ(settings.pending, (DataReportingFlags{true, false}));
  // A second poll without a new write must not notify again.
  database.timerCallback();
  EXPECT_EQ(subscriber.calls, 2) << "one change, one report";

  // Without unsaved edits the next change reaches pending too.
  settings.pending = settings.committed;
  (void)runSqlite3(database.getPath(),
                   "UPDATE kvstore SET value = " + hexLiteral(DataReportingFlags{true, true}.encode()) +
                       " WHERE key = 'DataReportingSettings'",
                   &ok);
  ASSERT_TRUE(ok);
  database.timerCallback();
  EXPECT_EQ(settings.committed, (DataReportingFlags{true, true}));
  EXPECT_EQ(settings.pending, (DataReportingFlags{true, true}));
}

TEST(DataReportingSettingsTest, DestroyedSettingsLeaveTheDatabase) {
  SettingsDatabase database;
  database.open(testLocation("DataReportingLeave"));
  database.timerCallback();
  {
    DataReportingSettings settings(&database);
  }
  bool ok = false;
  (void)runSqlite3(database.getPath(), "INSERT INTO kvstore VALUES ('x', X'00')", &ok);
  ASSERT_TRUE(ok);
  database.timerCallback();  // would call the destroyed settings if still subscribed
}

TEST(DataReportingSettingsTest, ContextWithoutConnectionStoresNothing) {
  SettingsDatabase closed;
  // The database was never opened, so save has nowhere to write and must neither throw nor store
  // anything.
  SenderPluginContext context(&closed);
  DataReportingSettings& settings = context.getDataReportingSettings();
  settings.pending.errorReporting = true;
  EXPECT_NO_THROW(settings.save());
  EXPECT_EQ(DataReportingSettings::load(closed), DataReportingFlags{});
}

TEST(DataReportingSettingsTest, ProcessContextUsesTheProcessDatabase) {
  SenderPluginContext first;
  SenderPluginContext second;
  first.getDataReportingSettings().pending.usageReporting = true;
  first.getDataReportingSettings().save();
  // The poll ignores this process's own writes; a new context loads the stored flags.
  SenderPluginContext third;
  EXPECT_TRUE(third.getDataReportingSettings().committed.usageReporting);
  // The second context existed before the save and is never told of it, so it still reads the flag
  // as off.
  EXPECT_FALSE(second.getDataReportingSettings().committed.usageReporting);
}

}  // namespace
