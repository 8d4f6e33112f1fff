// The listener-crowd scenarios: new listeners arriving in numbers beside an established one,
// subscribers to everything beside writers while a listener joins and leaves, new listeners
// beside an address that cycles joins, and listeners whose addresses vanish. The vanishing ones
// run on the shaped link only, the others on loopback and on the link, each with a listener
// joining halfway through --seconds and a quiet client of an address of its own pinging ten
// times a second (Bench::PrintGoals).
#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bench/hostile/Bench.h"

namespace orvane::hostile {

namespace {

// listener-storm: 100 listeners of addresses of their own join, 20 a second, each staying 2 s.
constexpr size_t kStormListeners = 100;
constexpr double kStormPerSecond = 20.0;
constexpr double kStormStaySeconds = 2.0;

// The address (local, server) of the storm's listener i: fresh IPv4 ones but the last (the quiet
// client's), then fresh IPv6 ones.
std::pair<std::string, std::string> StormAddress(const Site& site, size_t i) {
  if (i + 1 < site.freshIPv4.size()) return {site.freshIPv4[i], site.freshServerIPv4};
  return {site.freshIPv6[i + 1 - site.freshIPv4.size()], site.freshServerIPv6};
}

struct Percentiles {
  double median = -1, max = -1;
};

Percentiles Spread(std::vector<double> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  p.median = values[values.size() / 2];
  p.max = values.back();
  return p;
}

bool AttackListenerStorm(PeerAttack& a, std::string*) {
  return WithQuietClient(a, false, [&] {
    std::mutex mutex;
    std::vector<double> joinSeconds;
    size_t heard = 0, refusedTold = 0, untold = 0;
    std::string firstFailure;
    std::vector<std::thread> joiners;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kStormListeners; ++i) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(i) / kStormPerSecond)));
      joiners.push_back(OnSite(a.site, [&, i] {
        const auto [local, server] = StormAddress(a.site, i);
        Witness listener;
        listener.SetAsksForResends(false);
        std::string error;
        const Clock::time_point began = Clock::now();
        const bool joined = listener.Connect(a.site.attackers.port, &error, server, local, local);
        const double took = SecondsSince(began);
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (joined) {
            ++heard;
            joinSeconds.push_back(took);
          } else if (listener.Refused()) {
            ++refusedTold;
          } else {
            ++untold;
            if (firstFailure.empty()) firstFailure = error;
          }
        }
        SleepSeconds(std::max(0.0, kStormStaySeconds - SecondsSince(began)));
        listener.Stop();
      }));
    }
    for (std::thread& joiner : joiners) joiner.join();
    // The rest of --seconds with the established listeners alone.
    SleepSeconds(std::max(0.0, a.options.floodSeconds - SecondsSince(start)));
    a.AttackersDone();
    const Percentiles join = Spread(joinSeconds);
    a.row.result = Format("%zu heard audio (max %.2f s), %zu refused and told, %zu neither", heard,
                          join.max, refusedTold, untold);
    a.Note(
        "%zu listeners of addresses of their own joined %.0f a second, staying %.0f s: %zu heard "
        "audio (first datagram median %.2f s, max %.2f s), %zu refused with '!Pr6', %zu "
        "neither%s%s",
        kStormListeners, kStormPerSecond, kStormStaySeconds, heard, join.median, join.max,
        refusedTold, untold, firstFailure.empty() ? "" : ": ", firstFailure.c_str());
    return true;
  });
}

// wildcard-subs: 200 connections of 50 addresses subscribe to every node; 10 other addresses
// write 4 KiB nodes ten times a second each; meanwhile a listener of an address of its own joins
// and leaves every two seconds. What all subscribers receive is counted each second.
constexpr size_t kSubscriberAddresses = 50;
constexpr size_t kSubscribersPerAddress = 4;
constexpr size_t kWriterAddresses = 10;
constexpr double kWritesPerSecond = 10.0;
constexpr size_t kWriteBytes = 4 * 1024;
constexpr double kJoinLeaveSeconds = 2.0;
// The server's limit for all addresses together, and its burst (PeerBudget).
constexpr double kServerBytesPerSecond = 1024 * 1024;
constexpr double kServerBurstBytes = kServerBytesPerSecond / 4;

