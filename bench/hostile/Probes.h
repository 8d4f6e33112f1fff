// Probes of this process: descriptors, a thread's CPU time, one moment's figures.
#pragma once

#include "bench/KernelSocketQueues.h"
#include "bench/hostile/ShapedLink.h"

namespace orvane::hostile {

// ---------------------------------------------------------------------------------------------
// Probes of this process for the peer scenarios: descriptors, the server thread's CPU time

inline size_t CountDescriptorsOnce() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  closedir(folder);
  return count > 0 ? count - 1 : 0;  // not the one reading the folder
}

// The descriptors this process has open (the engine's and the bench's own): the fewest of three
// counts, since the bench's own probes (the RSS sampler's) hold one for a moment now and then.
inline size_t OpenDescriptors() {
  return std::min({CountDescriptorsOnce(), CountDescriptorsOnce(), CountDescriptorsOnce()});
}

// The CPU time a thread of this process has used, the thread found by its name (as top -H
// shows it).
class ThreadCpu {
 public:
  bool Find(const std::string& name) {
    statPath_.clear();
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + entry->d_name;
      std::ifstream comm(task + "/comm");
      std::string threadName;
      if (std::getline(comm, threadName) && threadName == name) statPath_ = task + "/stat";
    }
    closedir(tasks);
    return !statPath_.empty();
  }

  // Seconds of user and system time; 0 when the thread is not known.
  double Seconds() const {
    std::ifstream stat(statPath_);
    std::string text;
    if (statPath_.empty() || !std::getline(stat, text)) return 0;
    // The name in parentheses may hold spaces; the fields after it start with the state (3rd).
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 1));
    std::string skipped;
    for (int field = 3; field <= 13; ++field) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  std::string statPath_;
};

// What the process looks like at one moment.
struct Probe {
  Clock::time_point when;
  uint64_t rss = 0;
  size_t descriptors = 0;
  uint64_t logLines = 0;
  double serverCpu = 0;   // seconds
  uint64_t linkSent = 0;  // bytes the server's end of the shaped link sent (0 without a link)
};

// The bytes waiting in every TCP socket of this process, the server's and the peers' ends (what
// is not yet sent or acknowledged, and what has arrived unread): what the peers made the kernel
// hold for them, the queues inside the server aside.
inline uint64_t KernelQueuedBytes() { return orvane_bench::KernelStreamQueuedBytes(true); }

inline Probe TakeProbe(const ThreadCpu& serverThread) {
  Probe probe;
  probe.when = Clock::now();
  probe.rss = ResidentBytes();
  probe.descriptors = OpenDescriptors();
  probe.logLines = gLogLines;
  probe.serverCpu = serverThread.Seconds();
  uint64_t received = 0;
  ShapedLink::Counters(&probe.linkSent, &received);
  return probe;
}

inline double SecondsBetween(const Probe& from, const Probe& to) {
  return std::chrono::duration<double>(to.when - from.when).count();
}

}  // namespace orvane::hostile
