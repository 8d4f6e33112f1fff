// The streaming server as a listener sees it, on loopback, inside scripts/netns-run (the server
// joins the discovery groups as soon as it starts):
// - UploadToDatagram: the delay from UploadAudio to the datagram at a listener, one 171-frame
//   chunk (one full datagram, 3.5625 ms of 48 kHz audio) at a time, as p50 and p99 in
//   microseconds beside the goal: p99 at most the packet time + 1 ms.
// - EngineStream/N: the CPU time the engine spends to send 10 ms of a 48 kHz stereo float stream
//   (one 480-frame upload, through the stream's sample-format filter, packed into three
//   datagrams) to N subscribed listeners: the UploadAudio call plus everything the engine's own
//   threads (transceiver, filter) used, that is the process's CPU time less what the measuring
//   thread spent outside UploadAudio (waiting for and reading the first listener's datagrams).
//   The iteration ends when the first listener has the chunk's last frame.
// - PlainSendtoFanOut/N: the floor, the CPU time of sending the same three datagrams with plain
//   sendto from one socket to the same N kinds of destinations (reading them is left out).
// Both report that CPU time as their (manual) time. Listeners other than the first are never
// read: once their buffers are full the system drops what arrives, in both loops alike. Sending
// on loopback delivers into the receivers' buffers inside the send call, in both loops alike. The
// program ends with the CPU time per second of audio and EngineStream / PlainSendtoFanOut for 1
// and 100 listeners; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "audionet/AudioNetServer.h"
#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "bench/RatioReporter.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/GNIIFlags.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"
#include "testing/listener/AudioDatagram.h"
#include "testing/listener/WireListener.h"
#include "testing/listener/WireUdpSocket.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace {

using orvane::wire::AudioDatagram;
using orvane::wire::WireAddress;
using orvane::wire::WireListener;
using orvane::wire::WireUdpSocket;

constexpr char kStreamName[] = "bench 48k";
constexpr uint32_t kFramesPerSecond = 48000;
constexpr uint8_t kChannels = 2;
constexpr uint32_t kBytesPerFrame = 8;
constexpr uint32_t kFramesPerDatagram = 171;
constexpr uint32_t kFramesPerChunk = 480;
constexpr double kChunksPerSecond = static_cast<double>(kFramesPerSecond) / kFramesPerChunk;
constexpr int kTimeoutMs = 5000;
const double kPacketMicros = 1e6 * kFramesPerDatagram / kFramesPerSecond;

