// The server-bound scenarios: what a request makes the server do once it is let in, and what
// many addresses make it hold together. Each runs on loopback and on the shaped link with a
// listener joining halfway through --seconds and a quiet client (an address of its own, or the
// noisy peer's) pinging ten times a second, so that every run gives the same figures against
// the same goals (Bench::PrintGoals).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench/hostile/Bench.h"
#include "bench/hostile/ProductLog.h"

extern char** environ;

namespace orvane::hostile {

namespace {

// The node database's selective purge of queued results ('!Pc7' with the paths to purge).
constexpr uint32_t kCommandPurgeResults = orvane::wire::FourCharCode("!Pc7");
constexpr double kPingInterval = 0.1;
// A ping unanswered this long counts as unanswered, and the next one is sent.
constexpr double kPingGiveUpSeconds = 5.0;

// Pings the server from one connection ten times a second until stopped, each reply's delay
// noted; the connection reads everything else it is sent.
class QuietClient {
 public:
  QuietClient(const Site& site, const std::string& localHost, const std::string& serverHost)
      : site_(site), localHost_(localHost), serverHost_(serverHost) {}
  ~QuietClient() { Stop(nullptr); }

  void Start() {
    thread_ = OnSite(site_, [this] { Run(); });
  }
  // Stops it; its figures go into row.
  void Stop(PeerRow* row) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (row == nullptr) return;
    row->replyMs = replies_;
    row->unansweredPings = unanswered_;
    if (!error_.empty()) row->notes.push_back("quiet client: " + error_);
  }

 private:
  void Run() {
    WireTcpConnection connection;
    if (!connection.Connect(WireAddress{serverHost_, site_.attackers.port}, kTimeoutMs, &error_,
                            localHost_))
      return;
    FrameDecoder decoder;
    while (!stop_) {
      const Clock::time_point sent = Clock::now();
      const PongResult pong = AwaitPong(connection, decoder, kPingGiveUpSeconds, nullptr);
      if (pong == PongResult::kClosed) {
        error_ = "closed by the server";
        return;
      }
      if (pong == PongResult::kPong)
        replies_.push_back(SecondsSince(sent) * 1000.0);
      else
        ++unanswered_;
      SleepSeconds(std::max(0.0, kPingInterval - SecondsSince(sent)));
    }
  }

  const Site& site_;
  std::string localHost_, serverHost_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<double> replies_;
  size_t unanswered_ = 0;
  std::string error_;
};

}  // namespace

// The attackers' own address as a connection's local host (empty: the system's choice).
std::string AttackerLocalHost(const Site& site) {
  return site.link != nullptr ? ShapedLink::kAttackerAddress : "::1";
}

// Opens count connections from localHost to serverHost; how many opened.
size_t OpenFrom(const Site& site, size_t count, const std::string& localHost,
                const std::string& serverHost, Connections* out, std::string* error) {
  size_t opened = 0;
  OnSite(site, [&] {
    for (; opened < count; ++opened) {
      auto connection = std::make_unique<WireTcpConnection>();
      if (!connection->Connect(WireAddress{serverHost, site.attackers.port}, kTimeoutMs, error,
                               localHost))
        break;
      out->push_back(std::move(connection));
    }
  }).join();
  return opened;
}

// Runs attack with a quiet client from an address of its own (the last fresh IPv4 one) or, with
// sameAddress, from the attackers' address.
bool WithQuietClient(PeerAttack& a, bool sameAddress, const std::function<bool()>& attack) {
  QuietClient quiet(a.site, sameAddress ? AttackerLocalHost(a.site) : a.site.freshIPv4.back(),
                    sameAddress ? a.site.attackers.host : a.site.freshServerIPv4);
  quiet.Start();
  const bool attacked = attack();
  quiet.Stop(&a.row);
  return attacked;
}

