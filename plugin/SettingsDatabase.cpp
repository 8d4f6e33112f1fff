#include "plugin/SettingsDatabase.h"

#include <exception>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>

#include "plugin/Logging.h"

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kvstore (key TEXT PRIMARY KEY, value BLOB)";
// Keys are the primary key, so putting a key twice keeps only the later value.
constexpr const char* kPut = "INSERT OR REPLACE INTO kvstore (key, value) VALUES (?, ?)";
constexpr const char* kGet = "SELECT value FROM kvstore WHERE key = ?";
// SQLite changes this value only for commits made by other connections, so writes through this
// connection never trigger the poll's notification.
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kNotSavedConsequence =
    ". Settings are not saved; the plug-in works with its default settings";

}  // namespace

SettingsDatabase::Location SettingsDatabase::getProcessLocation() {
  Location processLocation;
  processLocation.companyName = "Quenlow";
  processLocation.applicationName = "Orvane";
  processLocation.fileName = "Orvane sender";
  processLocation.fileExtension = ".settings";
  return processLocation;
}

SettingsDatabase::SettingsDatabase() { startTimer(kPollIntervalMillis); }

SettingsDatabase::~SettingsDatabase() { stopTimer(); }

void SettingsDatabase::open(const Location& newLocation) {
  std::lock_guard<std::mutex> lock(databaseMutex);
  // A repeated location returns before touching the connection, so the connection that is already
  // open stays in use.
  if (newLocation == location) return;
  location = newLocation;
  const juce::File file =
      juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
          .getChildFile(location.companyName)
          .getChildFile(location.applicationName)
          .getChildFile(location.fileName)
          .withFileExtension(location.fileExtension);
  path = file.getFullPathName();

  const juce::File folder = file.getParentDirectory();
  const juce::Result created = folder.createDirectory();
  if (created.failed()) {
    throw std::runtime_error("Couldn't create the settings database's folder " +
                             folder.getFullPathName().toStdString() + " [" +
                             created.getErrorMessage().toStdString() + "]");
  }

  // The old connection is closed first; if the constructor below throws, database stays null and
  // put and get fall back to doing nothing.
  database.reset();
  database = std::make_unique<SQLite::Database>(
      path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
      kBusyTimeoutMillis);
  // A table that cannot be made also drops the new connection, so isOpen reports false instead of
  // a connection that has no table.
  try {
    database->exec(kCreateTable);
  } catch (...) {
    database.reset();
    throw;
  }
}

void SettingsDatabase::openOrLog(const Location& newLocation) {
  // Each line says what failed, the system's or SQLite's reason, and what it means for the user.
  try {
    open(newLocation);
  } catch (const SQLite::Exception& e) {
    // getPath already names the new file here, because open sets path before it opens the
    // connection.
    logError("Couldn't open the settings database {} [{}]{}", getPath().toStdString(),
             e.what(), kNotSavedConsequence);
  } catch (const std::exception& e) {
    logError("{}{}", e.what(), kNotSavedConsequence);
  } catch (...) {
    logError("Caught unknown exception{}", kNotSavedConsequence);
  }
}

bool SettingsDatabase::isOpen() const {
  std::lock_guard<std::mutex> lock(databaseMutex);
  return database != nullptr;
}

void SettingsDatabase::put(const char* key, const void* data, int size) {
  std::lock_guard<std::mutex> lock(databaseMutex);
  if (!database) return;
  SQLite::Statement statement(*database, kPut);
  statement.bind(1, key);
  statement.bind(2, data, size);
  statement.exec();
}

void SettingsDatabase::put(const char* key, const std::vector<uint8_t>& bytes) {
  put(key, bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<uint8_t> SettingsDatabase::get(const char* key) const {
  std::lock_guard<std::mutex> lock(databaseMutex);
  if (!database) return {};
  SQLite::Statement statement(*database, kGet);
  statement.bind(1, key);
  // A missing key, a non-blob value and an empty blob all give the same empty vector.
  if (!statement.executeStep()) return {};
  const SQLite::Column value = statement.getColumn(0);
  if (!value.isBlob()) return {};
  const auto* bytes = static_cast<const uint8_t*>(value.getBlob());
  const int size = value.getBytes();
  if (bytes == nullptr || size <= 0) return {};
  return std::vector<uint8_t>(bytes, bytes + size);
}

void SettingsDatabase::subscribe(Subscriber* subscriber) {
  subscribers.subscribe(subscriber, [this](Subscriber& s) { s.settingsDatabaseChanged(*this); });
}

void SettingsDatabase::timerCallback() {
  try {
    int dataVersion = 0;
    {
      std::lock_guard<std::mutex> lock(databaseMutex);
      // Without a connection the poll returns early on each tick and tries again a second later.
      if (!database) return;
      SQLite::Statement statement(*database, kDataVersion);
      if (!statement.executeStep()) return;
      dataVersion = statement.getColumn(0).getInt();
    }
    // lastDataVersion starts at 0, so the first successful poll notifies every subscriber unless
    // the version it reads is 0.
    if (dataVersion == lastDataVersion) return;
    lastDataVersion = dataVersion;
    // Subscribers read the database back: they are called without its lock.
    subscribers.notify([this](Subscriber& s) { s.settingsDatabaseChanged(*this); });
    logTrace("Updated settings database: {}", path.toStdString());
  } catch (const std::exception& e) {
    logError("{}", e.what());
  } catch (...) {
    logError("Caught unknown exception");
  }
}

// The static instance is made once, thread-safely, and call_once tries to open it only on the
// first call, so a failed open is never tried again by later calls.
SettingsDatabase* getSettingsDatabase() {
  static SettingsDatabase instance;
  static std::once_flag opened;
  std::call_once(opened, [] { instance.openOrLog(SettingsDatabase::getProcessLocation()); });
  return &instance;
}
