// Round trips per second through a ReflectServer on loopback, with 1, 10 and 100 clients: each
// iteration every client sends one Message and waits for its echo, so items/s is round trips
// per second over all clients and the time per iteration shows what one more client costs.
// The floor, in the same run: the same clients against a minimal epoll echo server (one thread,
// echoes whatever bytes arrive), which shows what the server's own work costs on top.
//
// The clients are raw sockets that send a frame built once by the standard gateway and read the
// echoed frame back as bytes, so they cost the same, and little, against both servers: the
// ratio is the servers' own. The ReflectServer does its full work for each round trip (reads
// and unflattens the frame, hands the Message to its session, flattens the reply and sends it);
// the echo server only copies bytes back. Every echo is compared with the frame that was sent.
//
// Each client connects from an address of its own (127.0.0.2 onwards), as peers on a network
// do, and the server's forwarding limits are off: with them, every round trip would wait for
// its address's allowance, and the figures would be the budget's rate, not the server's work
// (the budget's own bookkeeping still runs; HostilePeerBench measures what it holds back).
//
// Each server is measured twice: by the wall-clock time of an iteration (/real_time: round trips
// as the clients see them, kernel and thread wake-ups included, which a busy machine spreads
// widely), and by the CPU time its thread spent in the iteration, user and system
// (/manual_time: the server's own cost per round trip, which the machine's load moves less).
//
// A shared machine's load comes and goes within seconds, so every benchmark runs
// kRepetitions times, the runs of all benchmarks shuffled together, and the report (and the
// ratios) give each benchmark's median run. --benchmark_repetitions and
// --benchmark_enable_random_interleaving on the command line take precedence.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackServer.h"
#include "bench/RatioReporter.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/support/CompleteSetupSystem.h"

namespace {

using kit::MessageRef;

using orvane::bench::EchoSession;
using orvane::bench::RawFrameClient;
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
  std::thread& GetThread() { return thread_; }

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
          const ssize_t n =
              send(fd, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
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

// The frame every client sends: a short control Message as the standard gateway puts it on the
// wire. Empty when it cannot be built.
std::vector<uint8_t> MakePingFrame() {
  const MessageRef msg = kit::GetMessageFromPool(0x70696E67);  // 'ping'
  if (msg->AddInt32("seq", 1).IsError() ||
      msg->AddString("payload", "a short control Message").IsError()) {
    return {};
  }
  kit::MessageIOGateway gateway;
  const kit::ByteBufferRef frame = gateway.FlattenHeaderAndMessage(msg);
  if (!frame) return {};
  return std::vector<uint8_t>(frame->GetBuffer(), frame->GetBuffer() + frame->GetNumBytes());
}

// What an iteration's time is.
enum class Timing { kWallClock, kServerCpu };

double SecondsOn(clockid_t clock) {
  timespec now{};
  (void)clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Connects state.range(0) raw clients to port and runs the round trips: every client sends the
// frame, then every client reads its echo and checks it. With Timing::kServerCpu each
// iteration's time is what serverThread's CPU clock advanced meanwhile.
void RunRoundTrips(benchmark::State& state, uint16_t port, std::thread& serverThread,
                   Timing timing) {
  const std::vector<uint8_t> frame = MakePingFrame();
  if (frame.empty()) {
    state.SkipWithError("the frame could not be built");
    return;
  }
  clockid_t serverClock{};
  if (timing == Timing::kServerCpu &&
      pthread_getcpuclockid(serverThread.native_handle(), &serverClock) != 0) {
    state.SkipWithError("no CPU clock for the server's thread");
    return;
  }
  std::vector<std::unique_ptr<RawFrameClient>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) {
    clients.push_back(std::make_unique<RawFrameClient>(
        port, orvane::bench::ClientHostIndex(static_cast<size_t>(i))));
    if (!clients.back()->IsConnected()) {
      state.SkipWithError("a client could not connect");
      return;
    }
  }
  bool ok = true;
  for (auto _ : state) {
    const double serverStart = timing == Timing::kServerCpu ? SecondsOn(serverClock) : 0.0;
    for (auto& client : clients) ok = ok && client->Send(frame);
    for (auto& client : clients) {
      ok = ok && client->Receive() && client->GetFrameSize() == frame.size() &&
           std::memcmp(client->GetFrame(), frame.data(), frame.size()) == 0;
    }
    if (!ok) {
      state.SkipWithError("a round trip failed or came back changed");
      break;
    }
    if (timing == Timing::kServerCpu) state.SetIterationTime(SecondsOn(serverClock) - serverStart);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(clients.size()));
}

void RoundTripsThroughEpollEcho(benchmark::State& state, Timing timing) {
  kit::CompleteSetupSystem setup;  // the frame is built with the kit
  EpollEchoServer server;
  if (server.GetPort() == 0) {
    state.SkipWithError("echo server set-up failed");
    return;
  }
  RunRoundTrips(state, server.GetPort(), server.GetThread(), timing);
}

void RoundTripsThroughServer(benchmark::State& state, Timing timing) {
  kit::CompleteSetupSystem setup;
  RunningServer<EchoSession> server(orvane::bench::Forwarding::kUnlimited);
  if (!server.IsOK()) {
    state.SkipWithError("server set-up failed");
    return;
  }
  RunRoundTrips(state, server.GetPort(), server.GetLoopThread(), timing);
}

constexpr int kRepetitions = 5;
// Round trips per repetition, over all clients: a fixed count (no trial runs, each of which would
// connect every client again), about a quarter of a second on an idle machine.
constexpr int64_t kRoundTripsPerRepetition = 20000;

// Both timings under each name: the report pairs "<name>/<clients>/..." of the server with the
// echo server's run of the same suffix.
void RegisterRoundTrips(const char* name, void (*run)(benchmark::State&, Timing)) {
  for (const int64_t numClients : {1, 10, 100}) {
    benchmark::RegisterBenchmark(name, run, Timing::kWallClock)
        ->Arg(numClients)
        ->Iterations(kRoundTripsPerRepetition / numClients)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name, run, Timing::kServerCpu)
        ->Arg(numClients)
        ->Iterations(kRoundTripsPerRepetition / numClients)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterRoundTrips("BM_RoundTripsThroughEpollEcho", RoundTripsThroughEpollEcho);
  RegisterRoundTrips("BM_RoundTripsThroughServer", RoundTripsThroughServer);
  return orvane_bench::RunInterleavedWithMedianRatios(argc, argv, "BM_RoundTripsThroughEpollEcho");
}
