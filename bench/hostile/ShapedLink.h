// The shaped link: a veth pair to a namespace of its own, each end through a token bucket.
#pragma once

#include "bench/hostile/Witness.h"

namespace orvane::hostile {

inline bool RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
  return status == 0;
}

// A veth pair between this namespace (the server's end, kServerAddress) and a namespace of its
// own (the far end), each end sending through a token bucket of mbit Mbit/s (100 by default).
// Code runs on the far side through RunFar; sockets belong to the namespace of the thread that
// made them.
class ShapedLink {
 public:
  static constexpr const char* kServerAddress = "10.77.0.1";
  static constexpr const char* kFarAddress = "10.77.0.2";
  static constexpr const char* kServerEnd = "orvbench-s";

  ~ShapedLink() {
    if (farNamespace_ >= 0) close(farNamespace_);
    (void)std::system("ip link del orvbench-s 2>/dev/null");
  }

  explicit ShapedLink(int mbit = 100) : mbit_(mbit) {}

  bool SetUp() {
    const std::string shape =
        " root tbf rate " + std::to_string(mbit_) + "mbit burst 32kb latency 50ms";
    if (!RunCommand("ip link add orvbench-s type veth peer name orvbench-f") ||
        !RunCommand("ip addr add 10.77.0.1/24 dev orvbench-s") ||
        !RunCommand("ip link set orvbench-s up") ||
        !RunCommand("tc qdisc add dev orvbench-s" + shape))
      return false;
    // The far namespace: a thread moves into a new one, the far end is moved to it, and the
    // thread (whose commands run there) sets it up; its namespace lives on through the handle.
    std::mutex mutex;
    std::condition_variable changed;
    pid_t tid = 0;
    bool moved = false, ok = false, done = false;
    std::thread far([&] {
      bool entered = unshare(CLONE_NEWNET) == 0;
      const int handle = entered ? open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC) : -1;
      {
        std::unique_lock<std::mutex> lock(mutex);
        farNamespace_ = handle;
        tid = handle >= 0 ? static_cast<pid_t>(syscall(SYS_gettid)) : -1;
        changed.notify_all();
        changed.wait(lock, [&] { return moved; });
      }
      const bool set = handle >= 0 && RunCommand("ip link set lo up") &&
                       RunCommand("ip addr add 10.77.0.2/24 dev orvbench-f") &&
                       RunCommand("ip link set orvbench-f up") &&
                       RunCommand("tc qdisc add dev orvbench-f" + shape);
      std::lock_guard<std::mutex> lock(mutex);
      ok = set;
      done = true;
      changed.notify_all();
    });
    bool linkMoved = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return tid != 0; });
    }
    if (tid > 0) linkMoved = RunCommand("ip link set orvbench-f netns " + std::to_string(tid));
    {
      std::unique_lock<std::mutex> lock(mutex);
      moved = true;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    }
    far.join();
    return linkMoved && ok;
  }

  // Moves the calling thread into the far namespace.
  bool EnterFar() const {
    if (setns(farNamespace_, CLONE_NEWNET) == 0) return true;
    std::fprintf(stderr, "setns failed\n");
    return false;
  }

  // Runs fn on a thread in the far namespace and waits for it.
  template <typename Fn>
  void RunFar(Fn fn) const {
    std::thread thread([&] {
      if (EnterFar()) fn();
    });
    thread.join();
  }

  // A second address at each end for peers on the listeners' side that are not the listeners:
  // connecting to kAttackerServerAddress, a far thread's connection comes from kAttackerAddress
  // and crosses the shaped link as the listeners' do.
  static constexpr const char* kAttackerServerAddress = "10.77.1.1";
  static constexpr const char* kAttackerAddress = "10.77.1.2";
  bool AddAttackerAddresses() const {
    bool far = false;
    RunFar([&] {
      far = RunCommand(std::string("ip addr add ") + kAttackerAddress + "/24 dev orvbench-f");
    });
    return far && RunCommand(std::string("ip addr add ") + kAttackerServerAddress + "/24 dev " +
                             kServerEnd);
  }

  // Bytes the server's end has sent and received.
  static void Counters(uint64_t* sent, uint64_t* received) {
    *sent = *received = 0;
    FILE* file = std::fopen("/proc/self/net/dev", "r");
    if (file == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
      const char* name = std::strstr(line, kServerEnd);
      if (name == nullptr) continue;
      unsigned long long values[9] = {};
      std::istringstream in(std::strchr(name, ':') + 1);
      for (unsigned long long& value : values) in >> value;
      *received = values[0];
      *sent = values[8];
    }
    std::fclose(file);
  }

 private:
  int mbit_;
  int farNamespace_ = -1;
};

struct ShapedRow {
  std::string attack;
  WitnessReport witness;
  bool witnessKept = true;
  double egressAboveIdle = 0;  // MiB/s
  double idleEgress = 0;       // MiB/s
  double attackerMiB = 0;
  double sentPerByte = 0;
  std::string late;
  std::vector<std::string> notes;
};

}  // namespace orvane::hostile
