// The peer scenarios' runs: an engine each, listeners, probes, the figures printed.
#include "bench/hostile/Bench.h"

namespace orvane::hostile {

// How long after the idle period the run waits, at most, for the server to let the attackers'
// connections go before it measures "after idle", and then for it to give their memory back
// (its release interval is a second).
constexpr int kLetGoBoundSeconds = 40;
constexpr double kReleaseWaitSeconds = 1.5;

// Silences console logging and sends Info-level log lines to CountLogLine, so the runs' log
// figures come from that callback. Runs the loopback family and then the shaped one, prints both
// tables even when a run failed, and hands FailOnLongTurns 0 on success or 1 on failure.
int Bench::RunPeer() {
  kit::SetConsoleLogLevel(kit::LogLevel::None);
  kit::SetCallbackLogLevel(kit::LogLevel::Info);
  (void)kit::SetLogCallback(CountLogLine);
  std::vector<PeerRow> rows;
  // The && short-circuits, so a failed loopback family means the shaped family never runs and its
  // link is never set up.
  const bool ran = RunPeerFamily(false, rows) && RunPeerFamily(true, rows);
  (void)kit::SetLogCallback(nullptr);
  PrintPeerTables(rows);
  PrintGoalsTable(rows);
  return FailOnLongTurns(ran ? 0 : 1);
}

// The loopback scenarios run before the shaped link exists: once the link's addresses are
// there, the server takes every loopback peer for the first of them, and the witness and the
// attackers would share an address.
bool Bench::RunPeerFamily(bool shaped, std::vector<PeerRow>& rows) {
  // Scenarios are taken in the order the names appear in options_.peer, so a name given twice is
  // run twice. A scenario belongs to this family when its shaped flag matches, or in either family
  // when it is onBoth.
  std::vector<const PeerScenario*> chosen;
  bool anyOnBoth = false;
  for (const std::string& name : options_.peer) {
    for (const PeerScenario& scenario : kPeerScenarios) {
      if (name != scenario.name || (scenario.shaped != shaped && !scenario.onBoth)) continue;
      chosen.push_back(&scenario);
      // Set by onBoth or freshAddresses: either one means the family needs the fresh addresses
      // added below.
      anyOnBoth = anyOnBoth || scenario.onBoth || scenario.freshAddresses;
    }
  }
  // With nothing chosen the link is never set up and the family counts as having run.
  if (chosen.empty()) return true;
  // The link is owned here and lives across every scenario and run of the family, as a pointer in
  // each Site.
  std::unique_ptr<ShapedLink> link;
  if (shaped) {
    link = std::make_unique<ShapedLink>(
        LinkShape{options_.linkMbit, options_.linkQueueMs, options_.farHop});
    // Both steps must succeed before anything runs on the shaped family; on failure no scenario of
    // it runs.
    if (!link->SetUp() || !link->AddAttackerAddresses()) {
      std::fprintf(stderr,
                   "the shaped link could not be set up (root, iproute2, sch_tbf, bridge?)\n");
      return false;
    }
    std::printf("== the shaped link: %s\n", link->Shape().Describe().c_str());
  }
  // The fresh addresses stay in the namespace once added: one set for the family.
  Site fresh;
  // This Site only carries the link and the fresh addresses into each run; RunWithEngine copies
  // them into a Site of its own.
  fresh.link = link.get();
  if (anyOnBoth && !AddFreshAddresses(fresh)) {
    std::fprintf(stderr, "the fresh addresses could not be added (root, iproute2?)\n");
    return false;
  }
  // Shared by all chosen scenarios: after one run fails, no later run starts, though later
  // scenarios still print their header line.
  bool ran = true;
  std::string error;
  for (const PeerScenario* scenario : chosen) {
    std::printf("== %s%s: %s\n", scenario->name,
                scenario->onBoth ? (shaped ? " (shaped link)" : " (loopback)") : "",
                scenario->summary);
    for (int run = 1; run <= options_.runs && ran; ++run) {
      PeerRow row;
      // The row of a failed run is still printed and kept, so the tables show what it measured
      // before failing.
      ran = RunWithEngine(link.get(), fresh, *scenario, run, row, &error);
      if (!ran) std::fprintf(stderr, "%s: %s\n", scenario->name, error.c_str());
      PrintPeer(row);
      rows.push_back(row);
    }
  }
  return ran;
}

// Each run has an engine of its own, so that nothing an earlier run left behind (sessions of
// departed peers, their debts) decides its figures; what one leaves is in its own figures.
bool Bench::RunWithEngine(const ShapedLink* link, const Site& fresh, const PeerScenario& scenario,
                          int run, PeerRow& row, std::string* error) {
  // A failed start returns at once with the error filled in, and no row figures are taken.
  Engine engine;
  if (!engine.Start(error)) return false;
  SleepSeconds(0.5);
  ThreadCpu serverThread;
  // A missing server thread is not fatal; the run goes on and only the CPU figures lose their
  // meaning.
  if (!serverThread.Find(kServerThreadName))
    std::fprintf(stderr, "no thread named %s: the server's CPU is not measured\n",
                 kServerThreadName);
  Site site;
  // On loopback the attackers reach the engine at ::1 on its port.
  site.attackers = WireAddress{"::1", engine.Port()};
  site.freshIPv4 = fresh.freshIPv4;
  site.freshIPv6 = fresh.freshIPv6;
  site.freshServerIPv4 = fresh.freshServerIPv4;
  site.freshServerIPv6 = fresh.freshServerIPv6;
  // On loopback a second witness joins only for onBoth scenarios; on the shaped link it always
  // joins (below).
  site.joiner = scenario.onBoth;
  // On the shaped link the attackers use the link's attacker-side server address. The listeners
  // connect from the far address, and three readers make four listeners with the witness.
  if (link != nullptr) {
    site.attackers = WireAddress{ShapedLink::kAttackerServerAddress, engine.Port()};
    site.listenerServerHost = ShapedLink::kServerAddress;
    site.listenerLocalHost = ShapedLink::kFarAddress;
    site.readers = 3;
    site.joiner = true;
    site.link = link;
  }
  const bool ran = RunPeerScenario(site, scenario, run, serverThread, row, error);
  // The engine is stopped whether or not the scenario ran, before the outcome is returned.
  engine.Stop();
  return ran;
}

// Connects a listener (the witness when it asks for resends) on the site.
bool Bench::ConnectListener(const Site& site, Witness& listener, bool asksForResends,
                            std::string* error) {
  // Set before connecting, so the choice holds from the connection's start.
  listener.SetAsksForResends(asksForResends);
  bool connected = false;
  // OnSite gives back a thread that is joined at once, so `connected` and `error` are written
  // before they are read. The port comes from the attackers' address, the hosts from the listener
  // fields.
  OnSite(site, [&] {
    connected = listener.Connect(site.attackers.port, error, site.listenerServerHost,
                                 site.listenerLocalHost);
  }).join();
  return connected;
}

// Listeners connect; a quiet second gives the idle figures; the attack runs (after its
// preparation) while a second witness joins halfway through --seconds; the settling time and
// the idle period follow, the descriptors watched until they are back at the idle count.
bool Bench::RunPeerScenario(const Site& site, const PeerScenario& scenario, int run,
                            const ThreadCpu& serverThread, PeerRow& row, std::string* error) {
  // A window long enough for any attack, trimmed to what was due when the attack has settled.
  constexpr double kOpenWindowSeconds = 3600;
  row.scenario = scenario.name;
  row.goals = scenario.onBoth;
  row.where = site.link != nullptr ? "shaped" : "loopback";
  row.linkGoals = site.link != nullptr;
  row.run = run;
  // Taken before any listener exists: the baseline for the per-listener count and the idle target.
  const size_t descriptorsAlone = OpenDescriptors();
  std::vector<std::unique_ptr<Witness>> listeners;
  // The loop runs readers + 1 times; only listener 0, the witness, asks for resends. Any failed
  // connection ends the scenario with false.
  for (int i = 0; i <= site.readers; ++i) {
    listeners.push_back(std::make_unique<Witness>());
    if (!ConnectListener(site, *listeners.back(), i == 0, error)) return false;
  }
  // What one listener holds open here (its end and the server's).
  const size_t withListeners = OpenDescriptors();
  // Integer division over all listeners, e.g. 40 open alone and 48 with four listeners gives 2
  // each. If the count did not grow, the share is 0.
  const size_t descriptorsPerListener =
      withListeners > descriptorsAlone ? (withListeners - descriptorsAlone) / listeners.size() : 0;
  Witness& witness = *listeners[0];
  row.listeners = listeners.size();
  // Half a second to settle, then a one-second quiet window between two probes gives the idle
  // figures.
  SleepSeconds(0.5);
  const Probe quiet = TakeProbe(serverThread);
  SleepSeconds(1.0);
  row.idle = TakeProbe(serverThread);
  const double quietSeconds = SecondsBetween(quiet, row.idle);
  // CPU time spent over wall time, e.g. 0.05 s of CPU in 1.0 s gives 0.05, printed as 5 % of a
  // core.
  row.idleCpuShare = (row.idle.serverCpu - quiet.serverCpu) / quietSeconds;
  // Bytes per second the link carried to the idle listeners; it is zero when linkSent does not
  // move.
  row.idleEgress = static_cast<double>(row.idle.linkSent - quiet.linkSent) / quietSeconds;

  PeerAttack attack{site, options_, row, serverThread, sampler_, {}, false};
  // The preparation runs before the start baselines are taken, so its own traffic, logs and peak
  // RSS are not in the attack's figures.
  if (scenario.prepare != nullptr && !scenario.prepare(attack, error)) return false;
  // Sums over the listeners only; the joining listener's bytes are added separately at the end.
  auto controlBytes = [&listeners] {
    uint64_t bytes = 0;
    for (const auto& listener : listeners) bytes += listener->ControlBytes();
    return bytes;
  };
  // The peak, the log kinds, the witness window, the control and log-line counters and the start
  // probe are all reset or taken together. All attack figures then run from the same moment.
  sampler_.ResetPeak();
  ResetLogKinds();
  witness.BeginWindow(kOpenWindowSeconds);
  const uint64_t controlBefore = controlBytes();
  const uint64_t uplinkFullBefore = gUplinkFullLines, unreachableBefore = gUnreachableLines;
  row.start = TakeProbe(serverThread);
  Witness joiner;
  std::string joinError;
  std::thread joining;
  // The joining listener waits half of floodSeconds and then connects. joinSeconds is how long
  // Connect took, and its window opens only when it joined.
  if (site.joiner) {
    joining = OnSite(site, [&] {
      SleepSeconds(options_.floodSeconds / 2);
      row.joinedAt = Clock::now();
      row.joined = joiner.Connect(site.attackers.port, &joinError, site.listenerServerHost,
                                  site.listenerLocalHost);
      row.joinSeconds = SecondsSince(row.joinedAt);
      if (row.joined) joiner.BeginWindow(kOpenWindowSeconds);
    });
  }
  // What the kernel holds in TCP queues, sampled until the attack has settled.
  std::atomic<bool> sampleQueues{row.goals};
  std::thread queueSampler([&] {
    for (; sampleQueues; SleepSeconds(0.02))
      row.peakQueued = std::max(row.peakQueued, KernelQueuedBytes());
  });
  // The attack's result becomes the return value, but every figure below is still gathered when it
  // failed.
  const bool attacked = scenario.attack(attack, error);
  row.left = TakeProbe(serverThread);
  // Attacks that do not mark their own end are taken to end when the attack call returned.
  if (!attack.attackEnded) row.attackEnd = row.left;
  // Joined before row.joined and row.joinFailure are read, since the joining thread writes them.
  if (joining.joinable()) joining.join();
  if (site.joiner && !row.joined) row.joinFailure = joinError;
  // Idle: the engine with its listeners, the joining one included.
  row.idleDescriptorTarget =
      descriptorsAlone + descriptorsPerListener * (listeners.size() + (row.joined ? 1 : 0));

  // The settling time is watched too, so descriptors already back here give an early figure.
  WatchDescriptors(row, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options_.settleSeconds)));
  // Frames due after the settling time are not counted as lost.
  witness.TrimWindowToNow();
  if (row.joined) joiner.TrimWindowToNow();
  // What the link's queue, or the sender's own backlog, still holds is late, not lost: it is
  // waited for until audio from the window's end or later has come (up to kMostLateSeconds; how
  // late it came is a goal of its own), then up to twice the queue's length for resends.
  const Clock::time_point lateUntil =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMostLateSeconds));
  while (!witness.WindowReached() && Clock::now() < lateUntil) SleepSeconds(0.01);
  // One second plus twice the queue's length, e.g. a 250 ms queue gives 1 + 250 / 500 = 1.5 s; on
  // loopback it is one second.
  const Clock::time_point completeBy =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         1.0 + (site.link != nullptr ? site.link->Shape().queueMs / 500.0 : 0.0)));
  while (!witness.WindowComplete() && Clock::now() < completeBy) SleepSeconds(0.01);
  row.witness = witness.EndWindow();
  if (site.link != nullptr) {
    // The PASS/FAIL compares the most the witness fell behind with the bound MostBehindLiveSeconds
    // gives for this link shape.
    const double most = MostBehindLiveSeconds(site.link->Shape());
    row.notes.push_back(Format("goal: the first listener's audio keeps within %.1f s of live (the "
                               "link's queue and a second): %s (up to %.1f s behind)",
                               most, row.witness.mostBehindSeconds <= most ? "PASS" : "FAIL",
                               row.witness.mostBehindSeconds));
  }
  row.witnessKept = !witness.ConnectionLost();
  if (row.joined) {
    row.joiner = joiner.EndWindow();
    row.joinerKept = !joiner.ConnectionLost();
    if (joiner.Refused())
      row.notes.push_back("the joining listener was told its subscriber node was refused ('!Pr6')");
  }
  // Taken after both windows ended; it closes the span Figures measures rates over.
  row.after = TakeProbe(serverThread);
  // Only the lines logged since just before the attack count.
  row.uplinkFullLines = gUplinkFullLines - uplinkFullBefore;
  row.unreachableLines = gUnreachableLines - unreachableBefore;
  // The queue sampler is stopped and joined only now, so the peak covers the settling time and the
  // late wait.
  sampleQueues = false;
  queueSampler.join();
  row.peakRss = sampler_.Peak();
  // Hoard rounds keep peaks of their own; the larger of those and the sampler's peak is reported.
  for (const HoardRound& round : row.rounds) row.peakRss = std::max(row.peakRss, round.peakRss);
  row.busiestLogKind = BusiestLogKind();
  // The before value was taken with the listeners alone; the joining listener's bytes are added to
  // the total.
  row.listenerControlBytes = controlBytes() + joiner.ControlBytes() - controlBefore;
  WatchDescriptors(row, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options_.afterSeconds)));
  // After idle is after the server let the attackers go. What they had sent when they closed
  // and the kernel still holds reaches the server at their budget's pace, their close after
  // it, so their connections may stay for a while; then the memory they made it hold is
  // given back within the server's release interval.
  if (row.descriptorsBackAfter < 0) {
    WatchDescriptors(row, Clock::now() + std::chrono::seconds(kLetGoBoundSeconds), false);
    if (row.descriptorsBackAfter >= 0) SleepSeconds(kReleaseWaitSeconds);
  }
  row.afterIdle = TakeProbe(serverThread);
  // Each offset counts from the attack's end. An offset already past returns from sleep_until at
  // once, and the real elapsed time is what gets recorded.
  for (const double seconds : options_.rssLaterSeconds) {
    std::this_thread::sleep_until(row.attackEnd.when + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(seconds)));
    row.rssLater.emplace_back(SecondsSince(row.attackEnd.when), ResidentBytes());
  }
  // Listeners stop only after every figure is taken, so their connections count in every
  // descriptor probe.
  joiner.Stop();
  for (auto& listener : listeners) listener->Stop();
  return attacked;
}

