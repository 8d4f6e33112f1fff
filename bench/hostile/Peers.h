// The peer scenarios' harness: where the attackers are, how they connect and pace themselves,
// and the figures each run collects.
#pragma once

#include <algorithm>
#include <functional>

#include "bench/hostile/Attackers.h"
#include "bench/hostile/Probes.h"
#include "bench/hostile/Witness.h"

namespace orvane::hostile {

// ---------------------------------------------------------------------------------------------
// Where the peers of a peer scenario are, and what they send

// The attackers have an address of their own, never the listeners': a peer is its address, and
// a listener sharing the attacker's would pay for what the attacker does.
struct Site {
  WireAddress attackers;  // where the attackers connect to
  std::string listenerServerHost = "127.0.0.1";
  std::string listenerLocalHost = "127.0.0.1";
  int readers = 0;                   // reading listeners besides the witness
  bool joiner = false;               // a second witness joins mid-attack
  const ShapedLink* link = nullptr;  // null: everyone in this namespace
  // Addresses of their own for peers that must be many (AddFreshAddresses): each connects from
  // one of them to the server's address of its family.
  std::vector<std::string> freshIPv4, freshIPv6;
  std::string freshServerIPv4, freshServerIPv6;
  bool Enter() const { return link == nullptr || link->EnterFar(); }
};

// How many fresh addresses of each family a site has.
constexpr size_t kFreshAddressesPerFamily = 100;

// Gives the site kFreshAddressesPerFamily IPv4 and IPv6 addresses on the attackers' side: on
// loopback 127.0.0.10 onwards (every 127/8 address is local) and fd77:2::10 onwards, one /64,
// on lo; on the shaped link 10.77.1.10 onwards and fd77:1::10 onwards on the far end, so that
// what they send crosses the link. Needs root (scripts/netns-run).
inline bool AddFreshAddresses(Site& site) {
  std::string commands;
  const char* device = site.link != nullptr ? "orvbench-f" : "lo";
  for (size_t i = 0; i < kFreshAddressesPerFamily; ++i) {
    const std::string v4 =
        (site.link != nullptr ? "10.77.1." : "127.0.0.") + std::to_string(10 + i);
    const std::string v6 =
        (site.link != nullptr ? "fd77:1::" : "fd77:2::") + Format("%zx", 0x10 + i);
    site.freshIPv4.push_back(v4);
    site.freshIPv6.push_back(v6);
    if (site.link != nullptr) commands += "ip addr add " + v4 + "/24 dev " + device + " && ";
    commands += "ip -6 addr add " + v6 + "/64 dev " + device + " nodad && ";
  }
  commands += "true";
  bool added = false;
  if (site.link != nullptr) {
    site.freshServerIPv4 = ShapedLink::kAttackerServerAddress;
    site.freshServerIPv6 = "fd77:1::1";
    site.link->RunFar([&] { added = RunCommand(commands); });
    added = added && RunCommand("ip -6 addr add fd77:1::1/64 dev orvbench-s nodad");
  } else {
    site.freshServerIPv4 = "127.0.0.1";
    site.freshServerIPv6 = "fd77:2::1";
    added = RunCommand(commands) && RunCommand("ip -6 addr add fd77:2::1/64 dev lo nodad");
  }
  return added;
}

// Runs fn on a thread of its own in the site's namespace (a socket belongs to the namespace of
// the thread that made it).
inline std::thread OnSite(const Site& site, std::function<void()> fn) {
  return std::thread([&site, fn = std::move(fn)] {
    if (site.Enter()) fn();
  });
}

using Connections = std::vector<std::unique_ptr<WireTcpConnection>>;

// Opens up to count attacker connections; how many opened (the first failure stops it).
inline size_t OpenAttackers(const Site& site, size_t count, Connections* out, std::string* error) {
  size_t opened = 0;
  OnSite(site, [&] {
    for (; opened < count; ++opened) {
      auto connection = std::make_unique<WireTcpConnection>();
      if (!connection->Connect(site.attackers, kTimeoutMs, error)) break;
      out->push_back(std::move(connection));
    }
  }).join();
  return opened;
}

inline std::vector<uint8_t> KeysFrame(uint32_t what, const std::string& pattern) {
  WireMessage message(what);
  (void)message.AddString(orvane::wire::kFieldKeys, pattern);
  return FrameDecoder::Encode(message);
}

inline std::vector<uint8_t> SubscribeFrame(const std::string& pattern) {
  WireMessage subscribe(orvane::wire::kCommandSetParameters);
  (void)subscribe.AddBool(std::string(orvane::wire::kSubscribePrefix) + pattern, true);
  return FrameDecoder::Encode(subscribe);
}

inline void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

// Milliseconds left until deadline (0 once it has passed).
inline int MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class PongResult { kPong, kClosed, kTimedOut };

// Sends a ping and reads (each other Message to handle) until its pong: everything the
// connection sent before has then been handled by the server.
inline PongResult AwaitPong(WireTcpConnection& connection, FrameDecoder& decoder, double seconds,
                            const MessageHandler& handle) {
  WireMessage ping(orvane::wire::kCommandPing);
  (void)ping.AddInt32("n", 1);
  std::string error;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  if (!connection.SendAll(FrameDecoder::Encode(ping), MillisecondsUntil(deadline), &error))
    return PongResult::kClosed;
  bool ponged = false;
  const MessageHandler take = [&](const WireMessage& message) {
    if (message.What() == orvane::wire::kResultPong)
      ponged = true;
    else if (handle)
      handle(message);
  };
  while (!ponged && Clock::now() < deadline) {
    pollfd fd{connection.Handle(), POLLIN, 0};
    (void)poll(&fd, 1, 10);
    if (!ReadMessages(connection, decoder, take)) return PongResult::kClosed;
  }
  return ponged ? PongResult::kPong : PongResult::kTimedOut;
}

// Subscribes subscriber (which then never reads) to pattern, and has writer write writes nodes
// of nodeBytes under it (all to node, or each to a node of its own, "q/nN"), in sends of about
// 256 KiB; true once the server has handled every write.
inline bool FillNonReaderPair(WireTcpConnection& subscriber, WireTcpConnection& writer,
                              const std::string& pattern, const std::string& node, size_t writes,
                              size_t nodeBytes, std::string* error) {
  FrameDecoder writerDecoder;
  if (!subscriber.SendAll(SubscribeFrame(pattern), kTimeoutMs, error)) return false;
  // The subscription is in place once the writer's ping, sent after it, is answered.
  if (AwaitPong(writer, writerDecoder, 10.0, nullptr) != PongResult::kPong) {
    *error = "the writer got no pong";
    return false;
  }
  const size_t writesPerSend = std::max<size_t>(1, 256 * 1024 / (nodeBytes + 64));
  for (size_t i = 0; i < writes; i += writesPerSend) {
    std::vector<uint8_t> batch;
    for (size_t j = i; j < std::min(writes, i + writesPerSend); ++j)
      Append(&batch, SetDataFrame({node.empty() ? "q/n" + std::to_string(j) : node}, nodeBytes));
    if (!writer.SendAll(batch, 120000, error)) return false;
  }
  if (AwaitPong(writer, writerDecoder, 300.0, nullptr) != PongResult::kPong) {
    *error = "the writes were not taken";
    return false;
  }
  return true;
}

// Connections that sent their message and ended their output: read (and dropped) until the
// server closes them or kSeconds pass, so that closing them never resets what the server has
// not read yet.
class Departures {
 public:
  static constexpr double kSeconds = 1.0;

