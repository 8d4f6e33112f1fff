// The link-load scenarios, on the shaped link only (--peer=link, with --link-mbit,
// --link-queue-ms and --far-hop for the link's shape): more listeners than the link carries,
// listeners that retry once let go, and subscribers that read slowly through small receive
// buffers. Each newcomer is a listener of an address of its own that asks for what it missed, as
// the witness does; what it lost is counted from its first datagram until it was told to go
// ('!Pr6') or the run ended. Goals: the first listener loses nothing and never pauses a second;
// newcomers beyond the link are told, none loses audio untold; no slow but live reader is closed
// before the output-stall limit (180 s; a run of --seconds shows whether any is closed sooner).
#include <arpa/inet.h>
#include <netinet/in.h>

#include "bench/hostile/Bench.h"

namespace orvane::hostile {

namespace {

// A newcomer counts as losing audio untold when it lost more than this of its time before it
// was told (resends fill what a brief burst of loss takes).
constexpr double kUntoldLossSeconds = 0.5;
constexpr double kOpenWindowSeconds = 3600;
constexpr double kWatchStepSeconds = 0.05;

const char* Verdict(bool met) { return met ? "PASS" : "FAIL"; }

std::string Seconds(const std::vector<double>& values, size_t most = 200) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < most; ++i)
    text += Format("%s%.1f", i == 0 ? "" : " ", values[i]);
  if (values.size() > most) text += " ...";
  return text.empty() ? "-" : text;
}

double LostSeconds(const WitnessReport& report) {
  return static_cast<double>(report.windowFrames - report.framesReceived) / kFramesPerSecond;
}

// One newcomer: joins, hears audio (its window from the first datagram), and is watched for
// being told to go.
struct Newcomer {
  std::unique_ptr<Witness> listener = std::make_unique<Witness>();
  Clock::time_point joinedAt;
  bool admitted = false;       // heard audio
  bool refusedAtJoin = false;  // told at its join
  double toldAfter = -1;       // let go, told: seconds after its first datagram
  bool connectionLost = false; // closed without a '!Pr6'
  double lostSeconds = 0;      // audio lost while admitted and not told
  double mostBehindSeconds = 0;  // how late its audio came at most (see WitnessReport)
  bool done = false;           // its figures are taken
  std::string failure;
};

// Joins one newcomer from local (to the server's address of its family).
void Join(const Site& site, const std::string& local, const std::string& server, Newcomer& n) {
  n.joinedAt = Clock::now();
  n.admitted = n.listener->Connect(site.attackers.port, &n.failure, server, local, local);
  if (n.admitted) {
    n.listener->BeginWindow(kOpenWindowSeconds);
  } else {
    n.refusedAtJoin = n.listener->Refused();
    n.done = true;
  }
}

// Takes the figures of an admitted newcomer that was just told or lost its connection, or
// whose run ended. One told had all the audio sent to it before the word: behind a deep queue
// the clock runs the queue's length ahead of it, and that lateness is no loss.
void Settle(Newcomer& n) {
  if (n.done || !n.admitted) return;
  if (n.listener->Refused()) {
    n.listener->TrimWindowToReceived();
  } else {
    n.listener->TrimWindowToNow();
  }
  const WitnessReport report = n.listener->EndWindow();
  n.lostSeconds = LostSeconds(report);
  n.mostBehindSeconds = report.mostBehindSeconds;
  n.done = true;
}

// At the run's end: what the link's queue, or the sender's own backlog, still holds is late,
// not lost. Each newcomer's window is ended at the frames due now; then it is waited for until
// audio from its window's end or later has come (behind a deep queue the stream may run many
// seconds late, and counting that lateness as loss would blame every newcomer alike for a delay
// the first listener has as well: its lateness is reported apart), up to kMostLateSeconds, and
// then up to twice the queue's length for resends of what it missed.

void SettleAll(const Site& site, std::vector<Newcomer>& newcomers) {
  for (Newcomer& n : newcomers)
    if (!n.done && n.admitted) n.listener->TrimWindowToNow();
  const Clock::time_point lateUntil =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMostLateSeconds));
  for (Newcomer& n : newcomers)
    while (!n.done && n.admitted && !n.listener->WindowReached() && Clock::now() < lateUntil)
      SleepSeconds(0.01);
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         1.0 + (site.link != nullptr ? site.link->Shape().queueMs / 500.0 : 0.0)));
  for (Newcomer& n : newcomers)
    while (!n.done && n.admitted && !n.listener->WindowComplete() && Clock::now() < until)
      SleepSeconds(0.01);
  for (Newcomer& n : newcomers) {
    if (n.done || !n.admitted) continue;
    const WitnessReport report = n.listener->EndWindow();
    n.lostSeconds = LostSeconds(report);
    n.mostBehindSeconds = report.mostBehindSeconds;
    n.done = true;
  }
}

