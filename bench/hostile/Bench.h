// The bench's runs: the loopback attacks, the shaped link's, the peer scenarios.
#pragma once

#include "bench/hostile/Peers.h"

namespace orvane::hostile {

struct Row {
  std::string attack;
  WitnessReport witness;
  uint64_t idleRss = 0, peakRss = 0, afterRss = 0;
  uint64_t logBytes = 0, logLines = 0;
  std::vector<std::string> notes;
};

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  int Run();

 private:
  bool RunAttack(int attack, Row& row, std::string* error);

  // ---- The shaped link

  int RunShaped();

  bool RunShapedAttack(const ShapedLink& link, const std::string& attack, ShapedRow& row,
                       std::string* error);

  void PrintShaped(const ShapedRow& row);

  static double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

  // ---- The peer scenarios

  int RunPeer();

  // The loopback scenarios run before the shaped link exists: once the link's addresses are
  // there, the server takes every loopback peer for the first of them, and the witness and the
  // attackers would share an address.
  bool RunPeerFamily(bool shaped, std::vector<PeerRow>& rows);

  // Each run has an engine of its own, so that nothing an earlier run left behind (sessions of
  // departed peers, their debts) decides its figures; what one leaves is in its own figures.
  // fresh: the family's fresh addresses.
  bool RunWithEngine(const ShapedLink* link, const Site& fresh, const PeerScenario& scenario,
                     int run, PeerRow& row, std::string* error);

  // Connects a listener (the witness when it asks for resends) on the site.
  static bool ConnectListener(const Site& site, Witness& listener, bool asksForResends,
                              std::string* error);

  // Listeners connect; a quiet second gives the idle figures; the attack runs (after its
  // preparation) while a second witness joins halfway through --seconds; the settling time and
  // the idle period follow, the descriptors watched until they are back at the idle count.
  bool RunPeerScenario(const Site& site, const PeerScenario& scenario, int run,
                       const ThreadCpu& serverThread, PeerRow& row, std::string* error);

  // Samples the descriptors every 10 ms until `until`, noting when they are first back at the
  // idle count after the attackers left; with untilTheEnd false, returns as soon as they are.
  static void WatchDescriptors(PeerRow& row, Clock::time_point until, bool untilTheEnd = true);

  static std::string FramesLost(const WitnessReport& report);

  // The figures of a row that both the lines and the table show.
  struct PeerFigures {
    double cpuShare = 0;           // of a core, during the attack
    double egressAboveIdle = 0;    // MiB/s from the attack's start until it settled
    double controlRate = 0;        // KiB/s to the listeners' control connections, same interval
    double logLinesPerSecond = 0;  // same interval
    double busiestPerSecond = 0;
  };

  static PeerFigures Figures(const PeerRow& row);

  static std::string DescriptorsBack(const PeerRow& row);

  void PrintPeer(const PeerRow& row);

  void PrintPeerTables(const std::vector<PeerRow>& rows);

  // The server-bound scenarios' figures against their goals.
  static void PrintGoals(const PeerRow& row);
  static void PrintGoalsTable(const std::vector<PeerRow>& rows);

  void Print(const Row& row);

  void PrintTable();

  Options options_;
  kit::CompleteSetupSystem setup_;
  Engine engine_;
  RssSampler sampler_;
  std::vector<Row> rows_;
};

}  // namespace orvane::hostile
