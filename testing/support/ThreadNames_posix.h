#ifndef ORVANE_TESTING_SUPPORT_THREADNAMES_POSIX_H
#define ORVANE_TESTING_SUPPORT_THREADNAMES_POSIX_H

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// The names of this process's live threads as top -H and debuggers show them (Linux's
// /proc/self/task/<tid>/comm), in no particular order.
inline std::vector<std::string> threadNamesOfThisProcess() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

// How long waitForThreadNames rests between two looks at the thread list.
inline constexpr std::chrono::milliseconds kThreadNamePollInterval{1};

// A thread names itself as it begins, a moment after its start has returned: waits (up to
// bound) until every name of expected shows, as often as it is listed there, and returns the
// names last seen.
inline std::vector<std::string> waitForThreadNames(const std::vector<std::string>& expected,
                                                   std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    std::vector<std::string> names = threadNamesOfThisProcess();
    const bool allThere = std::all_of(expected.begin(), expected.end(), [&](const std::string& n) {
      return std::count(names.begin(), names.end(), n) >=
             std::count(expected.begin(), expected.end(), n);
    });
    if (allThere || std::chrono::steady_clock::now() > deadline) return names;
    // A pause between polls, not a bet on timing: a busy poll would take a core from the very
    // threads it waits for on a loaded machine.
    std::this_thread::sleep_for(kThreadNamePollInterval);
  }
}

}  // namespace orvane::testing

#endif