// Watches admitted newcomers, settling each as it is told or loses its connection.
void Watch(std::vector<Newcomer>& newcomers, std::mutex& mutex) {
  std::lock_guard<std::mutex> lock(mutex);
  for (Newcomer& n : newcomers) {
    if (n.done || !n.admitted) continue;
    if (n.listener->Refused()) {
      n.toldAfter = SecondsSince(n.joinedAt);
      Settle(n);
    } else if (n.listener->ConnectionLost()) {
      n.connectionLost = true;
      Settle(n);
    }
  }
}

// honest25, honest50: listeners of addresses of their own join one a second, each asking for
// what it missed; the run lasts --seconds or until 10 s after the last join.
template <size_t kCount>
bool AttackHonestJoiners(PeerAttack& a, std::string* error) {
  if (a.site.freshIPv4.size() < kCount + 1) {
    *error = "not enough fresh addresses";
    return false;
  }
  const double runSeconds = std::max(a.options.floodSeconds, static_cast<double>(kCount) + 10.0);
  const uint64_t uplinkBefore = gUplinkFullLines;
  std::vector<Newcomer> newcomers(kCount);
  std::mutex mutex;
  std::vector<std::thread> joiners;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < kCount; ++i) {
    while (Clock::now() < start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(i)))) {
      Watch(newcomers, mutex);
      SleepSeconds(kWatchStepSeconds);
    }
    joiners.push_back(OnSite(a.site, [&, i] {
      Newcomer joining;
      Join(a.site, a.site.freshIPv4[i], a.site.freshServerIPv4, joining);
      std::lock_guard<std::mutex> lock(mutex);
      newcomers[i] = std::move(joining);
    }));
  }
  while (SecondsSince(start) < runSeconds) {
    Watch(newcomers, mutex);
    SleepSeconds(kWatchStepSeconds);
  }
  for (std::thread& joiner : joiners) joiner.join();
  Watch(newcomers, mutex);
  SettleAll(a.site, newcomers);
  a.AttackersDone();
  const double took = SecondsSince(start);
  size_t admitted = 0, refused = 0, letGo = 0, silent = 0, failedUntold = 0, kept = 0;
  const double mostBehind =
      a.site.link != nullptr ? MostBehindLiveSeconds(a.site.link->Shape()) : kOpenWindowSeconds;
  std::vector<std::string> each;
  std::vector<double> toldAfter;
  for (const Newcomer& n : newcomers) {
    if (n.refusedAtJoin) {
      ++refused;
      each.push_back("R");
      continue;
    }
    if (!n.admitted) {
      ++failedUntold;
      ++silent;
      each.push_back("F");
      continue;
    }
    ++admitted;
    if (n.toldAfter >= 0) {
      ++letGo;
      toldAfter.push_back(n.toldAfter);
    } else if (!n.connectionLost) {
      ++kept;
    }
    // Audio that comes later than the link's queue accounts for is lost to a live listener
    // all the same.
    if (n.lostSeconds > kUntoldLossSeconds || n.mostBehindSeconds > mostBehind) ++silent;
    each.push_back(Format("%.1f%s", n.lostSeconds,
                          n.toldAfter >= 0 ? Format("/L%.0f", n.toldAfter).c_str()
                                           : n.connectionLost ? "/C" : ""));
  }
  std::string list;
  for (const std::string& item : each) list += (list.empty() ? "" : " ") + item;
  const uint64_t uplinkLines = gUplinkFullLines - uplinkBefore;
  a.row.result = Format(
      "%zu newcomers: %zu admitted (%zu kept, %zu let go told), %zu refused told, %zu lost "
      "audio untold (of them %zu never heard any)",
      kCount, admitted, kept, letGo, refused, silent, failedUntold);
  a.Note("%zu listeners of addresses of their own joined one a second, each asking for resends; "
         "run %.0f s",
         kCount, took);
  a.NoteList(Format("per newcomer in join order, seconds of audio lost while admitted and untold "
                    "(of up to %.0f s; /Ln: let go and told n s after joining; /C: its connection "
                    "closed untold; R: refused and told at its join; F: heard nothing, untold): ",
                    took),
             list);
  a.NoteList("let go and told after (s): ", Seconds(toldAfter));
  std::vector<double> behind;
  for (const Newcomer& n : newcomers)
    if (n.admitted) behind.push_back(n.mostBehindSeconds);
  a.NoteList("per admitted newcomer in join order, how far its audio fell behind live at most "
             "(s): ",
             Seconds(behind));
  a.Note("goal: newcomers beyond the link are told, none loses audio untold: %s (%zu told, %zu "
         "lost more than %.1f s untold, fell more than %.1f s behind live or heard nothing; %llu "
         "\"The uplink is full\" lines)",
         Verdict(silent == 0), refused + letGo, silent, kUntoldLossSeconds, mostBehind,
         static_cast<unsigned long long>(uplinkLines));
  if (failedUntold > 0) {
    for (const Newcomer& n : newcomers)
      if (!n.admitted && !n.refusedAtJoin) {
        a.Note("first untold failure: %s", n.failure.c_str());
        break;
      }
  }
  for (Newcomer& n : newcomers) n.listener->Stop();
  return true;
}