namespace {

// Reads and drops what the connections are sent for seconds; the bytes read.
uint64_t ReadFor(Connections& connections, double seconds) {
  const Clock::time_point start = Clock::now();
  std::vector<uint8_t> bytes;
  std::string ignored;
  uint64_t read = 0;
  while (SecondsSince(start) < seconds) {
    std::vector<pollfd> fds;
    for (const auto& connection : connections) fds.push_back({connection->Handle(), POLLIN, 0});
    (void)poll(fds.data(), fds.size(), 10);
    for (auto& connection : connections) {
      bytes.clear();
      if (connection->ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kData)
        read += bytes.size();
    }
  }
  return read;
}

// fresh-askers: one address stores what it may over four connections, then fresh addresses each
// ask once for all of it and read the replies.
constexpr size_t kStoringConnections = kStoredSetConnections;
constexpr size_t kStoredNodesEach = kStoredSetNodesEach;
constexpr size_t kStoredNodeBytes = kStoredSetNodeBytes;
constexpr size_t kFreshAskers = 40;

bool AttackFreshAskers(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    Connections askers;
    size_t opened = 0;
    for (size_t i = 0; i < kFreshAskers; ++i)
      opened += OpenFrom(a.site, 1, a.site.freshIPv4[i], a.site.freshServerIPv4, &askers, error);
    size_t asked = 0;
    std::string ignored;
    for (auto& asker : askers)
      asked +=
          asker->SendAll(KeysFrame(orvane::wire::kCommandGetData, "bulk/*"), kTimeoutMs, &ignored)
              ? 1u
              : 0u;
    const uint64_t read = ReadFor(askers, a.options.floodSeconds);
    a.AttackersDone();
    a.row.result = Format("askers read %.1f MiB", static_cast<double>(read) / (1024.0 * 1024.0));
    a.Note(
        "%zu of %zu fresh addresses connected, %zu asked once for the 3.75 MiB set; they read "
        "%.1f MiB in %.0f s (%.1f MiB/s)",
        opened, kFreshAskers, asked, static_cast<double>(read) / (1024.0 * 1024.0),
        a.options.floodSeconds,
        static_cast<double>(read) / (1024.0 * 1024.0) / a.options.floodSeconds);
    a.prepared.clear();
    return true;
  });
}

// purges: a subscriber that never reads, its queue filled by its own address's writes (many
// small reports, as a scan's cost goes with the Messages queued), then sends selective purges
// that match nothing, so each scans the whole queue.
constexpr size_t kFillNodeBytes = 128;
constexpr size_t kFillWrites = 65536;  // about 12 MiB of reports queued for the subscriber
constexpr int kPurges = 20000;

// Subscribes a never-reading connection to pattern and has a second connection of its address
// write nodes under it: writes x nodeBytes, all to node (empty: a node of its own each).
bool FillNonReader(PeerAttack& a, const std::string& pattern, const std::string& node,
                   size_t writes, size_t nodeBytes, std::string* error) {
  if (OpenFrom(a.site, 2, AttackerLocalHost(a.site), a.site.attackers.host, &a.prepared, error) < 2)
    return false;
  return FillNonReaderPair(*a.prepared[0], *a.prepared[1], pattern, node, writes, nodeBytes, error);
}

bool PreparePurges(PeerAttack& a, std::string* error) {
  return FillNonReader(a, "q/*", "", kFillWrites, kFillNodeBytes, error);
}

bool AttackPurges(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    WireTcpConnection& subscriber = *a.prepared[0];
    const std::vector<uint8_t> purge = KeysFrame(kCommandPurgeResults, "none/*");
    constexpr int kPurgesPerSend = 500;
    std::vector<uint8_t> batch;
    for (int i = 0; i < kPurgesPerSend; ++i) Append(&batch, purge);
    const Clock::time_point start = Clock::now();
    int sent = 0;
    for (; sent < kPurges; sent += kPurgesPerSend)
      if (!subscriber.SendAll(batch, 10000, error)) break;
    const double took = SecondsSince(start);
    SleepSeconds(std::max(0.0, a.options.floodSeconds - took));
    a.AttackersDone();
    a.Note("%d selective purges (%zu bytes each) sent in %.1f s against %zu reports queued", sent,
           purge.size(), took, kFillWrites);
    a.prepared.clear();
    return true;
  });
}

// supersede: writes that replace one node, reported to a subscriber that never reads; then the
// subscriber reads: what was really queued for it, and whether the server closed it.
constexpr size_t kSupersedingWrites = 600;
constexpr size_t kSupersedingBytes = 64 * 1024;

bool PrepareSupersede(PeerAttack&, std::string*) { return true; }

bool AttackSupersede(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    const Clock::time_point start = Clock::now();
    if (!FillNonReader(a, "s/*", "s/one", kSupersedingWrites, kSupersedingBytes, error))
      return false;
    const double took = SecondsSince(start);
    SleepSeconds(std::max(0.0, a.options.floodSeconds - took));
    a.AttackersDone();
    uint64_t received = 0;
    const double closedAfter = WaitForClose(*a.prepared[0], 3.0, &received);
    a.row.result = Format("subscriber %s, read %.2f MiB", closedAfter >= 0 ? "closed" : "kept",
                          static_cast<double>(received) / (1024.0 * 1024.0));
    a.Note(
        "%zu writes of 64 KiB to one node in %.1f s; the subscriber then read %.2f MiB and "
        "was %s",
        kSupersedingWrites, took, static_cast<double>(received) / (1024.0 * 1024.0),
        closedAfter >= 0 ? "closed" : "kept");
    a.prepared.clear();
    return true;
  });
}