bool PrepareWildcardSubscribers(PeerAttack& a, std::string* error) {
  WireMessage subscribe(orvane::wire::kCommandSetParameters);
  (void)subscribe.AddBool(std::string(orvane::wire::kSubscribePrefix) + "/*/*/*", true);
  (void)subscribe.AddBool(std::string(orvane::wire::kSubscribePrefix) + "/*/*/*/*", true);
  const std::vector<uint8_t> frame = FrameDecoder::Encode(subscribe);
  for (size_t i = 0; i < kSubscriberAddresses; ++i) {
    const size_t before = a.prepared.size();
    if (OpenFrom(a.site, kSubscribersPerAddress, a.site.freshIPv4[i], a.site.freshServerIPv4,
                 &a.prepared, error) < kSubscribersPerAddress)
      return false;
    for (size_t c = before; c < a.prepared.size(); ++c)
      if (!a.prepared[c]->SendAll(frame, kTimeoutMs, error)) return false;
  }
  return true;
}

bool AttackWildcardSubscribers(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    Connections writers;
    for (size_t i = 0; i < kWriterAddresses; ++i)
      if (OpenFrom(a.site, 1, a.site.freshIPv4[kSubscriberAddresses + i], a.site.freshServerIPv4,
                   &writers, error) < 1)
        return false;
    std::atomic<bool> stop{false};
    // The subscribers read all they are sent, counted by the second.
    std::vector<uint64_t> perSecond(static_cast<size_t>(a.options.floodSeconds) + 2, 0);
    const Clock::time_point start = Clock::now();
    // When a subscriber's connection was closed (seconds after the start), -1: never.
    std::vector<double> closedAt(a.prepared.size(), -1);
    std::thread reader([&] {
      std::vector<uint8_t> bytes;
      std::string ignored;
      std::vector<pollfd> fds;
      for (const auto& connection : a.prepared) fds.push_back({connection->Handle(), POLLIN, 0});
      while (!stop) {
        (void)poll(fds.data(), fds.size(), 10);
        for (size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          bytes.clear();
          const WireTcpConnection::ReadResult got = a.prepared[i]->ReadSome(&bytes, &ignored);
          if (got == WireTcpConnection::ReadResult::kClosed ||
              got == WireTcpConnection::ReadResult::kError) {
            closedAt[i] = SecondsSince(start);
            fds[i].fd = -1;
            continue;
          }
          if (got != WireTcpConnection::ReadResult::kData) continue;
          const auto second = static_cast<size_t>(SecondsSince(start));
          if (second < perSecond.size()) perSecond[second] += bytes.size();
        }
      }
    });
    std::vector<std::thread> writing;
    std::atomic<uint64_t> written{0};
    for (auto& writer : writers) {
      writing.push_back(OnSite(a.site, [&, w = writer.get()] {
        std::atomic<uint64_t> bytes{0};
        (void)Flood(*w, kWritesPerSecond, a.options.floodSeconds,
                    SetDataFrame({"w/n"}, kWriteBytes), &bytes, true);
        written += bytes.load();
      }));
    }
    // The listener that joins and leaves, from an address of its own.
    const std::string& local = a.site.freshIPv4[kSubscriberAddresses + kWriterAddresses];
    std::vector<double> joins, leaves;
    size_t failedJoins = 0, unansweredLeaves = 0;
    std::string joinError;
    while (SecondsSince(start) + kJoinLeaveSeconds < a.options.floodSeconds) {
      const Clock::time_point round = Clock::now();
      bool joined = false;
      double left = -1;
      OnSite(a.site, [&] {
        Witness listener;
        listener.SetAsksForResends(false);
        const Clock::time_point began = Clock::now();
        joined = listener.Connect(a.site.attackers.port, &joinError, a.site.freshServerIPv4, local,
                                  local);
        if (!joined) return;
        joins.push_back(SecondsSince(began));
        SleepSeconds(std::max(0.0, kJoinLeaveSeconds / 2 - SecondsSince(began)));
        left = listener.Leave();
        listener.Stop();
      }).join();
      if (!joined)
        ++failedJoins;
      else if (left < 0)
        ++unansweredLeaves;
      else
        leaves.push_back(left);
      SleepSeconds(std::max(0.0, kJoinLeaveSeconds - SecondsSince(round)));
    }
    for (std::thread& w : writing) w.join();
    const double took = SecondsSince(start);
    a.AttackersDone();
    stop = true;
    reader.join();
    uint64_t received = 0, busiest = 0;
    for (uint64_t bytes : perSecond) {
      received += bytes;
      busiest = std::max(busiest, bytes);
    }
    const double allowed = kServerBytesPerSecond * took + kServerBurstBytes;
    const Percentiles join = Spread(joins), leave = Spread(leaves);
    a.row.result = Format(
        "subscribers %.2f MiB/s (%.2f of limit + burst); listener join max "
        "%.2f s, leave max %.3f s",
        static_cast<double>(received) / took / (1024.0 * 1024.0),
        static_cast<double>(received) / allowed, join.max, leave.max);
    a.Note(
        "%zu subscribers of %zu addresses received %.2f MiB in %.1f s (limit 1 MiB/s + "
        "256 KiB burst: %.2f MiB), busiest second %.2f MiB; %zu writers sent %.2f MiB",
        a.prepared.size(), kSubscriberAddresses, static_cast<double>(received) / (1024.0 * 1024.0),
        took, allowed / (1024.0 * 1024.0), static_cast<double>(busiest) / (1024.0 * 1024.0),
        writers.size(), static_cast<double>(written.load()) / (1024.0 * 1024.0));
    a.Note(
        "the listener joined %zu times (first datagram median %.2f s, max %.2f s; %zu failed%s%s"
        "), its leave (subscriber node removed, ping) answered median %.3f s, max %.3f s, %zu "
        "unanswered",
        joins.size(), join.median, join.max, failedJoins, failedJoins > 0 ? ": " : "",
        failedJoins > 0 ? joinError.c_str() : "", leave.median, leave.max, unansweredLeaves);
    std::vector<double> closed;
    for (double t : closedAt)
      if (t >= 0) closed.push_back(t);
    std::sort(closed.begin(), closed.end());
    std::string when;
    for (double t : closed) when += Format(" %.1f", t);
    a.NoteList(Format("subscribers closed by the server: %zu of %zu%s", closed.size(),
                      closedAt.size(), closed.empty() ? "" : ", at (s):"),
               when);
    a.prepared.clear();
    return true;
  });
}