// Samples the descriptors every 10 ms until `until`, noting when they are first back at the
// idle count after the attackers left; returns then, or once `until` has passed (at once when
// they are back, unless untilTheEnd).
void Bench::WatchDescriptors(PeerRow& row, Clock::time_point until, bool untilTheEnd) {
  // Once descriptorsBackAfter is set, later calls skip the loop. The first time back is kept,
  // measured from the probe taken when the attack call returned.
  while (row.descriptorsBackAfter < 0 && Clock::now() < until) {
    if (OpenDescriptors() <= row.idleDescriptorTarget) {
      row.descriptorsBackAfter =
          std::chrono::duration<double>(Clock::now() - row.left.when).count();
      break;
    }
    SleepSeconds(0.01);
  }
  // With untilTheEnd the whole period is slept out even when they came back early, so the next
  // figures start at its end.
  if (untilTheEnd) std::this_thread::sleep_until(until);
}

// Lost over due, e.g. 500 frames due and 497 received gives "3 / 500".
std::string Bench::FramesLost(const WitnessReport& report) {
  return Format("%llu / %llu",
                static_cast<unsigned long long>(report.windowFrames - report.framesReceived),
                static_cast<unsigned long long>(report.windowFrames));
}

// CPU share covers start to the attack's end; the other rates cover start to the after probe. A
// zero or negative span leaves those rates at their defaults.
Bench::PeerFigures Bench::Figures(const PeerRow& row) {
  PeerFigures figures;
  const double attackSeconds = SecondsBetween(row.start, row.attackEnd);
  const double measured = SecondsBetween(row.start, row.after);
  if (attackSeconds > 0)
    figures.cpuShare = (row.attackEnd.serverCpu - row.start.serverCpu) / attackSeconds;
  if (measured <= 0) return figures;
  // Idle sends each listener its audio; the joining witness gets its share from when it joined.
  double idle = row.idleEgress * measured;
  if (row.joined && row.listeners > 0)
    idle += row.idleEgress / static_cast<double>(row.listeners) *
            std::chrono::duration<double>(row.after.when - row.joinedAt).count();
  const double above = static_cast<double>(row.after.linkSent - row.start.linkSent) - idle;
  // Clamped at zero, so sending less than idle shows as 0, then given in MiB per second.
  figures.egressAboveIdle = std::max(0.0, above) / measured / (1024.0 * 1024.0);
  figures.controlRate = static_cast<double>(row.listenerControlBytes) / measured / 1024.0;
  figures.logLinesPerSecond =
      static_cast<double>(row.after.logLines - row.start.logLines) / measured;
  figures.busiestPerSecond = static_cast<double>(row.busiestLogKind.lines) / measured;
  return figures;
}

