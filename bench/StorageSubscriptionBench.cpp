// What subscriptions cost the node database over loopback TCP. A writer client sends '!Pc4'
// commands that set one node; 1, 10 or 100 other clients have subscribed to every client node,
// so each set becomes one '!Pr2' change report per subscriber. One iteration is one set and the
// reception of its report by every subscriber, so the time per iteration gives the sets per
// second and, times the subscribers, the reports delivered per second (both shown as counters).
//
// Baseline, in the same run: the plain reflect server's round trip of the same '!Pc4' Message
// (an echoing session sends it straight back). The ratios printed at the end are time per
// iteration against that round trip.
//
// The writer and every subscriber connect from addresses of their own (127.0.0.2 onwards), as
// listeners on a network do, and the servers' forwarding limits are off: with them, each set
// would wait for the writer's allowance (it pays for every report it causes) and the echo for
// its client's, so the figures would be the budget's rate, not the node database's work.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/LoopbackServer.h"
#include "bench/RatioReporter.h"
#include "kit/message/Message.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"

namespace {

using orvane::bench::Client;
using orvane::bench::ClientHostIndex;
using orvane::bench::EchoSession;
using orvane::bench::Forwarding;
using orvane::bench::RunningServer;

// The writer's command: one node with a small payload, as a listener's subscriber node is.
kit::MessageRef MakeSetCommand() {
  kit::MessageRef payload = kit::GetMessageFromPool(1);
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  if (!payload || !command || payload->AddInt32("uuport", 40000).IsError() ||
      command->AddMessage("ansbase/subs/stream", payload).IsError()) {
    return kit::MessageRef();
  }
  return command;
}

kit::MessageRef MakeSubscribeCommand() {
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
  if (!command || command->AddBool("SUBSCRIBE:ansbase/subs/*", true).IsError() ||
      command->AddBool("!SnQs", true).IsError()) {
    return kit::MessageRef();
  }
  return command;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  RunningServer<EchoSession> server(Forwarding::kUnlimited);
  Client client(server.GetPort(), ClientHostIndex(0));
  const kit::MessageRef command = MakeSetCommand();
  if (!server.IsOK() || !client.IsConnected() || !command) {
    state.SkipWithError("no loopback server");
    return;
  }
  for (auto _ : state) {
    if (!client.Send(command) || !client.Receive()) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SetWithSubscribers(benchmark::State& state) {
  const auto numSubscribers = static_cast<size_t>(state.range(0));
  RunningServer<kit::StorageReflectSession> server(Forwarding::kUnlimited);
  const kit::MessageRef command = MakeSetCommand();
  const kit::MessageRef subscribe = MakeSubscribeCommand();
  const kit::MessageRef ping = kit::GetMessageFromPool(kit::STORAGE_COMMAND_PING);
  if (!server.IsOK() || !command || !subscribe || !ping) {
    state.SkipWithError("no loopback server");
    return;
  }
  std::vector<std::unique_ptr<Client>> subscribers;
  for (size_t i = 0; i < numSubscribers; ++i) {
    subscribers.push_back(std::make_unique<Client>(server.GetPort(), ClientHostIndex(i + 1)));
    Client& subscriber = *subscribers.back();
    // The pong says the subscription is in place.
    if (!subscriber.IsConnected() || !subscriber.Send(subscribe) || !subscriber.Send(ping) ||
        !subscriber.Receive()) {
      state.SkipWithError("a subscriber could not subscribe");
      return;
    }
  }
  Client writer(server.GetPort(), ClientHostIndex(0));
  if (!writer.IsConnected()) {
    state.SkipWithError("no writer");
    return;
  }

  for (auto _ : state) {
    if (!writer.Send(command)) {
      state.SkipWithError("set failed");
      return;
    }
    for (const std::unique_ptr<Client>& subscriber : subscribers) {
      if (!subscriber->Receive()) {
        state.SkipWithError("a report was lost");
        return;
      }
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["sets/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
  state.counters["reports/s"] = benchmark::Counter(
      iterations * static_cast<double>(numSubscribers), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EchoRoundTrip)->UseRealTime();
BENCHMARK(BM_SetWithSubscribers)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kit::CompleteSetupSystem setup;
  return orvane_bench::RunWithRatios(argc, argv, "BM_EchoRoundTrip/real_time");
}