// addresses200: 99 IPv4 and 100 IPv6 addresses (one /64), one connection each, all at once, each
// storing 16 nodes of 60 KiB (what a connection may store) and asking for a pong, for at most
// --seconds: the server takes what its limits let it in that time.
bool AttackManyAddresses(PeerAttack& a, std::string*) {
  return WithQuietClient(a, false, [&] {
    std::vector<std::pair<std::string, std::string>> peers;  // local, server
    for (size_t i = 0; i + 1 < a.site.freshIPv4.size(); ++i)
      peers.emplace_back(a.site.freshIPv4[i], a.site.freshServerIPv4);
    for (const std::string& host : a.site.freshIPv6)
      peers.emplace_back(host, a.site.freshServerIPv6);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(a.options.floodSeconds));
    std::vector<uint8_t> writes;
    for (size_t n = 0; n < kStoredNodesEach; ++n)
      Append(&writes, SetDataFrame({"own/n" + std::to_string(n)}, kStoredNodeBytes));
    std::atomic<size_t> stored{0}, refused{0}, unsent{0}, unanswered{0}, failed{0};
    Connections kept(peers.size());
    std::vector<std::thread> storers;
    for (size_t i = 0; i < peers.size(); ++i) {
      storers.push_back(OnSite(a.site, [&, i] {
        auto connection = std::make_unique<WireTcpConnection>();
        std::string ignored;
        if (!connection->Connect(WireAddress{peers[i].second, a.site.attackers.port}, kTimeoutMs,
                                 &ignored, peers[i].first)) {
          ++failed;
          return;
        }
        FrameDecoder decoder;
        size_t refusals = 0;
        if (!connection->SendAll(writes, std::max(1, MillisecondsUntil(deadline)), &ignored)) {
          ++unsent;
        } else if (AwaitPong(*connection, decoder,
                             std::max(0.001, MillisecondsUntil(deadline) / 1000.0),
                             [&](const WireMessage&) { ++refusals; }) != PongResult::kPong) {
          ++unanswered;
        } else {
          ++(refusals == 0 ? stored : refused);
        }
        kept[i] = std::move(connection);
      }));
    }
    for (std::thread& storer : storers) storer.join();
    a.AttackersDone();
    a.row.result = Format("%zu of %zu stored all", stored.load(), peers.size());
    a.Note(
        "%zu addresses (IPv4 and IPv6) each wrote 960 KiB within %.0f s: %zu stored all, %zu "
        "refused, %zu still sending, %zu without pong, %zu could not connect",
        peers.size(), a.options.floodSeconds, stored.load(), refused.load(), unsent.load(),
        unanswered.load(), failed.load());
    return true;
  });
}

// quiet-noisy: one address, a connection flooding compressed user messages (reading what it is
// sent) and a quiet one pinging: how long do the quiet one's replies take?
bool AttackQuietAndNoisy(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, true, [&] {
    Connections noisy;
    if (OpenFrom(a.site, 1, AttackerLocalHost(a.site), a.site.attackers.host, &noisy, error) < 1)
      return false;
    std::atomic<uint64_t> bytes{0};
    const double rate = Flood(*noisy[0], 100.0, a.options.floodSeconds,
                              CompressedUserMessageFrame(1), &bytes, true);
    a.AttackersDone();
    a.Note(
        "the noisy connection sent %.0f compressed user messages a second (inflating to "
        "250 KiB), %.1f MiB on the wire",
        rate, static_cast<double>(bytes.load()) / (1024.0 * 1024.0));
    return true;
  });
}

// quiet-idle: one address, a connection that sends one user message of 120 KB (reflected to
// every listener), its socket delivering it in pieces of 16 KiB, the last with a ping, and then
// stays connected and silent, reading what it is sent; a quiet one pings beside it on an engine
// of the run's own: how long do the quiet one's replies take?
constexpr size_t kIdleSiblingMessageBytes = 120 * 1000;
constexpr size_t kIdleSiblingPieceBytes = 16 * 1024;