// A negative figure means the count never came back to the idle target, the extra wait included.
std::string Bench::DescriptorsBack(const PeerRow& row) {
  if (row.descriptorsBackAfter < 0) return "not within the idle period";
  return Format("%.2f s", row.descriptorsBackAfter);
}

void Bench::PrintPeer(const PeerRow& row) {
  const PeerFigures figures = Figures(row);
  std::printf("-- %s, run %d\n", row.scenario.c_str(), row.run);
  // The let-go part appears only when the witness was told it was let go.
  std::printf("  witness: frames lost %s, %llu gaps, longest silence %.0f ms, %s its connection"
              "%s\n",
              FramesLost(row.witness).c_str(), static_cast<unsigned long long>(row.witness.gaps),
              row.witness.longestSilenceMs, row.witnessKept ? "kept" : "lost",
              row.witness.toldLetGo
                  ? Format(", told it was let go after %.1f s", row.witness.toldLetGoAfter).c_str()
                  : "");
  if (row.joined)
    std::printf(
        "  joining listener: frames lost %s, %llu gaps, longest silence %.0f ms, %s its "
        "connection\n",
        FramesLost(row.joiner).c_str(), static_cast<unsigned long long>(row.joiner.gaps),
        row.joiner.longestSilenceMs, row.joinerKept ? "kept" : "lost");
  else if (!row.joinFailure.empty())
    std::printf("  joining listener could not join: %s\n", row.joinFailure.c_str());
  std::printf("  server thread: %.0f %% of a core during the attack (idle %.0f %%)\n",
              figures.cpuShare * 100, row.idleCpuShare * 100);
  // Without idle egress there is nothing to subtract from, so the figure is left out.
  if (row.idleEgress > 0)
    std::printf("  egress above idle %.2f MiB/s; ", figures.egressAboveIdle);
  else
    std::printf("  ");
  std::printf("the listeners' control connections received %.1f KiB/s\n", figures.controlRate);
  // Every figure after the first is a signed difference from idle RSS.
  std::printf("  RSS idle %.1f MiB, peak %+.1f, after %+.1f, after idle %+.1f\n", MiB(row.idle.rss),
              MiB(row.peakRss) - MiB(row.idle.rss), MiB(row.after.rss) - MiB(row.idle.rss),
              MiB(row.afterIdle.rss) - MiB(row.idle.rss));
  for (const auto& [seconds, rss] : row.rssLater)
    std::printf("  RSS %.1f s after the attack stopped %+.1f MiB\n", seconds,
                MiB(rss) - MiB(row.idle.rss));
  std::printf(
      "  descriptors idle %zu, when the attackers left %zu, after %zu, after idle %zu; "
      "back at idle (%zu): %s\n",
      row.idle.descriptors, row.left.descriptors, row.after.descriptors, row.afterIdle.descriptors,
      row.idleDescriptorTarget, DescriptorsBack(row).c_str());
  // The busiest kind's example line is shown only when it had lines.
  std::printf("  log: %.1f lines a second; busiest kind %.1f a second%s%s\n",
              figures.logLinesPerSecond, figures.busiestPerSecond,
              row.busiestLogKind.lines > 0 ? ": " : "", row.busiestLogKind.example.c_str());
  for (size_t i = 0; i < row.rounds.size(); ++i) {
    const HoardRound& round = row.rounds[i];
    std::string codes;
    for (const std::string& code : round.refusalCodes) codes += " " + code;
    // A round whose stored count was not counted exactly is shown as "about".
    std::printf(
        "  round %zu: %llu nodes written, %s%llu stored, %llu refusals%s, %zu closed by "
        "the server, %zu without pong; RSS idle %.1f MiB, peak %.1f, after %.1f\n",
        i + 1, static_cast<unsigned long long>(round.written), round.storedCounted ? "" : "about ",
        static_cast<unsigned long long>(round.stored),
        static_cast<unsigned long long>(round.refusals), codes.c_str(), round.closedByServer,
        round.unanswered, MiB(round.idleRss), MiB(round.peakRss), MiB(round.afterRss));
  }
  if (row.goals) PrintGoals(row);
  if (row.linkGoals) {
    std::printf("  engine log: %llu \"The uplink is full\" lines, %llu \"cannot be reached\" lines\n",
                static_cast<unsigned long long>(row.uplinkFullLines),
                static_cast<unsigned long long>(row.unreachableLines));
    // Lost frames and a longest silence under 1000 ms are the shaped link's own pass/fail goals.
    const uint64_t lost = row.witness.windowFrames - row.witness.framesReceived;
    std::printf("  goal: the first listener loses nothing: %s (%llu frames lost)\n",
                lost == 0 ? "PASS" : "FAIL", static_cast<unsigned long long>(lost));
    std::printf("  goal: the first listener never pauses a second: %s (longest %.0f ms)\n",
                row.witness.longestSilenceMs < 1000 ? "PASS" : "FAIL",
                row.witness.longestSilenceMs);
  }
  if (!row.result.empty()) std::printf("  %s\n", row.result.c_str());
  for (const std::string& note : row.notes) std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
}

