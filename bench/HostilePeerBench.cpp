// What hostile peers cost a ReflectServer's other sessions, on loopback:
//   - BM_WorstWaitWhileBombed: the worst round trip of a well-behaved client while another client
//     sends ten compressed "bomb" frames (16 KB each on the wire, 16 MiB of empty raw items once
//     inflated); the baseline is the worst round trip of the same client without the bombs, in
//     the same run ("worst_ms" over "baseline_worst_ms").
//   - BM_DecodeOneBombFrame: the CPU time one such frame costs the thread that decodes it (the
//     part of a wait that the machine's load does not explain); BM_OneInflationStepOfABombFrame:
//     the CPU time of the one step of it that a server cycle does.
//   - BM_PeakMemoryWithSilentReader: how much the process's peak resident memory grows while a
//     client that never reads is flooded through a reflecting server ("peak_growth_MiB"), next to
//     the session's outgoing limit ("limit_MiB"). The peak is the process's, so run it alone
//     (--benchmark_filter=PeakMemory): an earlier benchmark's peak hides part of the growth.
// The first and last run one iteration: their figures are counters, not times per iteration.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/HostileFrames.h"
#include "bench/LoopbackServer.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/zlib/ZLibCodec.h"

namespace {

using kit::MessageRef;
using Clock = std::chrono::steady_clock;

using orvane::bench::Client;
using orvane::bench::MakeBombFrame;
using orvane::bench::EchoSession;
using orvane::bench::RunningServer;

// The worst round trip of `client` while `busy` is true (at least `minRoundTrips`).
double WorstRoundTripMillis(Client& client, const std::atomic<bool>& busy, int minRoundTrips) {
  const MessageRef ping = kit::GetMessageFromPool(0x70696E67);
  double worst = 0;
  for (int i = 0; i < minRoundTrips || busy.load(); ++i) {
    const auto start = Clock::now();
    if (!client.Send(ping) || !client.Receive()) return -1;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return worst;
}

void BM_WorstWaitWhileBombed(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  RunningServer<EchoSession> server;
  const std::vector<uint8_t> bomb = MakeBombFrame();
  if (!server.IsOK() || bomb.empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    Client good(server.GetPort());
    std::atomic<bool> busy{false};
    const double baseline = WorstRoundTripMillis(good, busy, 200);

    Client attacker(server.GetPort());
    busy = true;
    std::thread bomber([&] {
      for (int i = 0; i < 10; ++i) {
        if (!attacker.SendBytes(bomb.data(), static_cast<uint32_t>(bomb.size()))) break;
      }
      // Time for the server to work through what it got.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      busy = false;
    });
    const double worst = WorstRoundTripMillis(good, busy, 200);
    bomber.join();
    if (baseline < 0 || worst < 0) {
      state.SkipWithError("a round trip failed");
      break;
    }
    state.counters["bomb_frame_bytes"] = static_cast<double>(bomb.size());
    state.counters["baseline_worst_ms"] = baseline;
    state.counters["worst_ms"] = worst;
    state.counters["worst_over_baseline"] = baseline > 0 ? worst / baseline : 0;
  }
}
BENCHMARK(BM_WorstWaitWhileBombed)->Iterations(1)->UseRealTime();

void BM_DecodeOneBombFrame(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  const std::vector<uint8_t> bomb = MakeBombFrame();
  const kit::ByteBufferRef frame =
      kit::GetPooledByteBuffer(static_cast<uint32_t>(bomb.size()), bomb.data());
  if (!frame) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    kit::MessageIOGateway gateway;
    benchmark::DoNotOptimize(gateway.UnflattenHeaderAndMessage(frame));
  }
}
BENCHMARK(BM_DecodeOneBombFrame)->Unit(benchmark::kMillisecond);

// The most a bomb frame costs one server cycle now: one step of its inflation (the gateway's
// kMaxInflatedBytesPerCall raw bytes). Its CPU time bounds what a neighbour waits for it.
void BM_OneInflationStepOfABombFrame(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  const std::vector<uint8_t> bomb = MakeBombFrame();
  if (bomb.size() <= 8) {
    state.SkipWithError("set-up failed");
    return;
  }
  const uint8_t* block = bomb.data() + 8;
  const uint32_t blockSize = static_cast<uint32_t>(bomb.size() - 8);
  kit::ZLibCodec codec(9);
  kit::ByteBuffer out;
  bool done = true;
  for (auto _ : state) {
    if (done) {
      state.PauseTiming();
      if (codec.BeginInflate(block, blockSize, out, kit::MessageIOGateway::kDefaultMaxIncomingMessageSize, 8)
              .IsError()) {
        state.SkipWithError("begin failed");
        break;
      }
      state.ResumeTiming();
    }
    if (codec.ContinueInflate(out, kit::MessageIOGateway::kMaxInflatedBytesPerCall, done).IsError()) {
      state.SkipWithError("inflate failed");
      break;
    }
  }
}
BENCHMARK(BM_OneInflationStepOfABombFrame)->Unit(benchmark::kMillisecond);

uint64_t PeakResidentKiB() {
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss);
}

void BM_PeakMemoryWithSilentReader(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  RunningServer<kit::DumbReflectSession> server;
  if (!server.IsOK()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    Client silent(server.GetPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted first
    Client sender(server.GetPort());
    const MessageRef big = kit::GetMessageFromPool(1);
    (void)big->AddString("text", std::string(256 * 1024, 'x').c_str());
    const uint64_t before = PeakResidentKiB();
    // 400 Messages of 256 KiB: 100 MiB through the server towards a client that never reads.
    bool ok = silent.IsConnected();
    for (int i = 0; ok && i < 400; ++i) ok = sender.Send(big);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!ok) {
      state.SkipWithError("sending failed");
      break;
    }
    state.counters["sent_MiB"] = 100;
    state.counters["peak_growth_MiB"] =
        static_cast<double>(PeakResidentKiB() - before) / 1024.0;
    state.counters["limit_MiB"] =
        static_cast<double>(kit::AbstractReflectSession::kDefaultMaxOutgoingBytes) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_PeakMemoryWithSilentReader)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