double CpuSeconds(clockid_t clock) {
  timespec now{};
  (void)clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A started server with the stream published, and `listeners` wire listeners subscribed to it
// over 127.0.0.1.
class ServerRig {
 public:
  explicit ServerRig(int listeners) {
    kit::SetConsoleLogLevel(kit::LogLevel::Warning);
    server_.SetRef(new audionet::AudioNetServer(&mechanism_, "com.quenlow.orvane.bench"));
    if (server_->Start(kit::GNIIFlags(0x1F)).IsError()) {
      Fail("server did not start");
      return;
    }
    const audionet::AudioNetStreamFormat format(audionet::TRANSPORT_TYPE_UNICAST_UDP,
                                                kFramesPerSecond, kChannels, kit::TYPE_FLOAT);
    const audionet::IAudioFilterRef converter(
        new audionet::SampleFormatConverterFilter(kit::TYPE_FLOAT));
    if (server_->PublishStream(kStreamName, format, kit::MessageRef(), converter).IsError()) {
      Fail("publish failed");
      return;
    }
    const WireAddress address{"127.0.0.1", server_->GetTCPPort()};
    for (int i = 0; i < listeners; ++i) {
      auto listener = std::make_unique<WireListener>();
      orvane::wire::StreamInfo stream;
      std::string error;
      // Each listener from a loopback address of its own, as each host of a LAN has one: the
      // server takes only a few listeners from one address.
      const std::string host = "127.0.0." + std::to_string(1 + i % 250);
      if (!listener->Connect(address, kTimeoutMs, &error, host) ||
          !listener->FindStream(kStreamName, kTimeoutMs, &stream, &error) ||
          !SubscribeWithin(*listener, stream, &error)) {
        Fail(error);
        return;
      }
      listeners_.push_back(std::move(listener));
    }
  }
  ~ServerRig() {
    listeners_.clear();
    if (server_) server_->Stop();
  }

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Uploads `frames` frames and waits until the first listener has the last of them.
  bool UploadAndWait(uint32_t frames) { return Upload(frames) && WaitForUploaded(); }

  bool Upload(uint32_t frames) {
    const audionet::AudioNetFormat format(kFramesPerSecond, kChannels, kit::TYPE_FLOAT);
    const audionet::AudioChunkRef chunk = audionet::GetAudioChunkFromPool(format, frames);
    if (!chunk) return false;
    std::memset(chunk->GetData()->GetBuffer(), 0x3C, chunk->GetNumDataBytes());
    if (server_->UploadAudio(kStreamName, audionet::ConstAudioChunkRef(chunk)).IsError())
      return false;
    nextFrame_ += frames;
    return true;
  }

  bool WaitForUploaded() { return WaitForFrame(nextFrame_); }

 private:
  void Fail(const std::string& why) { error_ = why.empty() ? "set-up failed" : why; }

  // The server takes so many joins a second: a crowd joining at once tries again, as a
  // listener program does when its join was refused.
  static bool SubscribeWithin(WireListener& listener, const orvane::wire::StreamInfo& stream,
                              std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kJoinSeconds);
    while (!listener.Subscribe(stream, kTimeoutMs, error)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kJoinRetryMs));
    }
    return true;
  }
  static constexpr int kJoinSeconds = 60;
  static constexpr int kJoinRetryMs = 100;

  bool WaitForFrame(uint64_t end) {
    std::vector<uint8_t> bytes;
    WireAddress from;
    std::string error;
    while (true) {
      if (!listeners_.front()->NextDatagram(kTimeoutMs, &bytes, &from, &error)) return false;
      AudioDatagram datagram;
      if (!AudioDatagram::Parse(bytes.data(), bytes.size(), &datagram, &error)) return false;
      // Datagrams sent to nobody before the destinations were known never come: only the end
      // of the newest one counts.
      if (datagram.firstFrame + datagram.frameCount >= end) return true;
    }
  }

  kit::CompleteSetupSystem setup_;
  orvane::testing::ThreadedCallbackMechanism mechanism_;
  audionet::AudioNetServerRef server_;
  std::vector<std::unique_ptr<WireListener>> listeners_;
  uint64_t nextFrame_ = 0;
  std::string error_;
};

void UploadToDatagram(benchmark::State& state) {
  ServerRig rig(1);
  if (!rig.Ok()) return state.SkipWithError(rig.Error().c_str());
  // Until the sender knows its destination, datagrams go nowhere: warm up first.
  for (int i = 0; i < 20; ++i) (void)rig.UploadAndWait(kFramesPerDatagram);
  std::vector<double> delays;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!rig.UploadAndWait(kFramesPerDatagram)) return state.SkipWithError("no datagram");
    delays.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(delays.begin(), delays.end());
  state.counters["p50_us"] = delays[delays.size() / 2];
  state.counters["p99_us"] = delays[delays.size() * 99 / 100];
  state.counters["goal_p99_us"] = kPacketMicros + 1000.0;
}

void EngineStream(benchmark::State& state) {
  ServerRig rig(static_cast<int>(state.range(0)));
  if (!rig.Ok()) return state.SkipWithError(rig.Error().c_str());
  for (int i = 0; i < 20; ++i) (void)rig.UploadAndWait(kFramesPerChunk);
  for (auto _ : state) {
    const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double thread = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    if (!rig.Upload(kFramesPerChunk)) return state.SkipWithError("upload failed");
    const double uploaded = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    if (!rig.WaitForUploaded()) return state.SkipWithError("no datagram");
    const double processUsed = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process;
    const double measuringThreadUsed = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread;
    state.SetIterationTime(std::max(0.0, processUsed - measuringThreadUsed + (uploaded - thread)));
  }
}

