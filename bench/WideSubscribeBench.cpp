// What one wide '!Pc1' costs the other peers of a storage server, over loopback TCP. Five
// writers of addresses of their own store 2,000 nodes each (10,000 in all); then one client sends
// three '!Pc1' of 400 wildcard patterns each (a wildcard below every session node's "t", so
// every node is visited against every pattern, and none matches), then a ping, while a quiet
// client of another address pings in a loop. Counters:
//   - worst_quiet_ms: the quiet client's worst round trip while the '!Pc1' work runs (goal:
//     under 300 ms);
//   - subscribe_ms: from the first '!Pc1' sent to the pong behind the third, what the work takes
//     in all.
// Two more cases beside the same quiet client: BM_QuietAddressBesideARemoval/P, where the
// client holds P quiet wildcard patterns (in '!Pc1's of 400) and removes them all with one
// '!Pc3' "SUBSCRIBE:*", then pings (remove_ms: to that pong); BM_QuietAddressBesideADataTrees/N,
// where it asks with one '!PcC' for a writer's N-node subtree (trees_ms: to the reply's end,
// the pong behind it); BM_QuietAddressBesideADetach/P, where the client holding P patterns
// leaves. worst_quiet_ms as above, while that work runs.
// One iteration: the figures are counters, not times per iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/LoopbackServer.h"
#include "kit/message/Message.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/String.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::bench::Client;
using orvane::bench::ClientHostIndex;
using orvane::bench::RunningServer;

constexpr uint32_t kWriters = 5;
constexpr uint32_t kNodesPerWriter = 2000;
constexpr uint32_t kPatterns = 400;
constexpr int kSubscribes = 3;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

kit::MessageRef MakeStoreCommand() {
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  for (uint32_t i = 0; i < kNodesPerWriter; ++i) {
    kit::MessageRef payload = kit::GetMessageFromPool(1);
    (void)payload->AddInt32("v", static_cast<int32_t>(i));
    (void)command->AddMessage(kit::String::Format("t/n%05u", i), payload);
  }
  return command;
}

kit::MessageRef MakeWideSubscribe() {
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
  for (uint32_t i = 0; i < kPatterns; ++i) {
    (void)command->AddBool(kit::String::Format("SUBSCRIBE:/*/*/t/*x%u", i), true);
  }
  return command;
}

kit::MessageRef MakePing() { return kit::GetMessageFromPool(kit::STORAGE_COMMAND_PING); }

kit::MessageRef MakeQuietSubscribe(uint32_t first, uint32_t count) {
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
  for (uint32_t i = first; i < first + count; ++i) {
    (void)command->AddBool(kit::String::Format("SUBSCRIBE:/*/*/t/*x%u", i), true);
  }
  (void)command->AddBool(kit::PR_NAME_SUBSCRIBE_QUIETLY, true);
  return command;
}