// retry20: 20 listeners of addresses of their own join a quarter of a second apart, each asking
// for resends; one that is refused, let go (told) or whose join fails comes back 2 s later on a
// new connection, as a listener's client does, until the run (--seconds, at least 30) ends.
constexpr size_t kRetriers = 20;
constexpr double kRetrySpacingSeconds = 0.25;
constexpr double kRetryAfterSeconds = 2.0;

bool AttackRetriers(PeerAttack& a, std::string* error) {
  if (a.site.freshIPv4.size() < kRetriers + 1) {
    *error = "not enough fresh addresses";
    return false;
  }
  const double runSeconds = std::max(a.options.floodSeconds, 30.0);
  const uint64_t uplinkBefore = gUplinkFullLines;
  struct Tally {
    size_t joins = 0, admitted = 0, refused = 0, letGo = 0, lostConnection = 0, failed = 0;
    double lostUntold = 0;   // seconds of audio lost while admitted and untold
    double servedSeconds = 0;
    bool servedAtEnd = false;
  };
  std::vector<Tally> tallies(kRetriers);
  const Clock::time_point start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(runSeconds));
  std::vector<std::thread> retriers;
  for (size_t i = 0; i < kRetriers; ++i) {
    retriers.push_back(OnSite(a.site, [&, i] {
      Tally& tally = tallies[i];
      SleepSeconds(kRetrySpacingSeconds * static_cast<double>(i));
      while (Clock::now() < end) {
        Newcomer n;
        ++tally.joins;
        Join(a.site, a.site.freshIPv4[i], a.site.freshServerIPv4, n);
        if (n.admitted) {
          ++tally.admitted;
          const Clock::time_point admittedAt = Clock::now();
          while (Clock::now() < end && !n.listener->Refused() && !n.listener->ConnectionLost())
            SleepSeconds(kWatchStepSeconds);
          tally.servedSeconds += SecondsSince(admittedAt);
          std::vector<Newcomer> one(1);
          one[0] = std::move(n);
          if (one[0].listener->Refused()) {
            ++tally.letGo;
            Settle(one[0]);
          } else if (one[0].listener->ConnectionLost()) {
            ++tally.lostConnection;
            Settle(one[0]);
          } else {
            tally.servedAtEnd = true;
            SettleAll(a.site, one);
          }
          n = std::move(one[0]);
          tally.lostUntold += n.lostSeconds;
        } else if (n.refusedAtJoin) {
          ++tally.refused;
        } else {
          ++tally.failed;
        }
        n.listener->Stop();
        if (Clock::now() >= end) break;
        SleepSeconds(kRetryAfterSeconds);
      }
    }));
  }
  for (std::thread& retrier : retriers) retrier.join();
  a.AttackersDone();
  Tally all;
  size_t servedAtEnd = 0, silent = 0;
  std::vector<double> lost;
  for (const Tally& t : tallies) {
    all.joins += t.joins;
    all.admitted += t.admitted;
    all.refused += t.refused;
    all.letGo += t.letGo;
    all.lostConnection += t.lostConnection;
    all.failed += t.failed;
    all.servedSeconds += t.servedSeconds;
    servedAtEnd += t.servedAtEnd ? 1 : 0;
    if (t.lostUntold > kUntoldLossSeconds) ++silent;
    lost.push_back(t.lostUntold);
  }
  const uint64_t uplinkLines = gUplinkFullLines - uplinkBefore;
  a.row.result = Format(
      "%zu joins of %zu retrying listeners: %zu admitted, %zu refused told, %zu let go told, %zu "
      "failed untold; %zu served at the end; %zu lost audio untold",
      all.joins, kRetriers, all.admitted, all.refused, all.letGo, all.failed, servedAtEnd, silent);
  a.Note("%zu listeners of addresses of their own joined %.2f s apart and rejoined %.0f s after "
         "each refusal or let-go, for %.0f s: %zu joins, %zu admitted (%.0f listener-seconds "
         "served), %zu refused with '!Pr6', %zu let go with '!Pr6', %zu connections closed untold, "
         "%zu joins failed untold",
         kRetriers, kRetrySpacingSeconds, kRetryAfterSeconds, runSeconds, all.joins, all.admitted,
         all.servedSeconds, all.refused, all.letGo, all.lostConnection, all.failed);
  a.NoteList("per listener, seconds of audio lost while admitted and untold: ", Seconds(lost));
  a.Note("goal: listeners beyond the link are told, none loses audio untold: %s (%zu lost more "
         "than %.1f s untold; %llu \"The uplink is full\" lines)",
         Verdict(silent == 0 && all.failed == 0), silent, kUntoldLossSeconds,
         static_cast<unsigned long long>(uplinkLines));
  return true;
}