bool AttackQuietAndIdle(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, true, [&] {
    Connections noisy;
    if (OpenFrom(a.site, 1, AttackerLocalHost(a.site), a.site.attackers.host, &noisy, error) < 1)
      return false;
    std::vector<uint8_t> bytes = UserMessageFrame(0, kIdleSiblingMessageBytes);
    WireMessage ping(orvane::wire::kCommandPing);
    (void)ping.AddInt32("n", 1);
    Append(&bytes, FrameDecoder::Encode(ping));
    for (size_t offset = 0; offset < bytes.size(); offset += kIdleSiblingPieceBytes) {
      const size_t end = std::min(bytes.size(), offset + kIdleSiblingPieceBytes);
      const std::vector<uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
      if (!noisy[0]->SendAll(piece, kTimeoutMs, error)) return false;
      SleepSeconds(0.002);
    }
    a.AttackersDone();
    const uint64_t read = ReadFor(noisy, a.options.floodSeconds);
    a.Note(
        "the noisy connection sent one user message of %zu bytes and a ping in pieces of "
        "%zu bytes, then stayed silent (it read %llu bytes)",
        kIdleSiblingMessageBytes, kIdleSiblingPieceBytes, static_cast<unsigned long long>(read));
    return true;
  });
}

// loglock: the engine logs as the product does (ProductLog: the shared log file, locked for each
// line), and another process holds the log's lock file for kLockSeconds while the listener
// joins.
constexpr double kLockSeconds = 10.0;

bool AttackLogLock(PeerAttack& a, std::string* error) {
  ProductLog log;
  if (!log.Open(error)) return false;
  return WithQuietClient(a, false, [&] {
    // flock(1) holds the lock in a process of its own, as a host stopped in a debugger would.
    const std::string seconds = Format("%.0f", kLockSeconds);
    const std::string lockPath = log.LockPath();
    const char* argv[] = {"flock", lockPath.c_str(), "sleep", seconds.c_str(), nullptr};
    pid_t holder = -1;
    if (posix_spawnp(&holder, "flock", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      *error = "flock(1) could not be started";
      return false;
    }
    const Clock::time_point start = Clock::now();
    int status = 0;
    (void)waitpid(holder, &status, 0);
    const double held = SecondsSince(start);
    a.AttackersDone();
    a.Note("another process held %s for %.1f s; the engine's log took %llu lines meanwhile",
           lockPath.c_str(), held, static_cast<unsigned long long>(log.Lines()));
    return true;
  });
}

}  // namespace

bool PrepareStoredSet(PeerAttack& a, std::string* error) {
  if (OpenFrom(a.site, kStoredSetConnections, AttackerLocalHost(a.site), a.site.attackers.host,
               &a.prepared, error) < kStoredSetConnections)
    return false;
  for (size_t c = 0; c < kStoredSetConnections; ++c) {
    std::vector<uint8_t> writes;
    for (size_t i = 0; i < kStoredSetNodesEach; ++i)
      Append(&writes, SetDataFrame({"bulk/c" + std::to_string(c) + "n" + std::to_string(i)},
                                   kStoredSetNodeBytes));
    FrameDecoder decoder;
    if (!a.prepared[c]->SendAll(writes, 60000, error) ||
        AwaitPong(*a.prepared[c], decoder, 60.0, nullptr) != PongResult::kPong) {
      *error = "the stored set was not taken";
      return false;
    }
  }
  return true;
}

std::vector<PeerScenario> ServerBoundScenarios() {
  return {
      {"fresh-askers", false,
       "one address stores 64 nodes of 60 KiB over 4 connections; then 40 fresh addresses each "
       "send one GETDATA for them and read the replies",
       PrepareStoredSet, AttackFreshAskers, true},
      {"purges", false,
       "a subscriber that never reads, 65,536 small reports (about 12 MiB) queued for it by its "
       "own address's writes, sends 20,000 selective purges that match nothing",
       PreparePurges, AttackPurges, true},
      {"supersede", false,
       "600 writes of 64 KiB to one node, reported to a subscriber of the same address that never "
       "reads; then it reads",
       PrepareSupersede, AttackSupersede, true},
      {"addresses200", false,
       "99 IPv4 and 100 IPv6 addresses (one /64) each store 16 nodes of 60 KiB from one "
       "connection, all at once, for --seconds",
       nullptr, AttackManyAddresses, true},
      {"quiet-noisy", false,
       "one address: a connection sends 100 compressed user messages (inflating to 250 KiB) a "
       "second while a second one pings",
       nullptr, AttackQuietAndNoisy, true},
      {"quiet-idle", false,
       "one address: a connection sends one user message of 120 KB in pieces and a ping, then "
       "stays connected and silent, while a second one pings",
       nullptr, AttackQuietAndIdle, true},
      {"loglock", false,
       "the engine logs to the product's shared log file; another process holds its lock for "
       "10 s while a listener joins",
       nullptr, AttackLogLock, true},
  };
}

}  // namespace orvane::hostile
