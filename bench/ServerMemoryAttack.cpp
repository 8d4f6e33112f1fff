// What a peer's attack leaves a running server holding: the server is another process (the
// product, e.g. the plug-in in jalv started by scripts/run-plugin), reached at --server=HOST:PORT,
// its resident memory read from /proc/PID/status (--pid). One attack a run, as the hostile-peer
// stream bench's peer scenarios of the same names make it (memory the allocator kept from an
// earlier attack hides what a later one grows: give each its own server process):
//   purges: a subscriber that never reads has 65,536 small reports (about 12 MiB) queued for it
//     by its own address's writes, then sends 20,000 selective purges that match nothing;
//   supersede: 600 writes of 64 KiB to one node, reported to a subscriber of the same address
//     that never reads; then the subscriber reads for up to 3 s;
//   hoard1, hoard20: distinct 16-byte nodes under each connection's own session, as fast as the
//     server takes them, until a reply refuses them or --seconds pass, from 1 or 20 connections;
//   writers20: 20 connections of other addresses each write 4 KiB nodes, 8 MiB each, all
//     reported to one subscriber that never reads.
// Every attacking connection is closed at the attack's end. Printed: RSS idle (before the attack,
// after --idle seconds), at its peak (sampled every 10 ms), when the attackers have gone, and
// --rss-later seconds (10,30) after that, each also above idle.
// Connects only to HOST (loopback, in the namespace the driver made:
// scripts/product-memory-attack).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile/Peers.h"

namespace orvane::hostile {
namespace {

struct AttackOptions {
  WireAddress server;
  int pid = 0;
  std::string attack;
  double seconds = 6.0;
  double idleSeconds = 3.0;
  std::vector<double> later{10.0, 30.0};
};

// The process's resident memory (VmRSS), in bytes; 0 when it cannot be read.
uint64_t ProcessRss(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    uint64_t kib = 0;
    in >> kib;
    return kib * 1024;
  }
  return 0;
}

double MiBOf(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The process's peak resident memory while it runs, sampled every 10 ms.
class PeakWatch {
 public:
  explicit PeakWatch(int pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~PeakWatch() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Peak() const { return peak_; }

 private:
  void Run() {
    while (!stop_) {
      const uint64_t rss = ProcessRss(pid_);
      uint64_t seen = peak_.load();
      while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
      }
      SleepSeconds(0.01);
    }
  }
  const int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

bool Open(const WireAddress& server, const std::string& localHost, size_t count, Connections* out,
          std::string* error) {
  for (size_t i = 0; i < count; ++i) {
    auto connection = std::make_unique<WireTcpConnection>();
    if (!connection->Connect(server, kTimeoutMs, error, localHost)) return false;
    out->push_back(std::move(connection));
  }
  return true;
}

// A subscriber to pattern that never reads, and a writer of its address that writes `writes`
// nodes of nodeBytes under it (all to node, or each to a node of its own); both stay in *out.
bool FillNonReader(const AttackOptions& options, const std::string& pattern,
                   const std::string& node, size_t writes, size_t nodeBytes, Connections* out,
                   std::string* error) {
  if (!Open(options.server, "127.0.0.2", 2, out, error)) return false;
  return FillNonReaderPair(*(*out)[0], *(*out)[1], pattern, node, writes, nodeBytes, error);
}

bool Purges(const AttackOptions& options, std::string* error) {
  Connections peers;
  if (!FillNonReader(options, "q/*", "", 65536, 128, &peers, error)) return false;
  const std::vector<uint8_t> purge = KeysFrame(orvane::wire::FourCharCode("!Pc7"), "none/*");
  std::vector<uint8_t> batch;
  for (int i = 0; i < 500; ++i) Append(&batch, purge);
  int sent = 0;
  const Clock::time_point start = Clock::now();
  for (; sent < 20000; sent += 500)
    if (!peers[0]->SendAll(batch, 10000, error)) break;
  std::printf("  %d selective purges sent in %.1f s\n", sent, SecondsSince(start));
  SleepSeconds(std::max(0.0, options.seconds - SecondsSince(start)));
  return true;
}

bool Supersede(const AttackOptions& options, std::string* error) {
  Connections peers;
  const Clock::time_point start = Clock::now();
  if (!FillNonReader(options, "s/*", "s/one", 600, 64 * 1024, &peers, error)) return false;
  SleepSeconds(std::max(0.0, options.seconds - SecondsSince(start)));
  uint64_t received = 0;
  const double closedAfter = WaitForClose(*peers[0], 3.0, &received);
  std::printf("  600 writes of 64 KiB to one node; the subscriber then read %.2f MiB and was %s\n",
              MiBOf(received), closedAfter >= 0 ? "closed" : "kept");
  return true;
}

bool Hoard(const AttackOptions& options, size_t connections, std::string* error) {
  Connections peers;
  if (!Open(options.server, "127.0.0.2", connections, &peers, error)) return false;
  std::vector<uint64_t> written(connections, 0);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < connections; ++i) {
    writers.emplace_back([&, i] {
      WireTcpConnection& connection = *peers[i];
      FrameDecoder decoder;
      bool refused = false;
      const MessageHandler onReply = [&](const WireMessage&) { refused = true; };
      const Clock::time_point start = Clock::now();
      std::string ignored;
      uint64_t next = 0;
      while (SecondsSince(start) < options.seconds && !refused) {
        std::vector<uint8_t> batch;
        for (int write = 0; write < 16; ++write) {
          std::vector<std::string> paths;
          for (int node = 0; node < 64; ++node) paths.push_back("h/n" + std::to_string(next++));
          Append(&batch, SetDataFrame(paths, 16));
        }
        if (!connection.SendAll(batch, 10000, &ignored)) return;
        written[i] += 16 * 64;
        if (!ReadMessages(connection, decoder, onReply)) return;
      }
      (void)AwaitPong(connection, decoder, 20.0, onReply);
    });
  }
  for (std::thread& writer : writers) writer.join();
  uint64_t total = 0;
  for (uint64_t count : written) total += count;
  std::printf("  %llu nodes of 16 bytes written from %zu connections\n",
              static_cast<unsigned long long>(total), connections);
  return true;
}

bool Writers(const AttackOptions& options, std::string* error) {
  Connections subscriber;
  if (!Open(options.server, "127.0.0.2", 1, &subscriber, error)) return false;
  if (!subscriber[0]->SendAll(SubscribeFrame("w/*"), kTimeoutMs, error)) return false;
  FrameDecoder subscriberDecoder;
  SleepSeconds(0.2);
  constexpr size_t kWriters = 20;
  constexpr size_t kNodeBytes = 4096;
  constexpr size_t kWritesEach = 2048;
  Connections peers;
  for (size_t i = 0; i < kWriters; ++i)
    if (!Open(options.server, "127.0.1." + std::to_string(10 + i), 1, &peers, error)) return false;
  std::vector<std::thread> writers;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      WireTcpConnection& connection = *peers[i];
      FrameDecoder decoder;
      std::string ignored;
      for (size_t j = 0; j < kWritesEach && SecondsSince(start) < options.seconds; j += 16) {
        std::vector<uint8_t> batch;
        for (size_t k = j; k < j + 16; ++k)
          Append(&batch, SetDataFrame({"w/n" + std::to_string(k % 64)}, kNodeBytes));
        if (!connection.SendAll(batch, 10000, &ignored)) return;
        if (!ReadMessages(connection, decoder, nullptr)) return;
      }
      (void)AwaitPong(connection, decoder, 20.0, nullptr);
    });
  }
  for (std::thread& writer : writers) writer.join();
  SleepSeconds(std::max(0.0, options.seconds - SecondsSince(start)));
  return true;
}

