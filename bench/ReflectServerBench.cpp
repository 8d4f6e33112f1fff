// Round trips per second through a ReflectServer on loopback, with 1, 10 and 100 clients: each
// iteration every client sends one Message and waits for its echo, so items/s is round trips
// per second over all clients and the time per iteration shows what one more client costs.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/LoopbackServer.h"
#include "kit/message/Message.h"
#include "kit/support/CompleteSetupSystem.h"

namespace {

using kit::MessageRef;

using orvane::bench::Client;
using orvane::bench::EchoSession;
using orvane::bench::RunningServer;

void BM_RoundTripsThroughServer(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  const int numClients = static_cast<int>(state.range(0));
  RunningServer<EchoSession> server;
  if (!server.IsOK()) {
    state.SkipWithError("server set-up failed");
    return;
  }
  const uint16_t port = server.GetPort();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < numClients; ++i) clients.push_back(std::make_unique<Client>(port));
  const MessageRef msg = kit::GetMessageFromPool(0x70696E67);  // 'ping'
  (void)msg->AddInt32("seq", 1);
  (void)msg->AddString("payload", "a short control Message");

  bool ok = true;
  for (auto _ : state) {
    for (auto& client : clients) ok = ok && client->IsConnected() && client->Send(msg);
    for (auto& client : clients) ok = ok && client->Receive();
    if (!ok) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * numClients);

  clients.clear();
}
BENCHMARK(BM_RoundTripsThroughServer)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
