// Round trips per second through a ReflectServer on loopback, with 1, 10 and 100 clients: each
// iteration every client sends one Message and waits for its echo, so items/s is round trips
// per second over all clients and the time per iteration shows what one more client costs.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"

namespace {

using kit::AbstractReflectSessionRef;
using kit::ConstSocketRef;
using kit::MessageRef;

// Sends every Message of its client straight back.
class EchoSession : public kit::AbstractReflectSession {
 public:
  void MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
    (void)AddOutgoingMessage(msg);
  }
};

class EchoFactory : public kit::ReflectSessionFactory {
 public:
  AbstractReflectSessionRef CreateSession(const kit::String& /*clientAddress*/,
                                          const kit::IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef(new EchoSession);
  }
};

// Ends the server when a byte arrives on its socket pair.
class StopSession : public kit::AbstractReflectSession {
 public:
  StopSession() { (void)kit::CreateSocketPair(serverEnd_, benchEnd_); }
  ConstSocketRef CreateDefaultSocket() override { return serverEnd_; }
  kit::AbstractMessageIOGatewayRef CreateGateway() override {
    return kit::AbstractMessageIOGatewayRef(new kit::SignalMessageIOGateway());
  }
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {
    EndServer();
  }
  void Stop() {
    const char byte = 0;
    (void)kit::SendStreamData(benchEnd_, &byte, 1);
  }

 private:
  ConstSocketRef serverEnd_;
  ConstSocketRef benchEnd_;
};

// A client with the standard framing that waits for its socket like a server would (the
// gateway reads whatever has arrived, so its socket must not block).
class Client {
 public:
  explicit Client(uint16_t port)
      : socket_(kit::Connect(kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port))) {
    gateway_.SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(socket_, false)));
  }
  bool IsConnected() const { return static_cast<bool>(socket_); }
  bool Send(const MessageRef& msg) {
    if (gateway_.AddOutgoingMessage(msg).IsError()) return false;
    while (gateway_.HasBytesToOutput()) {
      if (gateway_.DoOutput().IsError()) return false;
      if (gateway_.HasBytesToOutput() && !Wait(true)) return false;
    }
    return true;
  }
  bool Receive() {
    kit::Queue<MessageRef>& messages = received_.GetMessages();
    while (messages.IsEmpty()) {
      if (!Wait(false)) return false;
      if (gateway_.DoInputImplementation(received_).IsError()) return false;
    }
    (void)messages.RemoveHead();
    return true;
  }

 private:
  bool Wait(bool forWrite) {
    const kit::Status watch =
        forWrite ? waitSet_.WatchForWrite(socket_) : waitSet_.WatchForRead(socket_);
    return watch.IsOK() && waitSet_.WaitForEvents().IsOK();
  }

  ConstSocketRef socket_;
  kit::SocketWaitSet waitSet_;
  kit::MessageIOGateway gateway_;
  kit::QueueGatewayMessageReceiver received_;
};

void BM_RoundTripsThroughServer(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  const int numClients = static_cast<int>(state.range(0));
  kit::ReflectServer server;
  server.SetLoggingEnabled(false);
  uint16_t port = 0;
  kit::Ref<StopSession> stopper(new StopSession);
  if (server.PutAcceptFactory(0, kit::ReflectSessionFactoryRef(new EchoFactory),
                              kit::IPV4_LOOPBACK_ADDRESS, &port)
          .IsError() ||
      server.AddNewSession(stopper).IsError()) {
    state.SkipWithError("server set-up failed");
    server.Cleanup();
    return;
  }
  std::thread loop([&server] { (void)server.ServerProcessLoop(); });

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

  stopper->Stop();
  loop.join();
  clients.clear();
  server.Cleanup();
}
BENCHMARK(BM_RoundTripsThroughServer)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