// join-cycler: one address writes its subscriber node and removes it again, 20 pairs a second,
// while ten new listeners of addresses of their own join, one a second, and stay.
constexpr double kCyclesPerSecond = 20.0;
constexpr size_t kCyclerNewcomers = 10;
// The port the cycler's node names: nothing listens there (the discard port).
constexpr int16_t kCyclerUdpPort = 9;

bool AttackJoinCycler(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    Connections cycler;
    if (OpenFrom(a.site, 1, a.site.freshIPv4[kCyclerNewcomers], a.site.freshServerIPv4, &cycler,
                 error) < 1)
      return false;
    const std::string nodePath = std::string(orvane::wire::kNodeBase) + "/" +
                                 orvane::wire::kNodeSubscribers + "/" + kStreams[0];
    WireMessage node;
    (void)node.AddInt16(orvane::wire::kFieldUdpPort, kCyclerUdpPort);
    WireMessage setData(orvane::wire::kCommandSetData);
    (void)setData.AddMessage(nodePath, node);
    std::vector<uint8_t> pair = FrameDecoder::Encode(setData);
    Append(&pair, KeysFrame(orvane::wire::kCommandRemoveData, nodePath));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pairsSent{0};
    const Clock::time_point start = Clock::now();
    std::thread cycling = OnSite(a.site, [&] {
      std::string ignored;
      std::vector<uint8_t> bytes;
      for (uint64_t n = 0; !stop; ++n) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(n) / kCyclesPerSecond)));
        if (!cycler[0]->SendAll(pair, kTimeoutMs, &ignored)) return;
        ++pairsSent;
        // What the server answers (its refusals) is read and dropped.
        bytes.clear();
        (void)cycler[0]->ReadSome(&bytes, &ignored);
      }
    });
    std::mutex mutex;
    std::vector<double> joinSeconds;
    size_t refusedTold = 0, untold = 0;
    std::string firstFailure;
    std::vector<std::unique_ptr<Witness>> listeners(kCyclerNewcomers);
    std::vector<std::thread> joiners;
    for (size_t i = 0; i < kCyclerNewcomers; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(0.5 + static_cast<double>(i))));
      joiners.push_back(OnSite(a.site, [&, i] {
        const std::string& local = a.site.freshIPv4[i];
        listeners[i] = std::make_unique<Witness>();
        listeners[i]->SetAsksForResends(false);
        std::string failure;
        const Clock::time_point began = Clock::now();
        const bool joined = listeners[i]->Connect(a.site.attackers.port, &failure,
                                                  a.site.freshServerIPv4, local, local);
        std::lock_guard<std::mutex> lock(mutex);
        if (joined) {
          joinSeconds.push_back(SecondsSince(began));
        } else if (listeners[i]->Refused()) {
          ++refusedTold;
        } else {
          ++untold;
          if (firstFailure.empty()) firstFailure = failure;
        }
      }));
    }
    for (std::thread& joiner : joiners) joiner.join();
    SleepSeconds(std::max(0.0, a.options.floodSeconds - SecondsSince(start)));
    stop = true;
    cycling.join();
    for (auto& listener : listeners)
      if (listener) listener->Stop();
    a.AttackersDone();
    const size_t withinASecond = static_cast<size_t>(
        std::count_if(joinSeconds.begin(), joinSeconds.end(), [](double s) { return s <= 1.0; }));
    const Percentiles join = Spread(joinSeconds);
    a.row.result =
        Format("%zu of %zu new listeners heard audio within 1 s (%zu in all, max %.2f s)",
               withinASecond, kCyclerNewcomers, joinSeconds.size(), join.max);
    a.Note(
        "one address sent %llu subscriber node write/remove pairs (%.0f a second); %zu new "
        "listeners of addresses of their own joined one a second: %zu heard audio (first datagram "
        "median %.2f s, max %.2f s), %zu refused with '!Pr6', %zu neither%s%s",
        static_cast<unsigned long long>(pairsSent.load()), kCyclesPerSecond, kCyclerNewcomers,
        joinSeconds.size(), join.median, join.max, refusedTold, untold,
        firstFailure.empty() ? "" : ": ", firstFailure.c_str());
    return true;
  });
}