  ~Departures() {
    for (int i = 0; i < 100 && !leaving_.empty(); ++i) {
      Tend();
      SleepSeconds(0.01);
    }
  }
  void Add(std::unique_ptr<WireTcpConnection> connection) {
    (void)shutdown(connection->Handle(), SHUT_WR);
    leaving_.push_back({std::move(connection), Clock::now()});
  }
  void Tend() {
    std::vector<uint8_t> bytes;
    std::string ignored;
    for (auto it = leaving_.begin(); it != leaving_.end();) {
      WireTcpConnection::ReadResult got;
      do {
        bytes.clear();
        got = it->connection->ReadSome(&bytes, &ignored);
      } while (got == WireTcpConnection::ReadResult::kData);
      if (got == WireTcpConnection::ReadResult::kNothing && SecondsSince(it->since) < kSeconds)
        ++it;
      else
        it = leaving_.erase(it);
    }
  }

 private:
  struct Leaving {
    std::unique_ptr<WireTcpConnection> connection;
    Clock::time_point since;
  };
  std::vector<Leaving> leaving_;
};

// One new connection for every message, perSecond a second for seconds.
inline void SendOnePerConnection(const Site& site, double perSecond, double seconds,
                                 const std::vector<uint8_t>& frame, std::atomic<uint64_t>* sent,
                                 std::atomic<uint64_t>* failed) {
  constexpr int kConnectMs = 1000;
  const Clock::time_point start = Clock::now();
  Pacer pacer(perSecond);
  Departures departures;
  std::string ignored;
  while (SecondsSince(start) < seconds) {
    for (uint64_t due = pacer.Due(); due > 0; --due) {
      auto connection = std::make_unique<WireTcpConnection>();
      if (!connection->Connect(site.attackers, kConnectMs, &ignored) ||
          !connection->SendAll(frame, kConnectMs, &ignored)) {
        ++*failed;
        continue;
      }
      ++*sent;
      departures.Add(std::move(connection));
    }
    departures.Tend();
    pacer.WaitForNextTick();
  }
}

// ---------------------------------------------------------------------------------------------
// The peer scenarios' figures

// One round of node hoarding.
struct HoardRound {
  uint64_t written = 0;       // nodes sent in writes the server took before its pong
  uint64_t stored = 0;        // nodes found in the database afterwards
  bool storedCounted = true;  // false: estimated from a share of them
  uint64_t refusals = 0;      // replies other than the pong
  std::set<std::string> refusalCodes;
  size_t closedByServer = 0;
  size_t unanswered = 0;  // connections whose pong did not come
  uint64_t idleRss = 0, peakRss = 0, afterRss = 0;
};

struct PeerRow {
  std::string scenario;
  int run = 0;
  WitnessReport witness;
  bool witnessKept = true;
  size_t listeners = 0;  // connected before the attack
  bool joined = false;
  Clock::time_point joinedAt;
  std::string joinFailure;
  WitnessReport joiner;
  bool joinerKept = true;
  Probe idle;       // after a quiet second, before the attack
  Probe start;      // as the attack begins
  Probe attackEnd;  // when the attackers stopped sending
  Probe left;       // when their connections were closed
  Probe after;      // once the settling time has passed
  Probe afterIdle;  // after the idle period
  // The resident size so long after the attackers stopped (seconds, bytes), with --rss-later.
  std::vector<std::pair<double, uint64_t>> rssLater;
  uint64_t peakRss = 0;
  double idleCpuShare = 0;           // of one core
  double idleEgress = 0;             // bytes/s
  double descriptorsBackAfter = -1;  // seconds after the attackers left; -1: not in the period
  size_t idleDescriptorTarget = 0;
  uint64_t listenerControlBytes = 0;  // what the listeners' control connections received
  LogKind busiestLogKind;
  std::vector<HoardRound> rounds;
  std::string result;  // the scenario's own verdict (a held subscriber's fate...)
  // The server-bound scenarios' figures, against their goals.
  bool goals = false;
  std::string where;            // loopback or shaped
  double joinSeconds = -1;      // the joining listener's time to subscribe
  uint64_t peakQueued = 0;      // bytes in the process's TCP queues, at most
  std::vector<double> replyMs;  // a quiet client's ping replies, in milliseconds
  size_t unansweredPings = 0;   // its pings still unanswered at the end
  std::vector<std::string> notes;
  // What the engine logged from the attack's start until it settled: "The uplink is full" and
  // "cannot be reached" lines.
  uint64_t uplinkFullLines = 0, unreachableLines = 0;
  bool linkGoals = false;  // the link-load goals for the first listener are printed
};

// ---------------------------------------------------------------------------------------------
// The peer scenarios' attacks

// What an attack works with.
struct PeerAttack {
  const Site& site;
  const Options& options;
  PeerRow& row;
  const ThreadCpu& serverThread;
  RssSampler& sampler;
  Connections prepared;  // what a preparation left open for the attack
  bool attackEnded = false;