// Five writers as above, a quiet client and a worker client; setup runs on the worker first,
// then work, while the quiet client pings; the work's time goes in counter (-1: it failed).
template <typename Setup, typename Work>
void RunBesideQuiet(benchmark::State& state, Setup setup, Work work, const char* counter) {
  for (auto _ : state) {
    RunningServer<kit::StorageReflectSession> server;
    std::vector<std::unique_ptr<Client>> writers;
    for (uint32_t w = 0; w < kWriters; ++w) {
      writers.push_back(std::make_unique<Client>(server.GetPort(), ClientHostIndex(w)));
      if (!writers.back()->Send(MakeStoreCommand()) || !writers.back()->Send(MakePing()) ||
          !writers.back()->Receive()) {
        state.SkipWithError("storing failed");
        return;
      }
    }
    Client quiet(server.GetPort(), ClientHostIndex(kWriters));
    Client worker(server.GetPort(), ClientHostIndex(kWriters + 1));
    if (!quiet.Send(MakePing()) || !quiet.Receive() || !setup(worker)) {
      state.SkipWithError("setting up failed");
      return;
    }
    std::atomic<bool> busy{true};
    double workMillis = -1;
    std::thread working([&] {
      const Clock::time_point start = Clock::now();
      if (work(worker)) workMillis = MillisSince(start);
      busy = false;
    });
    double worst = 0;
    int roundTrips = 0;
    while (busy.load()) {
      const Clock::time_point start = Clock::now();
      if (!quiet.Send(MakePing()) || !quiet.Receive()) break;
      worst = std::max(worst, MillisSince(start));
      ++roundTrips;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    working.join();
    state.counters["worst_quiet_ms"] = worst;
    state.counters[counter] = workMillis;
    state.counters["quiet_round_trips"] = roundTrips;
  }
}

void BM_QuietAddressBesideAWideSubscribe(benchmark::State& state) {
  RunBesideQuiet(
      state, [](Client&) { return true; },
      [](Client& subscriber) {
        bool ok = true;
        for (int i = 0; i < kSubscribes && ok; ++i) ok = subscriber.Send(MakeWideSubscribe());
        // Its patterns match nothing: the pong is the first Message back.
        return ok && subscriber.Send(MakePing()) && subscriber.Receive();
      },
      "subscribe_ms");
}
BENCHMARK(BM_QuietAddressBesideAWideSubscribe)->Iterations(1)->Unit(benchmark::kMillisecond);

// The worker subscribes quietly to numPatterns patterns, in '!Pc1's of kPatterns, and is answered.
bool HoldQuietPatterns(Client& worker, uint32_t numPatterns) {
  for (uint32_t first = 0; first < numPatterns; first += kPatterns) {
    if (!worker.Send(MakeQuietSubscribe(first, std::min(kPatterns, numPatterns - first)))) {
      return false;
    }
  }
  return worker.Send(MakePing()) && worker.Receive();
}

void BM_QuietAddressBesideARemoval(benchmark::State& state) {
  const auto numPatterns = static_cast<uint32_t>(state.range(0));
  RunBesideQuiet(
      state,
      [numPatterns](Client& worker) { return HoldQuietPatterns(worker, numPatterns); },
      [](Client& worker) {
        kit::MessageRef remove = kit::GetMessageFromPool(kit::STORAGE_COMMAND_REMOVEPARAMETERS);
        (void)remove->AddString(kit::PR_NAME_KEYS, "SUBSCRIBE:*");
        return worker.Send(remove) && worker.Send(MakePing()) && worker.Receive();
      },
      "remove_ms");
}
BENCHMARK(BM_QuietAddressBesideARemoval)
    ->Arg(400)->Arg(1200)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same P quiet patterns, then the client leaves: its detach takes it out of the subscriber
// tables while the quiet client goes on pinging for half a second (closed_ms: that half second).
void BM_QuietAddressBesideADetach(benchmark::State& state) {
  const auto numPatterns = static_cast<uint32_t>(state.range(0));
  RunBesideQuiet(
      state,
      [numPatterns](Client& worker) { return HoldQuietPatterns(worker, numPatterns); },
      [](Client& worker) {
        worker.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return true;
      },
      "closed_ms");
}
BENCHMARK(BM_QuietAddressBesideADetach)
    ->Arg(400)->Arg(1200)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QuietAddressBesideADataTrees(benchmark::State& state) {
  const auto numNodes = static_cast<uint32_t>(state.range(0));
  RunBesideQuiet(
      state,
      [numNodes](Client& worker) {
        kit::MessageRef store = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
        for (uint32_t i = 0; i < numNodes; ++i) {
          kit::MessageRef payload = kit::GetMessageFromPool(1);
          (void)payload->AddInt32("v", static_cast<int32_t>(i));
          (void)store->AddMessage(kit::String::Format("s/d%03u/n%03u", i / 100, i % 100), payload);
        }
        return worker.Send(store) && worker.Send(MakePing()) && worker.Receive();
      },
      [](Client& worker) {
        kit::MessageRef trees = kit::GetMessageFromPool(kit::STORAGE_COMMAND_GETDATATREES);
        (void)trees->AddString(kit::PR_NAME_KEYS, "s");
        // One subtree: the reply is one Message, then the pong.
        return worker.Send(trees) && worker.Send(MakePing()) && worker.Receive() &&
               worker.Receive();
      },
      "trees_ms");
}
BENCHMARK(BM_QuietAddressBesideADataTrees)
    ->Arg(1000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kit::CompleteSetupSystem setup;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
