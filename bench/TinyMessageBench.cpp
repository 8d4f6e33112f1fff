// What a tiny Message costs a storage server's loop, with the forwarding budget on and off:
//   - BM_TinyMessages/<n>: one client sends n no-op commands ('!Pc>', a frame of about 20
//     bytes, none of which queues anything) and a ping in one go, and waits for the pong: the
//     loop reads many Messages per read, and prices them one by one.
//   - The same with n = 0: a ping round trip, one Message per read (what a read itself costs).
// The time of an iteration is the CPU time of the server's thread (user and system) in it,
// and "ns_per_message" divides it by the n + 1 Messages. With the budget on, every Message is
// priced and the loop's time is charged to the client's address (its limits out of reach, so
// nobody waits); off, none of it runs. The report gives each time as a ratio to the budget's
// off run of the same n, in the same run.
//
// Also the clocks that charge the loop's time, per read on this thread: the monotonic clock,
// the thread's CPU clock (a system call) and the work clock that reads the latter only now and
// then (BM_Read*Clock).
//
// A shared machine's load comes and goes, so each runs kRepetitions times, shuffled, and the
// report gives the median.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackServer.h"
#include "bench/RatioReporter.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/WorkClock.h"

namespace {

using orvane::bench::Forwarding;
using orvane::bench::RawFrameClient;
using orvane::bench::RunningServer;

constexpr int kRepetitions = 5;

// The frame of a Message with no fields, as the standard gateway puts it on the wire.
std::vector<uint8_t> FrameOf(uint32_t what) {
  kit::MessageIOGateway gateway;
  const kit::ByteBufferRef frame = gateway.FlattenHeaderAndMessage(kit::GetMessageFromPool(what));
  if (!frame) return {};
  return std::vector<uint8_t>(frame->GetBuffer(), frame->GetBuffer() + frame->GetNumBytes());
}

double SecondsOn(clockid_t clock) {
  timespec now{};
  (void)clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void TinyMessages(benchmark::State& state, Forwarding forwarding) {
  kit::CompleteSetupSystem setup;
  RunningServer<kit::StorageReflectSession> server(forwarding);
  const std::vector<uint8_t> noop = FrameOf(kit::STORAGE_COMMAND_NOOP);
  const std::vector<uint8_t> ping = FrameOf(kit::STORAGE_COMMAND_PING);
  clockid_t serverClock{};
  if (!server.IsOK() || noop.empty() || ping.empty() ||
      pthread_getcpuclockid(server.GetLoopThread().native_handle(), &serverClock) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  const int64_t numNoops = state.range(0);
  std::vector<uint8_t> burst;
  for (int64_t i = 0; i < numNoops; ++i) burst.insert(burst.end(), noop.begin(), noop.end());
  burst.insert(burst.end(), ping.begin(), ping.end());
  RawFrameClient client(server.GetPort(), orvane::bench::ClientHostIndex(0));
  if (!client.IsConnected() || !client.Send(ping) || !client.Receive()) {
    state.SkipWithError("the client could not connect");
    return;
  }
  for (auto _ : state) {
    const double start = SecondsOn(serverClock);
    if (!client.Send(burst) || !client.Receive()) {
      state.SkipWithError("the pong did not come");
      break;
    }
    state.SetIterationTime(SecondsOn(serverClock) - start);
  }
  state.SetItemsProcessed(state.iterations() * (numNoops + 1));
  state.counters["ns_per_message"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (numNoops + 1)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TinyMessagesUnbudgeted(benchmark::State& state) {
  TinyMessages(state, Forwarding::kUnlimited);
}
void BM_TinyMessagesBudgeted(benchmark::State& state) {
  TinyMessages(state, Forwarding::kOutOfReach);
}

void BM_ReadMonotonicClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kit::GetMonotonicMicros());
}
void BM_ReadThreadCpuClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kit::GetThreadCpuMicros());
}
void BM_ReadWorkClock(benchmark::State& state) {
  kit::WorkClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.Read());
}

void Register() {
  for (auto* bench : {benchmark::RegisterBenchmark("BM_TinyMessagesUnbudgeted",
                                                   BM_TinyMessagesUnbudgeted),
                      benchmark::RegisterBenchmark("BM_TinyMessagesBudgeted",
                                                   BM_TinyMessagesBudgeted)}) {
    // 1000 no-ops: about 20 KB, which the loop takes in one or two reads.
    bench->Arg(0)->Arg(1000)->UseManualTime()->Repetitions(kRepetitions)->MinTime(0.2);
  }
  BENCHMARK(BM_ReadMonotonicClock)->Repetitions(kRepetitions);
  BENCHMARK(BM_ReadThreadCpuClock)->Repetitions(kRepetitions);
  BENCHMARK(BM_ReadWorkClock)->Repetitions(kRepetitions);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  return orvane_bench::RunInterleavedWithMedianRatios(argc, argv, "BM_TinyMessagesUnbudgeted");
}
