// What the node database's operations cost as its tree grows: a storage session attached
// in-process to a server (no loop, no sockets) holds 10^3, 10^4 or 10^5 nodes, 100 children per
// group node ("g0012/n01234"). Measured per call:
//   - SetDataNode overwriting an existing node (a literal path: one lookup per level),
//   - SetDataNode creating a node (then removed again, so the tree keeps its size),
//   - a walk for a literal path (must look children up, never scan),
//   - a walk for a wildcard pattern matching one node in ten (has to scan every node).
// After the runs the program prints each measurement's time as a ratio to its own 10^3-node
// run: about 1 for the literal operations, about the tree's growth for the wildcard walk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace {

using kit::DataNodeRef;
using kit::MessageRef;
using kit::String;

constexpr uint32_t kChildrenPerGroup = 100;

// A server with one storage session holding a tree of numNodes leaf nodes.
class Database {
 public:
  explicit Database(uint32_t numNodes) : numNodes_(numNodes) {
    server_.SetLoggingEnabled(false);
    session_.SetRef(new kit::StorageReflectSession());
    (void)server_.AddNewSession(session_);
    payload_ = kit::GetMessageFromPool(1);
    (void)payload_->AddInt32("v", 1);
    for (uint32_t i = 0; i < numNodes; ++i) (void)session_->SetDataNode(PathOf(i), payload_);
  }
  ~Database() { server_.Cleanup(); }

  static String PathOf(uint32_t i) {
    return String::Format("g%04u/n%05u", i / kChildrenPerGroup, i);
  }

  kit::StorageReflectSession& Session() { return *session_; }
  const MessageRef& Payload() const { return payload_; }
  uint32_t NumNodes() const { return numNodes_; }

 private:
  kit::ReflectServer server_;
  kit::Ref<kit::StorageReflectSession> session_;
  MessageRef payload_;
  uint32_t numNodes_;
};

// One database per size, built once: building 10^5 nodes takes longer than measuring.
std::map<uint32_t, std::unique_ptr<Database>>& Databases() {
  static std::map<uint32_t, std::unique_ptr<Database>> databases;
  return databases;
}

Database& DatabaseOf(uint32_t numNodes) {
  std::unique_ptr<Database>& database = Databases()[numNodes];
  if (!database) database = std::make_unique<Database>(numNodes);
  return *database;
}

void BM_SetDataNodeExisting(benchmark::State& state) {
  Database& db = DatabaseOf(static_cast<uint32_t>(state.range(0)));
  uint32_t i = 0;
  for (auto _ : state) {
    const String path = Database::PathOf(i);
    benchmark::DoNotOptimize(db.Session().SetDataNode(path, db.Payload()));
    i = (i + 7919) % db.NumNodes();
  }
}

void BM_SetDataNodeCreate(benchmark::State& state) {
  Database& db = DatabaseOf(static_cast<uint32_t>(state.range(0)));
  const DataNodeRef group = db.Session().GetSessionNode()->GetChild("g0000");
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.Session().SetDataNode("g0000/extra", db.Payload()));
    (void)group->RemoveChild("extra", &db.Session(), true, nullptr);
  }
}

void BM_LiteralWalk(benchmark::State& state) {
  Database& db = DatabaseOf(static_cast<uint32_t>(state.range(0)));
  const String pattern = Database::PathOf(db.NumNodes() / 2);
  kit::Queue<DataNodeRef> results;
  for (auto _ : state) {
    results.Clear();
    benchmark::DoNotOptimize(db.Session().FindMatchingNodes(pattern, kit::ConstQueryFilterRef(), results));
  }
  if (results.GetNumItems() != 1) state.SkipWithError("the literal walk found no node");
}

void BM_PatternWalk(benchmark::State& state) {
  Database& db = DatabaseOf(static_cast<uint32_t>(state.range(0)));
  kit::Queue<DataNodeRef> results;
  for (auto _ : state) {
    results.Clear();
    benchmark::DoNotOptimize(db.Session().FindMatchingNodes("g*/n*7", kit::ConstQueryFilterRef(), results));
  }
  if (results.GetNumItems() != db.NumNodes() / 10) state.SkipWithError("the pattern walk missed nodes");
  state.counters["nodes"] = static_cast<double>(db.NumNodes());
}

BENCHMARK(BM_SetDataNodeExisting)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SetDataNodeCreate)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LiteralWalk)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_PatternWalk)->Arg(1000)->Arg(10000)->Arg(100000);

// Keeps each run's time per iteration, to print the ratios to the smallest tree afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const std::string family = name.substr(0, slash);
      const std::string size = slash == std::string::npos ? "" : name.substr(slash + 1);
      times_[family].push_back({size, run.GetAdjustedCPUTime()});
    }
  }
  void PrintRatios() const {
    std::printf("\nTime per call relative to the 1000-node tree of the same run:\n");
    for (const auto& [family, sizes] : times_) {
      if (sizes.empty() || sizes.front().second <= 0) continue;
      std::printf("  %-24s", family.c_str());
      for (const auto& [size, time] : sizes) {
        std::printf("  %s: %6.2f", size.c_str(), time / sizes.front().second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::vector<std::pair<std::string, double>>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  kit::CompleteSetupSystem setup;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  Databases().clear();  // while the run-time set-up still exists
  benchmark::Shutdown();
  return 0;
}