  // The attackers have stopped sending (their connections may stay a while).
  void AttackersDone() {
    row.attackEnd = TakeProbe(serverThread);
    attackEnded = true;
  }
  // A note of any length (Note's text is bounded): a prefix and a list.
  void NoteList(const std::string& prefix, const std::string& list) {
    row.notes.push_back(prefix + list);
  }
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list arguments;
    va_start(arguments, format);
    row.notes.push_back(FormatArguments(format, arguments));
    va_end(arguments);
  }
};

// held: a subscriber whose output is over its limits, while another connection of its address

struct PeerScenario {
  const char* name;
  bool shaped;  // on the shaped link, with a listener joining mid-attack; else on loopback
  const char* summary;
  bool (*prepare)(PeerAttack&, std::string*);  // before the measured interval (may be null)
  bool (*attack)(PeerAttack&, std::string*);
  // On loopback and on the shaped link, a listener joining mid-attack on both, with the
  // server-bound figures (PeerRow::goals).
  bool onBoth = false;
  // Needs the site's fresh addresses even when only on the shaped link.
  bool freshAddresses = false;
  // One of the link-load set (--peer=link; not in --peer=all): listeners beyond what the link
  // carries, vanished ones, slow readers; the first listener's goals printed.
  bool linkLoad = false;
};