bool RunAttack(const AttackOptions& options, std::string* error) {
  if (options.attack == "purges") return Purges(options, error);
  if (options.attack == "supersede") return Supersede(options, error);
  if (options.attack == "hoard1") return Hoard(options, 1, error);
  if (options.attack == "hoard20") return Hoard(options, 20, error);
  if (options.attack == "writers20") return Writers(options, error);
  *error = "no such attack: " + options.attack;
  return false;
}

bool Parse(int argc, char** argv, AttackOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) return false;
    const std::string name = arg.substr(2, equals - 2);
    const std::string value = arg.substr(equals + 1);
    if (name == "server") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      options->server.host = value.substr(0, colon);
      options->server.port = static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1));
    } else if (name == "pid") {
      options->pid = std::atoi(value.c_str());
    } else if (name == "attack") {
      options->attack = value;
    } else if (name == "seconds") {
      options->seconds = std::atof(value.c_str());
    } else if (name == "idle") {
      options->idleSeconds = std::atof(value.c_str());
    } else if (name == "rss-later") {
      options->later.clear();
      std::istringstream in(value);
      for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) options->later.push_back(std::atof(item.c_str()));
    } else {
      return false;
    }
  }
  return options->server.port != 0 && options->pid > 0 && !options->attack.empty();
}

}  // namespace
}  // namespace orvane::hostile

int main(int argc, char** argv) {
  using namespace orvane::hostile;
  AttackOptions options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --server=HOST:PORT --pid=PID "
                 "--attack=purges|supersede|hoard1|hoard20|writers20 [--seconds=6] [--idle=3] "
                 "[--rss-later=10,30]\n",
                 argv[0]);
    return 2;
  }
  SleepSeconds(options.idleSeconds);
  const uint64_t idle = ProcessRss(options.pid);
  if (idle == 0) {
    std::fprintf(stderr, "cannot read the resident memory of process %d\n", options.pid);
    return 1;
  }
  std::printf("== %s against %s (process %d)\n", options.attack.c_str(),
              options.server.ToString().c_str(), options.pid);
  std::string error;
  uint64_t peak = 0;
  {
    PeakWatch watch(options.pid);
    if (!RunAttack(options, &error)) {
      std::fprintf(stderr, "%s: %s\n", options.attack.c_str(), error.c_str());
      return 1;
    }
    peak = std::max(watch.Peak(), idle);
  }
  const Clock::time_point gone = Clock::now();
  const uint64_t after = ProcessRss(options.pid);
  std::printf("  RSS idle %.1f MiB, peak %.1f (+%.1f), attackers gone %.1f (+%.1f)\n", MiBOf(idle),
              MiBOf(peak), MiBOf(peak) - MiBOf(idle), MiBOf(after), MiBOf(after) - MiBOf(idle));
  for (double later : options.later) {
    SleepSeconds(std::max(0.0, later - SecondsSince(gone)));
    const uint64_t rss = ProcessRss(options.pid);
    std::printf("  RSS %.0f s after: %.1f MiB (+%.1f)\n", later, MiBOf(rss),
                MiBOf(rss) - MiBOf(idle));
    std::fflush(stdout);
  }
  return 0;
}
