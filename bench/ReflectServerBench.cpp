// Round trips per second through a ReflectServer on loopback, with 1, 10 and 100 clients: each
// iteration every client sends one Message and waits for its echo, so items/s is round trips
// per second over all clients and the time per iteration shows what one more client costs.
// The floor, in the same run: the same clients against a minimal epoll echo server (one thread,
// echoes whatever bytes arrive), which shows what the server's own work costs on top.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/LoopbackServer.h"
#include "bench/RatioReporter.h"
#include "kit/message/Message.h"
#include "kit/support/CompleteSetupSystem.h"

namespace {

using kit::MessageRef;

using orvane::bench::Client;
using orvane::bench::EchoSession;
using orvane::bench::RunningServer;

// The baseline: a listening socket and one thread that accepts and echoes with epoll, no framing,
// no queues. Stopped through an eventfd.
class EpollEchoServer {
 public:
  EpollEchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 256) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    Add(listener_);
    Add(stop_);
    thread_ = std::thread([this] { Run(); });
  }
  ~EpollEchoServer() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof(one));
      thread_.join();
    }
    for (int fd : {listener_, stop_, epoll_})
      if (fd >= 0) close(fd);
  }
  uint16_t GetPort() const { return port_; }

 private:
  void Add(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void Run() {
    epoll_event events[64];
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const int count = epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listener_) {
          const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) continue;
          const int one = 1;
          (void)setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          Add(client);
          continue;
        }
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) {
          close(fd);
          continue;
        }
        for (ssize_t sent = 0; sent < got;) {  // small echoes: the socket takes them at once
          const ssize_t n = send(fd, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
      }
    }
  }

  int listener_ = -1;
  int stop_ = -1;
  int epoll_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Every client sends msg and then every client waits for its echo.
bool RunRoundTrips(benchmark::State& state, std::vector<std::unique_ptr<Client>>& clients) {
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
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(clients.size()));
  return ok;
}

void BM_RoundTripsThroughEpollEcho(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  EpollEchoServer server;
  if (server.GetPort() == 0) {
    state.SkipWithError("echo server set-up failed");
    return;
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) clients.push_back(std::make_unique<Client>(server.GetPort()));
  (void)RunRoundTrips(state, clients);
}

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
  (void)RunRoundTrips(state, clients);

  clients.clear();
}
BENCHMARK(BM_RoundTripsThroughEpollEcho)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_RoundTripsThroughServer)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return orvane_bench::RunWithRatios(argc, argv, "BM_RoundTripsThroughEpollEcho");
}