// The scenarios of what a peer makes the server do once let in, and of what many addresses hold
// together (ServerBoundScenarios.cpp).
std::vector<PeerScenario> ServerBoundScenarios();
// What the loop computes for a peer's Messages, paid like output (PricedWorkScenarios.cpp).
std::vector<PeerScenario> PricedWorkScenarios();

// Shared by the scenario files (ServerBoundScenarios.cpp): the attackers' own address as a
// connection's local host; opening count connections from localHost; running attack beside a
// client that pings ten times a second, from an address of its own or (sameAddress) theirs.
std::string AttackerLocalHost(const Site& site);
// The stored set several scenarios start from: one address stores 64 nodes of 60 KiB (3.75 MiB,
// under 4 MiB an address), "bulk/cCnN", over four connections kept in a.prepared.
constexpr size_t kStoredSetConnections = 4;
constexpr size_t kStoredSetNodesEach = 16;
constexpr size_t kStoredSetNodeBytes = 60 * 1024;
bool PrepareStoredSet(PeerAttack& a, std::string* error);
size_t OpenFrom(const Site& site, size_t count, const std::string& localHost,
                const std::string& serverHost, Connections* out, std::string* error);
bool WithQuietClient(PeerAttack& a, bool sameAddress, const std::function<bool()>& attack);
// A listener joining while many addresses hold what they stored (ListenerRoomScenario.cpp).
std::vector<PeerScenario> ListenerRoomScenarios();
// A filter changed back and forth over stored nodes; peers coming and going after many stored
// (ReportPacingScenarios.cpp).
std::vector<PeerScenario> ReportPacingScenarios();
// New listeners in numbers; subscribers to everything beside writers (ListenerCrowdScenarios.cpp).
std::vector<PeerScenario> ListenerCrowdScenarios();

// Listeners beyond the link, vanished ones, slow readers (LinkLoadScenarios.cpp).
std::vector<PeerScenario> LinkLoadScenarios();

// The remote addresses of this namespace's established TCP connections to the local port, as
// /proc/net/tcp{,6} write them (ProcNetAddress); an IPv4 peer of the engine's dual-stack socket
// both as its IPv4 word and as the whole IPv4-mapped address.
std::set<std::string> EstablishedPeers(uint16_t localPort);
// An address as /proc/net/tcp (IPv4) or tcp6 (IPv6) writes it.
std::string ProcNetAddress(const std::string& address);

// Every peer scenario, in the order --peer=all runs them.
extern const std::vector<PeerScenario> kPeerScenarios;

}  // namespace orvane::hostile
