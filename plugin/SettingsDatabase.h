#ifndef PLUGIN_SETTINGSDATABASE_H
#define PLUGIN_SETTINGSDATABASE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_events/juce_events.h>

#include "plugin/SubscriberList.h"
#include "plugin/Subscription.h"

namespace SQLite {
class Database;
}

// The plug-in's persistent per-user key-value store: one SQLite file in the roaming
// application-data folder with the table kvstore (text keys, blob values). One instance serves
// the whole process (getSettingsDatabase). Other processes (other hosts running the plug-in)
// may write the same file, so it polls SQLite's data version once a second on the message
// thread and tells its subscribers when another connection committed a change; writes through
// this connection notify nobody through the poll.
//
// Failures: open throws (std::runtime_error naming the folder that cannot be made and the
// system's reason, SQLite's exception otherwise); getSettingsDatabase logs that (openOrLog)
// and goes on without a connection, where put does nothing and get returns nothing. put throws SQLite's failures to
// its caller; get returns an empty vector for a missing, empty or non-blob value. A failing poll
// is logged and tried again at the next tick. Only bound parameters reach SQL.
//
// Threads: made by the first thread that asks (a processor constructor), then used from the
// message thread (timer, screens) and processor constructors. The connection is opened
// serialized and its pointer guarded by a lock; the subscriber list has its own lock. Neither
// is for the audio thread.
class SettingsDatabase : public juce::Timer {
 public:
  static constexpr int kPollIntervalMillis = 1000;
  static constexpr int kBusyTimeoutMillis = 1000;

  struct Location {
    juce::String applicationName;
    juce::String fileName;
    juce::String fileExtension;
    juce::String companyName;

    bool operator==(const Location& other) const {
      return applicationName == other.applicationName && fileName == other.fileName &&
             fileExtension == other.fileExtension && companyName == other.companyName;
    }
    bool operator!=(const Location& other) const { return !(*this == other); }
  };

  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    virtual void settingsDatabaseChanged(SettingsDatabase& database) = 0;

    Subscription subscription;
  };

  // "Orvane sender.settings" in Quenlow/Orvane of the roaming folder.
  static Location getProcessLocation();

  SettingsDatabase();
  ~SettingsDatabase() override;

  // Opens (creating when missing) the file of location and its table; the same location again
  // does nothing. Throws on failure.
  void open(const Location& newLocation);
  // open, with a failure logged instead of thrown: one error line that says what failed (the
  // folder or the file, with its path), the system's or SQLite's reason in brackets, and that
  // settings are not saved. The database then stays without a connection.
  void openOrLog(const Location& newLocation);

  void put(const char* key, const void* data, int size);
  void put(const char* key, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> get(const char* key) const;

  // Replays settingsDatabaseChanged to the new subscriber.
  void subscribe(Subscriber* subscriber);

  // The poll: once a second on the message thread; tests call it directly.
  void timerCallback() override;

  const juce::String& getPath() const { return path; }
  bool isOpen() const;

 private:
  Location location;
  juce::String path;
  std::unique_ptr<SQLite::Database> database;
  SubscriberList<Subscriber> subscribers;
  int lastDataVersion = 0;
  mutable std::mutex databaseMutex;
};

// The process-wide database, made and opened on first use (thread-safe); a failure to open is
// logged and leaves it without a connection.
SettingsDatabase* getSettingsDatabase();

#endif