// vanish1, vanish30: listeners of addresses of their own (10.77.1.200 onwards on the far side,
// added for the run) hear audio for a second, then their addresses leave the far side without a
// word (no FIN, no RST: hosts that sleep or leave the Wi-Fi); the rest of --seconds with the
// established listeners. The server's connections to the vanished addresses are watched until
// none is established: the time the server took to let each go.
constexpr double kVanishAfterSeconds = 1.0;
constexpr double kVanishWatchStepSeconds = 0.1;
constexpr int kVanishFirstHost = 200;

// Watches, from the server's side, the removal of listeners' subscriber nodes (a listener let
// go, or its session ended): the first time each host's was removed.
class SubscriberNodeWatcher {
 public:
  bool Start(uint16_t port, std::string* error) {
    if (!connection_.Connect(WireAddress{"127.0.0.1", port}, kTimeoutMs, error)) return false;
    const std::string pattern = std::string("/*/*/") + orvane::wire::kNodeBase + "/" +
                                orvane::wire::kNodeSubscribers + "/*";
    if (!connection_.SendAll(SubscribeFrame(pattern), kTimeoutMs, error)) return false;
    thread_ = std::thread([this] {
      FrameDecoder decoder;
      while (!stop_) {
        pollfd fd{connection_.Handle(), POLLIN, 0};
        (void)poll(&fd, 1, 20);
        if (!ReadMessages(connection_, decoder, [this](const WireMessage& m) { Take(m); })) return;
      }
    });
    return true;
  }
  ~SubscriberNodeWatcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    connection_.Close();
  }
  // When host's subscriber node was first removed; false if it has not been.
  bool RemovedAt(const std::string& host, Clock::time_point* when) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [seen, at] : removed_) {
      if (seen.size() < host.size() ||
          seen.compare(seen.size() - host.size(), host.size(), host) != 0)
        continue;
      if (seen.size() > host.size() && seen[seen.size() - host.size() - 1] != ':') continue;
      *when = at;
      return true;
    }
    return false;
  }

 private:
  void Take(const WireMessage& message) {
    if (message.What() != orvane::wire::kResultDataItems) return;
    std::string path;
    for (size_t i = 0; message.FindString(orvane::wire::kFieldRemovedPaths, &path, i); ++i) {
      // "/<host>/<session>/ansbase/subs/<stream>"
      const size_t end = path.find('/', 1);
      if (path.empty() || path[0] != '/' || end == std::string::npos) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      removed_.emplace(path.substr(1, end - 1), Clock::now());
    }
  }
  WireTcpConnection connection_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> removed_;
};