// One row per run, in run order. The hoard table follows only when some row has rounds, numbered
// from 1 within each run.
void Bench::PrintPeerTables(const std::vector<PeerRow>& rows) {
  if (rows.empty()) return;
  std::printf(
      "\n| scenario | run | frames lost (witness) | gaps | frames lost (joining listener) | gaps "
      "| server CPU %% (idle) | egress above idle MiB/s | listeners' control KiB/s | RSS idle "
      "MiB | peak | after | after idle | descriptors idle / left / after / after idle | back "
      "at idle after | log lines/s (busiest kind) | result |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const PeerRow& row : rows) {
    const PeerFigures figures = Figures(row);
    std::printf(
        "| %s | %d | %s | %llu | %s | %s | %.0f (%.0f) | %s | %.1f | %.1f | %+.1f | %+.1f | "
        "%+.1f | %zu / %zu / %zu / %zu | %s | %.1f (%.1f) | %s |\n",
        row.scenario.c_str(), row.run, FramesLost(row.witness).c_str(),
        static_cast<unsigned long long>(row.witness.gaps),
        row.joined ? FramesLost(row.joiner).c_str() : "-",
        row.joined ? Format("%llu", static_cast<unsigned long long>(row.joiner.gaps)).c_str() : "-",
        figures.cpuShare * 100, row.idleCpuShare * 100,
        row.idleEgress > 0 ? Format("%.2f", figures.egressAboveIdle).c_str() : "-",
        figures.controlRate, MiB(row.idle.rss), MiB(row.peakRss) - MiB(row.idle.rss),
        MiB(row.after.rss) - MiB(row.idle.rss), MiB(row.afterIdle.rss) - MiB(row.idle.rss),
        row.idle.descriptors, row.left.descriptors, row.after.descriptors,
        row.afterIdle.descriptors, DescriptorsBack(row).c_str(), figures.logLinesPerSecond,
        figures.busiestPerSecond, row.result.empty() ? "-" : row.result.c_str());
  }
  bool hoarded = false;
  for (const PeerRow& row : rows) hoarded = hoarded || !row.rounds.empty();
  if (!hoarded) return;
  std::printf(
      "\n| scenario | run | round | nodes written | nodes stored | refusals | RSS idle "
      "MiB | peak MiB | after MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const PeerRow& row : rows) {
    for (size_t i = 0; i < row.rounds.size(); ++i) {
      const HoardRound& round = row.rounds[i];
      std::printf("| %s | %d | %zu | %llu | %s%llu | %llu | %.1f | %.1f | %.1f |\n",
                  row.scenario.c_str(), row.run, i + 1,
                  static_cast<unsigned long long>(round.written), round.storedCounted ? "" : "~",
                  static_cast<unsigned long long>(round.stored),
                  static_cast<unsigned long long>(round.refusals), MiB(round.idleRss),
                  MiB(round.peakRss), MiB(round.afterRss));
    }
  }
}