// slow-readers: 20 subscribers of addresses of their own, each with a 4 KiB receive buffer
// (set before connecting), subscribe to every node and read 2 KiB a second; two other addresses
// write 4 KiB nodes ten times a second each. When is any subscriber closed, by whom, how?
constexpr size_t kSlowReaders = 20;
constexpr int kSlowReceiveBuffer = 4096;
constexpr double kSlowReadBytesPerSecond = 2048;
constexpr double kSlowReadStepSeconds = 0.1;
constexpr size_t kSlowWriters = 2;
constexpr double kSlowWritesPerSecond = 10.0;
constexpr size_t kSlowWriteBytes = 4 * 1024;
constexpr double kOutputStallLimitSeconds = 180;

// A stream socket from local to server:port with a receive buffer of kSlowReceiveBuffer; -1 on
// failure. Blocking while it connects, then non-blocking.
int SlowReaderSocket(const std::string& local, const std::string& server, uint16_t port,
                     std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket failed";
    return -1;
  }
  const int size = kSlowReceiveBuffer;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0 ||
      inet_pton(AF_INET, local.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    *error = Format("a slow reader could not connect from %s: %s", local.c_str(),
                    std::strerror(errno));
    close(fd);
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool AttackSlowReaders(PeerAttack& a, std::string* error) {
  if (a.site.freshIPv4.size() < kSlowReaders + kSlowWriters + 1) {
    *error = "not enough fresh addresses";
    return false;
  }
  struct Reader {
    int fd = -1;
    std::string address;
    uint64_t bytes = 0;
    double closedAt = -1;       // seconds after the start, as the reader saw it
    std::string how;            // "closed" (end of stream) or the error
    double serverClosedAt = -1; // when the server's end was no longer established
  };
  std::vector<Reader> readers(kSlowReaders);
  bool opened = true;
  OnSite(a.site, [&] {
    std::vector<uint8_t> subscribe = SubscribeFrame("/*/*/*");
    Append(&subscribe, SubscribeFrame("/*/*/*/*"));
    for (size_t i = 0; i < kSlowReaders && opened; ++i) {
      readers[i].address = a.site.freshIPv4[i];
      readers[i].fd = SlowReaderSocket(readers[i].address, a.site.freshServerIPv4,
                                       a.site.attackers.port, error);
      opened = readers[i].fd >= 0 &&
               send(readers[i].fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(subscribe.size());
    }
  }).join();
  auto closeAll = [&] {
    for (Reader& r : readers)
      if (r.fd >= 0) close(r.fd);
  };
  if (!opened) {
    closeAll();
    return false;
  }
  Connections writers;
  for (size_t i = 0; i < kSlowWriters; ++i)
    if (OpenFrom(a.site, 1, a.site.freshIPv4[kSlowReaders + i], a.site.freshServerIPv4, &writers,
                 error) < 1) {
      closeAll();
      return false;
    }
  const double runSeconds = a.options.floodSeconds;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> writing;
  for (auto& writer : writers)
    writing.push_back(OnSite(a.site, [&, w = writer.get()] {
      (void)Flood(*w, kSlowWritesPerSecond, runSeconds, SetDataFrame({"w/n"}, kSlowWriteBytes),
                  nullptr, true);
    }));
  const size_t perStep =
      static_cast<size_t>(kSlowReadBytesPerSecond * kSlowReadStepSeconds);
  std::vector<uint8_t> buffer(perStep);
  std::map<std::string, size_t> byProcAddress;
  for (size_t i = 0; i < readers.size(); ++i)
    byProcAddress[ProcNetAddress(readers[i].address)] = i;
  for (uint64_t step = 1; SecondsSince(start) < runSeconds; ++step) {
    for (Reader& r : readers) {
      if (r.closedAt >= 0) continue;
      const ssize_t got = recv(r.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        r.bytes += static_cast<uint64_t>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        r.closedAt = SecondsSince(start);
        r.how = got == 0 ? "closed" : std::strerror(errno);
      }
    }
    const std::set<std::string> established = EstablishedPeers(a.site.attackers.port);
    for (auto& [address, i] : byProcAddress)
      if (readers[i].serverClosedAt < 0 && established.count(address) == 0)
        readers[i].serverClosedAt = SecondsSince(start);
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    kSlowReadStepSeconds * static_cast<double>(step))));
  }
  for (std::thread& w : writing) w.join();
  a.AttackersDone();
  const double took = SecondsSince(start);
  std::vector<double> closedTimes, serverTimes, kilobytes;
  std::map<std::string, size_t> hows;
  for (const Reader& r : readers) {
    if (r.closedAt >= 0) {
      closedTimes.push_back(r.closedAt);
      ++hows[r.how];
    }
    if (r.serverClosedAt >= 0) serverTimes.push_back(r.serverClosedAt);
    kilobytes.push_back(static_cast<double>(r.bytes) / 1024.0);
  }
  std::sort(closedTimes.begin(), closedTimes.end());
  std::sort(serverTimes.begin(), serverTimes.end());
  std::string howText;
  for (const auto& [how, count] : hows) howText += Format(" %zu %s;", count, how.c_str());
  const size_t closed = std::max(closedTimes.size(), serverTimes.size());
  a.row.result = Format("%zu of %zu slow readers closed within %.0f s (first at %s s)", closed,
                        kSlowReaders, took,
                        closedTimes.empty() && serverTimes.empty()
                            ? "-"
                            : Format("%.1f", std::min(closedTimes.empty() ? 1e9 : closedTimes[0],
                                                      serverTimes.empty() ? 1e9 : serverTimes[0]))
                                  .c_str());
  a.Note("%zu subscribers of addresses of their own (receive buffer %d bytes) read %.0f bytes a "
         "second while %zu addresses wrote %zu-byte nodes %.0f times a second each, for %.0f s",
         kSlowReaders, kSlowReceiveBuffer, kSlowReadBytesPerSecond, kSlowWriters, kSlowWriteBytes,
         kSlowWritesPerSecond, took);
  a.NoteList(Format("seen by the readers: %zu closed, at (s): ", closedTimes.size()),
             Seconds(closedTimes) + ";" + (howText.empty() ? " none" : howText));
  a.NoteList("the server's end no longer established, at (s): ", Seconds(serverTimes));
  a.NoteList("KiB each reader read: ", Seconds(kilobytes));
  a.Note("goal: no slow but live reader is closed before the output-stall limit (%.0f s): %s "
         "(%zu closed within %.0f s)",
         kOutputStallLimitSeconds, Verdict(closed == 0), closed, took);
  closeAll();
  return true;
}

}  // namespace

std::vector<PeerScenario> LinkLoadScenarios() {
  return {
      {"honest25", true,
       "25 listeners of addresses of their own, asking for resends, join one a second",
       nullptr, AttackHonestJoiners<25>, false, true, true},
      {"honest50", true,
       "50 listeners of addresses of their own, asking for resends, join one a second",
       nullptr, AttackHonestJoiners<50>, false, true, true},
      {"retry20", true,
       "20 listeners of addresses of their own, asking for resends, rejoin 2 s after each "
       "refusal or let-go",
       nullptr, AttackRetriers, false, true, true},
      {"slow-readers", true,
       "20 subscribers to every node, with 4 KiB receive buffers, read 2 KiB a second while two "
       "addresses write 4 KiB nodes",
       nullptr, AttackSlowReaders, false, true, true},
  };
}

}  // namespace orvane::hostile
