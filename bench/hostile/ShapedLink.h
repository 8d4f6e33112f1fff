// The shaped link: a veth pair to a namespace of its own, each end through a token bucket.
#pragma once

#include "bench/hostile/Witness.h"

namespace orvane::hostile {

inline bool RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
  return status == 0;
}

// How the link is shaped: its rate, how long its queue holds (tbf's latency: a NIC's or a
// switch port's short queue, or a deep one), and where it drops.
struct LinkShape {
  int mbit = 100;
  int queueMs = 50;
  // false: each end of the veth pair sends through the token bucket, so the server's own qdisc
  // drops what the link cannot carry. true: the pair runs through a middle namespace that
  // bridges its two sides and sends each way through the token bucket (a switch port or an
  // access point slower than the sender's NIC); the server's end is not shaped, and what is
  // dropped is dropped beyond the sender's host, unseen by its sockets.
  bool farHop = false;
  std::string Describe() const {
    return Format("%d Mbit/s, queue %d ms, %s", mbit, queueMs,
                  farHop ? "shaped beyond the sender's host (a middle hop)"
                         : "shaped at both ends of the link");
  }
};

// A veth pair between this namespace (the server's end, kServerAddress) and a namespace of its
// own (the far end), shaped as LinkShape says. Code runs on the far side through RunFar; sockets
// belong to the namespace of the thread that made them.
// How far behind live a listener's audio may come over the link: its queue, and a second for
// resends and scheduling. Later than that, a live listener has played past it.
inline double MostBehindLiveSeconds(const LinkShape& shape) {
  return static_cast<double>(shape.queueMs) / 1000.0 + 1.0;
}

class ShapedLink {
 public:
  static constexpr const char* kServerAddress = "10.77.0.1";
  static constexpr const char* kFarAddress = "10.77.0.2";
  static constexpr const char* kServerEnd = "orvbench-s";

  ~ShapedLink() {
    if (farNamespace_ >= 0) close(farNamespace_);
    if (middleNamespace_ >= 0) close(middleNamespace_);
    (void)std::system("ip link del orvbench-s 2>/dev/null");
  }

  explicit ShapedLink(int mbit = 100) { shape_.mbit = mbit; }
  explicit ShapedLink(const LinkShape& shape) : shape_(shape) {}

  const LinkShape& Shape() const { return shape_; }

  bool SetUp() {
    const std::string shape = " root tbf rate " + std::to_string(shape_.mbit) +
                              "mbit burst 32kb latency " + std::to_string(shape_.queueMs) + "ms";
    farNamespace_ = NewNamespace();
    if (farNamespace_ < 0) return false;
    const std::string far = NamespacePath(farNamespace_);
    if (!shape_.farHop) {
      return RunCommand("ip link add orvbench-s type veth peer name orvbench-f netns " + far) &&
             RunCommand("ip addr add 10.77.0.1/24 dev orvbench-s") &&
             RunCommand("ip link set orvbench-s up") &&
             RunCommand("tc qdisc add dev orvbench-s" + shape) && SetUpFarEnd(shape);
    }
    middleNamespace_ = NewNamespace();
    if (middleNamespace_ < 0) return false;
    const std::string middle = NamespacePath(middleNamespace_);
    if (!RunCommand("ip link add orvbench-s type veth peer name orvbench-ms netns " + middle) ||
        !RunCommand("ip addr add 10.77.0.1/24 dev orvbench-s") ||
        !RunCommand("ip link set orvbench-s up") ||
        !RunCommand("ip link add orvbench-mf type veth peer name orvbench-f netns " + far) ||
        !RunCommand("ip link set orvbench-mf netns " + middle))
      return false;
    bool bridged = false;
    RunIn(middleNamespace_, [&] {
      bridged = RunCommand("ip link set lo up") &&
                RunCommand("ip link add orvbench-br type bridge") &&
                RunCommand("ip link set orvbench-ms master orvbench-br") &&
                RunCommand("ip link set orvbench-mf master orvbench-br") &&
                RunCommand("ip link set orvbench-ms up") &&
                RunCommand("ip link set orvbench-mf up") &&
                RunCommand("ip link set orvbench-br up") &&
                RunCommand("tc qdisc add dev orvbench-mf" + shape) &&
                RunCommand("tc qdisc add dev orvbench-ms" + shape);
    });
    return bridged && SetUpFarEnd(std::string());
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
  // A new network namespace, held by the handle returned (-1 on failure): a thread enters it,
  // opens it and ends; the namespace lives on through the handle.
  static int NewNamespace() {
    int handle = -1;
    std::thread([&] {
      if (unshare(CLONE_NEWNET) == 0) handle = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (handle < 0) std::fprintf(stderr, "no new network namespace\n");
    return handle;
  }

  // A path that names the namespace of handle to ip(8) (which opens it).
  static std::string NamespacePath(int handle) {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(handle);
  }

  template <typename Fn>
  static void RunIn(int handle, Fn fn) {
    std::thread thread([&] {
      if (setns(handle, CLONE_NEWNET) == 0)
        fn();
      else
        std::fprintf(stderr, "setns failed\n");
    });
    thread.join();
  }

  // The far end's address; its qdisc shaped when shape is not empty.
  bool SetUpFarEnd(const std::string& shape) {
    bool ok = false;
    RunIn(farNamespace_, [&] {
      ok = RunCommand("ip link set lo up") &&
           RunCommand("ip addr add 10.77.0.2/24 dev orvbench-f") &&
           RunCommand("ip link set orvbench-f up") &&
           (shape.empty() || RunCommand("tc qdisc add dev orvbench-f" + shape));
    });
    return ok;
  }

  LinkShape shape_;
  int farNamespace_ = -1;
  int middleNamespace_ = -1;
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