namespace {

// The goals of the server-bound scenarios.
constexpr double kGoalJoinSeconds = 1.0;
// Goal limits: joining in a second, half a core above idle, RSS growth in MiB during and after,
// and the quiet client's replies in milliseconds.
constexpr double kGoalCpuAboveIdle = 0.5;  // of a core
constexpr double kGoalRssDuringMiB = 64;
constexpr double kGoalRssAfterMiB = 16;
constexpr double kGoalReplyMs = 300;

struct Replies {
  // -1 means no reply times were recorded.
  double medianMs = -1, maxMs = -1;
};

Replies ReplyFigures(const PeerRow& row) {
  Replies replies;
  if (row.replyMs.empty()) return replies;
  std::vector<double> sorted = row.replyMs;
  std::sort(sorted.begin(), sorted.end());
  // Index size / 2 takes the upper middle for an even count, e.g. {10, 20, 30, 40} gives 30.
  replies.medianMs = sorted[sorted.size() / 2];
  replies.maxMs = sorted.back();
  return replies;
}

const char* Mark(bool met) { return met ? "ok" : "MISSED"; }

}  // namespace

// CPU is judged above idle; RSS is judged from the peak during the attack and from the after-idle
// probe. The reply goal needs at least one reply, none over 300 ms and none unanswered.
void Bench::PrintGoals(const PeerRow& row) {
  const PeerFigures figures = Figures(row);
  const Replies replies = ReplyFigures(row);
  const double aboveIdle = figures.cpuShare - row.idleCpuShare;
  const double during = MiB(row.peakRss) - MiB(row.idle.rss);
  const double after = MiB(row.afterIdle.rss) - MiB(row.idle.rss);
  std::printf(
      "  goals: frames lost %s (%s); joining listener subscribed in %s (%s); server CPU "
      "%+.0f %% of a core above idle (%s); TCP queues at most %.1f MiB; RSS %+.1f MiB "
      "during (%s), %+.1f after (%s); quiet client's replies median %.0f ms, max %.0f "
      "ms, %zu unanswered (%s)\n",
      FramesLost(row.witness).c_str(), Mark(row.witness.windowFrames == row.witness.framesReceived),
      row.joined ? Format("%.2f s", row.joinSeconds).c_str() : "never",
      Mark(row.joined && row.joinSeconds <= kGoalJoinSeconds), aboveIdle * 100,
      Mark(aboveIdle <= kGoalCpuAboveIdle), MiB(row.peakQueued), during,
      Mark(during <= kGoalRssDuringMiB), after, Mark(after <= kGoalRssAfterMiB), replies.medianMs,
      replies.maxMs, row.unansweredPings,
      Mark(replies.maxMs >= 0 && replies.maxMs <= kGoalReplyMs && row.unansweredPings == 0));
}