// More vanishing listeners than the far side's IPv4 /24 holds take IPv6 addresses of their own
// (fd77:1::1000 onwards) and join together rather than one after another.
constexpr size_t kVanishIPv4Most = 50;
constexpr double kVanishJoinSpacingSeconds = 0.02;

template <size_t kCount>
bool AttackVanishingListeners(PeerAttack& a, std::string* error) {
  if (a.site.link == nullptr) {
    *error = "needs the shaped link";
    return false;
  }
  constexpr bool kIPv6 = kCount > kVanishIPv4Most;
  if (kIPv6 && a.site.freshServerIPv6.empty()) {
    *error = "needs the fresh addresses";
    return false;
  }
  const std::string server =
      kIPv6 ? a.site.freshServerIPv6 : std::string(ShapedLink::kAttackerServerAddress);
  std::vector<std::string> hosts;
  std::string add = "true", remove = "true";
  std::map<std::string, double> letGo;  // /proc/net/tcp address -> seconds, -1: not yet
  for (size_t i = 0; i < kCount; ++i) {
    hosts.push_back(kIPv6 ? Format("fd77:1::%zx", 0x1000 + i)
                          : "10.77.1." + std::to_string(kVanishFirstHost + static_cast<int>(i)));
    add += (kIPv6 ? " && ip -6 addr add " + hosts.back() + "/64 dev orvbench-f nodad"
                  : " && ip addr add " + hosts.back() + "/24 dev orvbench-f");
    remove += " && ip addr del " + hosts.back() + (kIPv6 ? "/64" : "/24") + " dev orvbench-f";
    letGo[ProcNetAddress(hosts.back())] = -1;
  }
  bool added = false;
  a.site.link->RunFar([&] { added = RunCommand(add); });
  if (!added) {
    *error = "could not add the listeners' addresses";
    return false;
  }
  SubscriberNodeWatcher watcher;
  if (!watcher.Start(a.site.attackers.port, error)) return false;
  std::vector<std::unique_ptr<Witness>> listeners;
  std::atomic<size_t> joined{0};
  for (size_t i = 0; i < kCount; ++i) listeners.push_back(std::make_unique<Witness>());
  if (!kIPv6) {
    OnSite(a.site, [&] {
      for (size_t i = 0; i < kCount; ++i) {
        std::string why;
        if (listeners[i]->Connect(a.site.attackers.port, &why, server, hosts[i], hosts[i]))
          ++joined;
      }
    }).join();
  } else {
    std::vector<std::thread> joiners;
    for (size_t i = 0; i < kCount; ++i) {
      joiners.push_back(OnSite(a.site, [&, i] {
        std::string why;
        if (listeners[i]->Connect(a.site.attackers.port, &why, server, hosts[i], hosts[i]))
          ++joined;
      }));
      SleepSeconds(kVanishJoinSpacingSeconds);
    }
    for (std::thread& joiner : joiners) joiner.join();
  }
  SleepSeconds(kVanishAfterSeconds);
  const Clock::time_point start = Clock::now();
  bool removed = false;
  a.site.link->RunFar([&] { removed = RunCommand(remove); });
  while (SecondsSince(start) < a.options.floodSeconds - kVanishAfterSeconds) {
    const std::set<std::string> peers = EstablishedPeers(a.site.attackers.port);
    for (auto& [address, seconds] : letGo)
      if (seconds < 0 && peers.count(address) == 0) seconds = SecondsSince(start);
    SleepSeconds(kVanishWatchStepSeconds);
  }
  a.AttackersDone();
  std::vector<double> nodeTimes, firstTimes;  // node removed; the earlier of it and the close
  size_t late = 0;
  for (const std::string& host : hosts) {
    Clock::time_point when;
    double first = letGo[ProcNetAddress(host)];
    bool found = first >= 0;
    if (watcher.RemovedAt(host, &when)) {
      // A node removed before its address left (let go while the link was full) is a time
      // below 0, let go all the same.
      nodeTimes.push_back(std::chrono::duration<double>(when - start).count());
      first = found ? std::min(first, nodeTimes.back()) : nodeTimes.back();
      found = true;
    }
    if (found) firstTimes.push_back(first);
    if (!found || first > 20.0) ++late;
  }
  watcher.Stop();
  std::sort(nodeTimes.begin(), nodeTimes.end());
  std::vector<double> times;
  size_t stayed = 0;
  for (const auto& [address, seconds] : letGo) {
    if (seconds < 0)
      ++stayed;
    else
      times.push_back(seconds);
  }
  const Percentiles let = Spread(times);
  a.row.result = Format("%zu of %zu let go (median %.1f s, max %.1f s), %zu still connected",
                        times.size(), kCount, let.median, let.max, stayed);
  a.Note(
      "%zu listeners of addresses of their own (%zu heard audio) vanished after %.0f s; the "
      "server let %zu go within %.0f s (median %.1f s, max %.1f s; goal: within 20 s), %zu "
      "still connected",
      kCount, joined.load(), kVanishAfterSeconds, times.size(),
      a.options.floodSeconds - kVanishAfterSeconds, let.median, let.max, stayed);
  std::sort(times.begin(), times.end());
  std::string each;
  for (double t : times) each += Format(" %.1f", t);
  a.NoteList("let go (the server's connection no longer established) after they left, s:",
             each.empty() ? " none" : each);
  std::string nodes;
  for (double t : nodeTimes) nodes += Format(" %.1f", t);
  a.NoteList(Format("their subscriber nodes removed (let go, or the session ended) after they "
                    "left, s (%zu of %zu):",
                    nodeTimes.size(), kCount),
             nodes.empty() ? " none" : nodes);
  const Percentiles first = Spread(firstTimes);
  a.Note("goal: a vanished listener is let go (node removed or connection closed) within 20 s: "
         "%s (%zu of %zu later or not within %.0f s; median %.1f s, max %.1f s)",
         late == 0 ? "PASS" : "FAIL", late, kCount, a.options.floodSeconds - kVanishAfterSeconds,
         first.median, first.max);
  for (auto& listener : listeners) listener->Stop();
  if (!removed) {
    *error = "could not remove the listeners' addresses";
    return false;
  }
  return true;
}

}  // namespace

