#ifndef PLUGIN_TESTS_SETTINGSTESTSUPPORT_H
#define PLUGIN_TESTS_SETTINGSTESTSUPPORT_H

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "plugin/SettingsDatabase.h"

// A database location of its own for each test, in the test program's temporary HOME.
inline SettingsDatabase::Location testLocation(const std::string& testName) {
  SettingsDatabase::Location location = SettingsDatabase::getProcessLocation();
  location.fileName = juce::String("Orvane sender ") + testName;
  return location;
}

// Runs SQL on the database file with the sqlite3 command-line program, as another process
// writing the same settings would. Returns sqlite3's output; a failure to run it fails the test.
inline std::string runSqlite3(const juce::String& path, const juce::String& sql, bool* ok) {
  juce::ChildProcess sqlite3;
  *ok = sqlite3.start(juce::StringArray{"sqlite3", path, sql},
                      juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
  if (!*ok) return "sqlite3 did not start (install the Debian package sqlite3)";
  const std::string output = sqlite3.readAllProcessOutput().toStdString();
  *ok = sqlite3.getExitCode() == 0;
  return output;
}

inline juce::String hexLiteral(const std::vector<uint8_t>& bytes) {
  return "X'" + juce::String::toHexString(bytes.data(), static_cast<int>(bytes.size()), 0) + "'";
}

class CountingDatabaseSubscriber : public SettingsDatabase::Subscriber {
 public:
  void settingsDatabaseChanged(SettingsDatabase&) override { ++calls; }
  int calls = 0;
};

#endif
