// What one hostile peer on the network costs the streaming engine's listeners. The engine
// (AudioNetServer, two published 44.1 kHz stereo float streams, each with its sample-format
// filter, audio uploaded at the real rate from a thread of its own) runs in this process with a
// witness: a listener written from the wire formats (testing/listener's parts) that subscribes
// to the first stream over 127.0.0.1, receives its datagrams and asks for the missing ones again.
// For each attack the program reports:
//   - frames lost: frames of the witness's window (the attack and a settling time after it)
//     that never reached it, resends included; the longest silence: the longest time the witness
//     went without a datagram bringing new frames, until the window's last frame was due;
//   - RSS: the process's resident memory right before the attack (idle), its peak during the
//     attack (sampled every 2 ms until the end) and after it (--after seconds, 3, once the
//     attack's connections are gone and the witness's window has ended);
//   - log bytes: what the engine logged at Info and above (what the plug-in's log file takes),
//     counted as the file would write it (a 40-byte time and level prefix, the source location,
//     the text).
// Attacks (--attacks=1,2,3,4,5,6 picks some):
//   1 bombs: --connections (40) connections at once each send one 16 KB 'Enc9' frame whose body
//     inflates to 16 MiB, and stay open --hold seconds.
//   2 malformed frames: three connections, one frame each (a bad encoding word, a size of 2^31,
//     a body that is no Message), then silence: when does the server close them (up to
//     --close-wait seconds)?
//   3 log flood: 20,000 small user messages a second for --seconds.
//   4 user-message flood: 64 KiB user messages at 20 MiB/s for --seconds while the witness
//     reads its control connection only between datagrams (--slow-read bytes after each): does
//     it keep its connection, what audio does it lose?
//   5 reflected user messages: 2,000 user messages; does the witness receive them unchanged?
//   6 forged resend requests: from another port of the witness's address, for the datagrams
//     the witness just received, --forge-rate a second for --forge-seconds: bytes out per byte
//     in, and resent datagrams a second against the stream's new ones.
// Shaped link (--shaped=all, or a list of baseline,compressed,plain,nodes4,nodes20,late): the
// listeners sit on the far side of a veth pair whose two ends each send through a token-bucket
// qdisc at 100 Mbit/s (a second network namespace, made by this program; it needs root, which
// scripts/netns-run gives), so that what the server sends them crosses the shaped link. The
// witness and three reading listeners (which do not ask for resends) subscribe to the stream and
// to the stream nodes. The attackers connect on the server's side (127.0.0.1), so that what they
// can send is not bounded by the link. Each attack runs for --seconds (6 by default in this
// mode) with one attacking connection:
//   baseline: no attacker;
//   compressed: 100 independent 'Enc9' user messages a second, ~330 bytes each, inflating to
//     250 KiB;
//   plain: 64 KiB user messages at 4 MiB/s;
//   nodes4, nodes20: 64 KiB node writes under the attacker's own ansbase/streams/ at 4 and 20
//     MiB/s (every listener is subscribed to the stream nodes);
//   late: --connections connections send compressed user messages (2,000 a second each, reading
//     what the server sends them) for --seconds and end their output (what they sent and the
//     server has not read yet stays for it to work through; they go on reading until the
//     measurement ends); then a new connection sends one compressed user message (inflating to
//     --late-bytes, 250 KiB by default) and a compressed ping: how long until the witness has
//     the message and the sender the pong?
// Reported: frames lost and gaps (missing runs asked for) at the witness, the server's egress on
// the link above idle (idle measured for a second before each attack), bytes sent per byte the
// attacker sent, whether the witness kept its connection, the late message's delays.
// Peer scenarios (--peer=all, store, address, bound, or a list of the names below; --runs=N each):
// what one address makes the server hold, store and queue. The attackers have an address of their
// own: on loopback ::1 (the witness is on 127.0.0.1), on the shaped link a second address on the
// listeners' side (10.77.1.2), so that their traffic crosses the link as the listeners' does
// (the loopback ones run first: once the link's addresses exist the server takes every loopback
// peer for one of them). Each run has an engine of its own. On loopback, for --seconds:
//   held: three connections: one writes a 200 KiB node; one subscribes to junk/* and asks for
//     that node 70 times without reading; one sets and removes distinct junk/ nodes (16-byte
//     values) as fast as the server takes them. Afterwards the subscriber reads: what it was
//     sent, and whether the server had closed it;
//   hoard1, hoard20: distinct 16-byte nodes under each connection's own session, as fast as the
//     server takes them, until a reply refuses them or --seconds pass, from one or from 20
//     connections; the nodes stored are counted from the database, the connections closed, an
//     idle period (--after); twice, with RSS idle, peak and after for each round. Memory the
//     allocator kept from an earlier run hides what a later one grows: run them once a process.
// On the shaped link (100 Mbit/s each way; --link-mbit=N for another rate), with the witness,
// three reading listeners and a second witness that joins halfway through --seconds:
//   reconnect-compressed, reconnect-plain: a new connection for every compressed (inflating to
//     250 KiB) or 64 KiB user message, --reconnect-rate (64) a second; each connection ends its
//     output after its message and is closed once the server closes it, or after a second;
//   conn40: 40 connections of compressed user messages, 100 a second each; conn10x64k: 10
//     connections of 64 KiB user messages, 4 MiB/s together; both read what they are sent;
//   askers: one connection writes 15 nodes of 64 KiB, as much as a connection may store
//     (before the measured interval and kept open), then 100 connections that never read ask
//     for all of them 4 times each.
// Reported for each run: frames lost and gaps at both witnesses; the server thread's CPU (the
// engine's loop thread, by its name) during the attack and idle; egress above idle (the link's
// counters from the attack's start until it settled, less the idle rate and the joining
// witness's audio) and what the listeners' control connections received a second in that time
// (the server exposes no counter of what a peer made it queue: this is what it queued for the
// listeners, the egress is that and what went back to the attacker's address); RSS and this
// process's descriptors idle, when the attackers left, after settling and after the idle period
// (--after), and how soon after the attackers left the descriptors were back at the engine's
// with its listeners; log lines a second and those of the busiest kind (one source line).
// --rss-later=10,30 reads RSS again so many seconds after the attackers stopped (after the idle
// period, so a reading it has passed is taken at once, with its real time).
// Server-bound scenarios (--peer=bound, or their names), each on loopback (first) and on the
// shaped link, with a listener joining halfway through --seconds, a quiet client (an address of
// its own, pinging ten times a second) and, for peers that must be many, 100 fresh IPv4 and 100
// fresh IPv6 addresses (one /64) on the attackers' side:
//   fresh-askers: one address stores 64 nodes of 60 KiB over 4 connections; then 40 fresh
//     addresses each send one GETDATA for all of them and read the replies;
//   purges: a subscriber that never reads, 65,536 small reports (about 12 MiB) queued for it by
//     its own address's writes, sends 20,000 selective purges ('!Pc7') that match nothing;
//   supersede: 600 writes of 64 KiB to one node, reported to a subscriber of the same address
//     that never reads; afterwards it reads: what was really queued, and was it closed?
//   addresses200: 99 IPv4 and 100 IPv6 addresses each store 16 nodes of 60 KiB, all at once,
//     for --seconds;
//   quiet-noisy: the quiet client shares the address of a connection that sends 100 compressed
//     user messages (inflating to 250 KiB) a second;
//   quiet-idle: the quiet client shares the address of a connection that sends one user message
//     of 120 KB in pieces and a ping, then stays connected and silent;
//   loglock: the engine logs as the product does, to the shared log file; another process
//     (flock(1)) holds its lock file for 10 s from the attack's start while the listener joins.
//   room32, room200: 32 IPv6 addresses of one /64 (room200: 100 of them and 99 IPv4 ones) each
//     store 1,024 small nodes over 4 connections before the measured interval and hold them
//     while the listener joins (its time runs to its first datagram: within a second);
//   deep-writes, empty-gets: 50 subscribers of other addresses beside writes of 400 new paths 99
//     levels deep; 2,000 filtered GETDATAs a second that match nothing in a full tree;
//   filter-toggle: a subscriber of another address takes its filter (which passes nothing) off
//     64 stored nodes of 60 KiB and puts it back every half second (its address's bytes against
//     its 256 KiB/s and 64 KiB burst);
//   connect-close: 24 addresses store 1 MiB each, every other one leaves, and one address
//     connects, pings and closes twice a second;
//   listener-storm: 100 listeners of addresses of their own join, 20 a second, staying 2 s each
//     (how many heard audio, how many were refused and told);
//   wildcard-subs: 200 connections of 50 addresses subscribe to every node while 10 addresses
//     write 4 KiB nodes; a listener joins and leaves every 2 s (what all subscribers receive
//     against the server's 1 MiB/s and burst; the listener's join and leave times);
//   join-cycler (--seconds of at least 11): one address writes and removes its
//     subscriber node 20 times a second while ten new listeners of addresses of their own join,
//     one a second (how many heard audio within a second: at least 9 of 10).
// Reported against their goals: frames lost at the witness (none), the joining listener's time
// to subscribe (within a second), the server thread's CPU above idle (under 50 % of a core),
// the most the process's TCP queues held (the kernel's share of what the peers made the server
// queue; the server's own queues show in RSS), RSS during (+64 MiB) and after the idle period
// (+16 MiB), the quiet client's reply delays (within 0.3 s).
// The link's shape (every shaped run, --shaped and the peer scenarios alike): --link-mbit (100),
// --link-queue-ms (50: how long the token bucket's queue holds; 20 is a NIC's or a switch port's,
// 1500 a deep one) and --far-hop=1, which puts a middle namespace between the server's end and
// the listeners' that bridges the two and sends each way through the token bucket, the server's
// own end unshaped: what the link cannot carry is dropped beyond the sender's host, where no
// socket of the sender sees it. Each shaped row prints the engine's "The uplink is full" and
// "cannot be reached" lines and the first listener's goals (loses nothing, never pauses a second).
// Link-load scenarios (--peer=link, or their names; not in --peer=all), on the shaped link, each
// newcomer a listener of an address of its own that asks for resends:
//   honest25, honest50: that many join one a second (the run lasts --seconds, or 10 s beyond
//     the last join): for each, the seconds of audio it lost while admitted and not told to go,
//     or whether it was refused or let go with '!Pr6' (and when);
//   retry20: 20 join a quarter of a second apart; each refused, let go or failed one joins again
//     2 s later on a new connection, for --seconds (at least 30): joins, admissions, refusals,
//     audio lost untold;
//   vanish150: as vanish30 (which also runs with --peer=link's names), 150 listeners of IPv6
//     addresses of their own; both report when each was let go (its subscriber node removed, as
//     a subscriber on the server's side sees it, or the server's connection closed);
//   slow-readers: 20 subscribers to every node with 4 KiB receive buffers read 2 KiB a second
//     while two addresses write 4 KiB nodes ten times a second: which are closed, when, how (goal:
//     none before the output-stall limit, 180 s).
// Their goals print as PASS/FAIL lines. scripts/shaped-link-bench runs any of them, e.g.
//   scripts/shaped-link-bench build-bench --peer=honest25 --link-mbit=50 --link-queue-ms=20
//     --far-hop=1 --seconds=40 (one line)
// The engine joins the discovery groups at Start: run it inside scripts/netns-run. It is a
// program, not a test; its figures depend on the machine and its load.
#include "bench/hostile/Bench.h"