// Only goal rows are listed; the link column tells loopback runs from shaped ones.
void Bench::PrintGoalsTable(const std::vector<PeerRow>& rows) {
  bool any = false;
  for (const PeerRow& row : rows) any = any || row.goals;
  if (!any) return;
  std::printf(
      "\n| scenario | link | run | frames lost (witness) | joining listener subscribed s | "
      "server CPU %% above idle | TCP queues peak MiB | RSS during +MiB | RSS after idle +MiB | "
      "quiet client reply median / max ms (unanswered) | result |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const PeerRow& row : rows) {
    if (!row.goals) continue;
    const PeerFigures figures = Figures(row);
    const Replies replies = ReplyFigures(row);
    std::printf(
        "| %s | %s | %d | %s | %s | %.0f | %.1f | %+.1f | %+.1f | %.0f / %.0f (%zu) | %s |\n",
        row.scenario.c_str(), row.where.c_str(), row.run, FramesLost(row.witness).c_str(),
        row.joined ? Format("%.2f", row.joinSeconds).c_str() : "never",
        (figures.cpuShare - row.idleCpuShare) * 100, MiB(row.peakQueued),
        MiB(row.peakRss) - MiB(row.idle.rss), MiB(row.afterIdle.rss) - MiB(row.idle.rss),
        replies.medianMs, replies.maxMs, row.unansweredPings,
        row.result.empty() ? "-" : row.result.c_str());
  }
}

}  // namespace orvane::hostile