std::vector<PeerScenario> ListenerCrowdScenarios() {
  return {
      {"listener-storm", false,
       "100 listeners of addresses of their own join, 20 a second, each staying 2 s, beside the "
       "established ones",
       nullptr, AttackListenerStorm, true},
      {"wildcard-subs", false,
       "200 connections of 50 addresses subscribe to every node while 10 addresses write 4 KiB "
       "nodes ten times a second; a listener joins and leaves every 2 s",
       PrepareWildcardSubscribers, AttackWildcardSubscribers, true},
      {"join-cycler", false,
       "one address writes and removes its subscriber node 20 times a second while ten new "
       "listeners of addresses of their own join, one a second",
       nullptr, AttackJoinCycler, true},
      {"vanish1", true,
       "a listener of an address of its own hears audio for a second, then its address leaves "
       "the link without a word",
       nullptr, AttackVanishingListeners<1>},
      {"vanish30", true,
       "30 listeners of addresses of their own hear audio for a second, then their addresses "
       "leave the link without a word",
       nullptr, AttackVanishingListeners<30>},
      {"vanish150", true,
       "150 listeners of IPv6 addresses of their own hear audio for a second, then their "
       "addresses leave the link without a word",
       nullptr, AttackVanishingListeners<150>, false, true, true},
  };
}

}  // namespace orvane::hostile
