/*
 * Keeps the committed and pending flags in step with the database and tells subscribers of each
 * change: the constructor subscribes to the database, save writes pending, and a database change
 * reloads committed.
 */
#include "plugin/DataReportingSettings.h"

DataReportingSettings::DataReportingSettings(SettingsDatabase* settingsDatabase)
    : database(settingsDatabase) {
  if (database != nullptr) database->subscribe(this);
}

DataReportingSettings::~DataReportingSettings() {
  // Leave the database's list before the members the poll would touch are gone.
  subscription.unsubscribe();
}

DataReportingFlags DataReportingSettings::load(SettingsDatabase& settingsDatabase) {
  return DataReportingFlags::decode(settingsDatabase.get(kDatabaseKey));
}

void DataReportingSettings::save() {
  // If put throws, committed and the subscribers are left as they were; without a database the
  // flags are still committed and announced.
  if (database != nullptr) database->put(kDatabaseKey, pending.encode());
  committed = pending;
  notifySubscribers();
}

void DataReportingSettings::notifySubscribers() {
  subscribers.notify([this](Subscriber& s) { s.dataReportingSettingsChanged(*this); });
}

void DataReportingSettings::subscribe(Subscriber* subscriber) {
  subscribers.subscribe(subscriber,
                        [this](Subscriber& s) { s.dataReportingSettingsChanged(*this); });
}

void DataReportingSettings::settingsDatabaseChanged(SettingsDatabase& changed) {
  const DataReportingFlags loaded = load(changed);
  // Checked before committed is replaced: with pending {usage on} and committed {both off}, a
  // reload keeps the user's edit in pending.
  if (!hasUnsavedEdits()) pending = loaded;
  committed = loaded;
  notifySubscribers();
}