// N receiving sockets on 127.0.0.1 and one sending socket of the engine's kind (IPv6, reaching
// IPv4 destinations through mapped addresses), with the datagrams of one 480-frame chunk.
class FanOutRig {
 public:
  explicit FanOutRig(int destinations) {
    sender_ = socket(AF_INET6, SOCK_DGRAM, 0);
    const int dualStack = 0;
    (void)setsockopt(sender_, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof(dualStack));
    for (int i = 0; i < destinations; ++i) {
      WireUdpSocket receiver;
      std::string error;
      if (!receiver.Open(false, "127.0.0.1", 0, &error)) {
        error_ = error;
        return;
      }
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(receiver.LocalPort());
      address.sin6_addr.s6_addr[10] = 0xFF;
      address.sin6_addr.s6_addr[11] = 0xFF;
      address.sin6_addr.s6_addr[12] = 127;
      address.sin6_addr.s6_addr[15] = 1;
      destinations_.push_back(address);
      receivers_.push_back(std::move(receiver));
    }
    for (uint32_t frames :
         {kFramesPerDatagram, kFramesPerDatagram, kFramesPerChunk - 2 * kFramesPerDatagram}) {
      datagrams_.emplace_back(16 + frames * kBytesPerFrame, 0x3C);
    }
  }
  ~FanOutRig() {
    if (sender_ >= 0) close(sender_);
  }

  bool Ok() const { return error_.empty() && sender_ >= 0; }

  // Sends the chunk's datagrams to every destination (its CPU time in *cpuSeconds) and reads
  // them at the first.
  bool SendAndWait(double* cpuSeconds) {
    const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (const std::vector<uint8_t>& datagram : datagrams_) {
      for (const sockaddr_in6& destination : destinations_) {
        const ssize_t sent =
            sendto(sender_, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
        benchmark::DoNotOptimize(sent);
      }
    }
    *cpuSeconds = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    std::vector<uint8_t> bytes;
    WireAddress from;
    std::string error;
    for (size_t got = 0; got < datagrams_.size();) {
      switch (receivers_.front().Receive(&bytes, &from, &error)) {
        case WireUdpSocket::ReceiveResult::kDatagram:
          ++got;
          break;
        case WireUdpSocket::ReceiveResult::kNothing:
          break;
        case WireUdpSocket::ReceiveResult::kError:
          return false;
      }
    }
    return true;
  }

 private:
  int sender_ = -1;
  std::vector<WireUdpSocket> receivers_;
  std::vector<sockaddr_in6> destinations_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::string error_;
};

void PlainSendtoFanOut(benchmark::State& state) {
  FanOutRig rig(static_cast<int>(state.range(0)));
  if (!rig.Ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    double cpuSeconds = 0.0;
    if (!rig.SendAndWait(&cpuSeconds)) return state.SkipWithError("receive failed");
    state.SetIterationTime(cpuSeconds);
  }
}

BENCHMARK(UploadToDatagram)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainSendtoFanOut)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineStream)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The ratio report, then the CPU time per second of audio and EngineStream / PlainSendtoFanOut.
class StreamingReporter : public orvane_bench::RatioReporter {
 public:
  StreamingReporter() : RatioReporter("PlainSendtoFanOut") {}
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The manual time is the CPU time measured (in the run's unit, microseconds).
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        cpuSeconds_[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-6;
    }
  }
  void Finalize() override {
    RatioReporter::Finalize();
    std::printf(
        "\nCPU time per second of 48 kHz stereo audio, engine against plain sendto "
        "(goal: at most 1.5):\n");
    for (const char* n : {"1", "100"}) {
      const double engine = cpuSeconds_["EngineStream/" + std::string(n) + "/manual_time"];
      const double plain = cpuSeconds_["PlainSendtoFanOut/" + std::string(n) + "/manual_time"];
      if (engine <= 0.0 || plain <= 0.0) continue;
      std::printf("  %3s listeners: engine %7.2f ms/s, plain sendto %7.2f ms/s, ratio %.2f\n", n,
                  engine * kChunksPerSecond * 1e3, plain * kChunksPerSecond * 1e3, engine / plain);
    }
  }

 private:
  std::map<std::string, double> cpuSeconds_;
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORVANE_NETNS") == nullptr) {
    std::fprintf(stderr,
                 "StreamingServerBench starts discovery: run it inside scripts/netns-run\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StreamingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
