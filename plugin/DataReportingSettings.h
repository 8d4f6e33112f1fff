#ifndef PLUGIN_DATAREPORTINGSETTINGS_H
#define PLUGIN_DATAREPORTINGSETTINGS_H

#include "plugin/DataReportingFlags.h"
#include "plugin/SettingsDatabase.h"
#include "plugin/SubscriberList.h"
#include "plugin/Subscription.h"

// The user's two data-reporting choices (usage reporting, error reporting), stored in the
// settings database under "DataReportingSettings". `committed` is what was last saved or
// loaded; `pending` is what the data-reporting screen shows and edits (it writes the flags
// directly and calls notifySubscribers). A change another process commits to the database
// updates committed, and pending too unless it holds unsaved edits.
//
// Ownership: one per plug-in instance, inside its SenderPluginContext; the database is not
// owned and outlives it. Threads: the message thread, except construction on the thread that
// builds the processor. Failures: a missing or invalid stored value reads as both flags off;
// save passes the database's exception on.
class DataReportingSettings : public SettingsDatabase::Subscriber {
 public:
  static constexpr const char* kDatabaseKey = "DataReportingSettings";

  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    virtual void dataReportingSettingsChanged(DataReportingSettings& settings) = 0;

    Subscription subscription;
  };

  // Loads the stored flags at once (through the database's replay).
  explicit DataReportingSettings(SettingsDatabase* database);
  ~DataReportingSettings() override;

  static DataReportingFlags load(SettingsDatabase& database);
  // Stores pending, makes it the committed state and notifies.
  void save();
  void notifySubscribers();
  void subscribe(Subscriber* subscriber);
  void settingsDatabaseChanged(SettingsDatabase& changed) override;

  bool hasUnsavedEdits() const { return pending != committed; }

  DataReportingFlags committed;
  DataReportingFlags pending;

 private:
  SettingsDatabase* database;
  SubscriberList<Subscriber> subscribers;
};

#endif