namespace orvane::hostile {

int Bench::Run() {
  if (!options_.peer.empty()) return RunPeer();
  if (!options_.shaped.empty()) return RunShaped();
  kit::SetConsoleLogLevel(kit::LogLevel::None);
  kit::SetCallbackLogLevel(kit::LogLevel::Info);
  (void)kit::SetLogCallback(CountLogLine);
  std::string error;
  if (!engine_.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  SleepSeconds(0.5);
  for (int attack : options_.attacks) {
    Row row;
    if (!RunAttack(attack, row, &error)) {
      std::fprintf(stderr, "attack %d: %s\n", attack, error.c_str());
      engine_.Stop();
      return 1;
    }
    Print(row);
    rows_.push_back(row);
  }
  engine_.Stop();
  (void)kit::SetLogCallback(nullptr);
  PrintTable();
  return FailOnLongTurns(0);
}

void Bench::Print(const Row& row) {
  std::printf("== %s\n", row.attack.c_str());
  std::printf(
      "  frames lost %llu of %llu, longest silence %.0f ms, %llu resend requests%s\n",
      static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
      static_cast<unsigned long long>(row.witness.windowFrames), row.witness.longestSilenceMs,
      static_cast<unsigned long long>(row.witness.resendRequests),
      row.witness.connectionLost ? ", witness connection lost" : "");
  std::printf("  RSS idle %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (+%.1f)\n",
              MiB(row.idleRss), MiB(row.peakRss), MiB(row.peakRss) - MiB(row.idleRss),
              MiB(row.afterRss), MiB(row.afterRss) - MiB(row.idleRss));
  std::printf("  log %llu bytes in %llu lines\n", static_cast<unsigned long long>(row.logBytes),
              static_cast<unsigned long long>(row.logLines));
  for (const std::string& note : row.notes) std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
}

void Bench::PrintTable() {
  std::printf(
      "\n| attack | frames lost | longest silence ms | peak RSS +MiB | RSS after +MiB | log "
      "bytes |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& row : rows_) {
    std::printf(
        "| %s | %llu / %llu | %.0f | %.1f | %.1f | %llu |\n", row.attack.c_str(),
        static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
        static_cast<unsigned long long>(row.witness.windowFrames), row.witness.longestSilenceMs,
        MiB(row.peakRss) - MiB(row.idleRss), MiB(row.afterRss) - MiB(row.idleRss),
        static_cast<unsigned long long>(row.logBytes));
  }
}

// A list of peer scenarios, or a group of them: all, store (those of held reports and stored
// nodes, on loopback), address (those of reconnecting and many connections, on the shaped link),
// bound (what the server does for a request once let in and holds for many addresses, on both),
// link (listeners beyond what the link carries, vanished ones, slow readers; not in all).
bool ParsePeerScenarios(const std::string& value, std::vector<std::string>* names) {
  names->clear();
  for (const PeerScenario& scenario : kPeerScenarios) {
    if (scenario.linkLoad) {
      if (value == "link") names->push_back(scenario.name);
      continue;
    }
    if (value == "all" || (value == "store" && !scenario.shaped && !scenario.onBoth) ||
        (value == "address" && scenario.shaped) || (value == "bound" && scenario.onBoth))
      names->push_back(scenario.name);
  }
  if (!names->empty()) return true;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) {
    bool known = false;
    for (const PeerScenario& scenario : kPeerScenarios) known = known || item == scenario.name;
    if (!known) return false;
    names->push_back(item);
  }
  return !names->empty();
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) return false;
    const std::string name = arg.substr(2, equals - 2);
    const std::string value = arg.substr(equals + 1);
    if (name == "attacks") {
      options->attacks.clear();
      for (char c : value)
        if (c >= '1' && c <= '6') options->attacks.insert(c - '0');
    } else if (name == "connections") {
      options->connections = std::atoi(value.c_str());
    } else if (name == "hold") {
      options->holdSeconds = std::atof(value.c_str());
    } else if (name == "close-wait") {
      options->closeWaitSeconds = std::atof(value.c_str());
    } else if (name == "seconds") {
      options->floodSeconds = std::atof(value.c_str());
      options->secondsGiven = true;
    } else if (name == "shaped") {
      options->shaped.clear();
      const std::string list =
          value == "all" ? "baseline,compressed,plain,nodes4,nodes20,late" : value;
      std::istringstream in(list);
      for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) options->shaped.push_back(item);
    } else if (name == "slow-read") {
      options->slowReadBytes = static_cast<size_t>(std::atol(value.c_str()));
    } else if (name == "forge-rate") {
      options->forgeRate = std::atof(value.c_str());
    } else if (name == "forge-seconds") {
      options->forgeSeconds = std::atof(value.c_str());
    } else if (name == "settle") {
      options->settleSeconds = std::atof(value.c_str());
    } else if (name == "after") {
      options->afterSeconds = std::atof(value.c_str());
    } else if (name == "rss-later") {
      std::istringstream in(value);
      for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) options->rssLaterSeconds.push_back(std::atof(item.c_str()));
    } else if (name == "peer") {
      if (!ParsePeerScenarios(value, &options->peer)) return false;
    } else if (name == "runs") {
      options->runs = std::max(1, std::atoi(value.c_str()));
    } else if (name == "link-mbit") {
      options->linkMbit = std::max(1, std::atoi(value.c_str()));
    } else if (name == "link-queue-ms") {
      options->linkQueueMs = std::max(1, std::atoi(value.c_str()));
    } else if (name == "far-hop") {
      options->farHop = value == "1" || value == "yes" || value == "true";
    } else if (name == "reconnect-rate") {
      options->reconnectRate = std::atof(value.c_str());
    } else if (name == "late-bytes") {
      options->lateBytes = static_cast<size_t>(std::atol(value.c_str()));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace orvane::hostile

int main(int argc, char** argv) {
  if (std::getenv("ORVANE_NETNS") == nullptr) {
    std::fprintf(stderr,
                 "HostilePeerStreamBench starts discovery: run it inside scripts/netns-run\n");
    return 2;
  }
  orvane::hostile::Options options;
  if (!orvane::hostile::ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--attacks=123456] [--connections=40] [--hold=3] [--close-wait=3] "
                 "[--seconds=8] [--slow-read=16384] [--forge-rate=5000] [--forge-seconds=4] "
                 "[--settle=1.5] [--after=3] [--rss-later=10,30] [--shaped=all|baseline,compressed,plain,nodes4,"
                 "nodes20,late] [--late-bytes=256000] [--peer=all|store|address|bound|held,"
                 "hoard1,hoard20,reconnect-compressed,reconnect-plain,conn40,conn10x64k,askers,"
                 "fresh-askers,purges,supersede,addresses200,quiet-noisy,quiet-idle,"
                 "loglock,room32,room200,deep-writes,empty-gets,filter-toggle,connect-close,"
                 "listener-storm,wildcard-subs,join-cycler,vanish1,vanish30|link|honest25,honest50,"
                 "retry20,vanish150,slow-readers] "
                 "[--runs=1] [--reconnect-rate=64] [--link-mbit=100] [--link-queue-ms=50] "
                 "[--far-hop=0|1]\n",
                 argv[0]);
    return 2;
  }
  if ((!options.shaped.empty() || !options.peer.empty()) && !options.secondsGiven)
    options.floodSeconds = 6.0;
  orvane::hostile::Bench bench(options);
  return bench.Run();
}
