// The UDP audio sender's cost per datagram against the floor, a plain loop of sends of the same
// datagrams on the same kind of socket, in the same run:
// - Sender/N: a 48 kHz stereo float stream (one 513-frame upload per iteration, "fi" stamped as
//   the supervisor does, so each iteration packs three full 171-frame datagrams) through the
//   sender's gateway to N loopback destinations: packing, caching, the destination loop.
// - PlainSendto/N: the three datagrams the sender built, each sent to the same N destinations
//   with the kit's datagram send (one sendto per destination).
// The destinations are UDP sockets bound on 127.0.0.1 that nobody reads: once their buffers are
// full the system drops what arrives, for both loops alike. The program ends by printing, for 1,
// 10 and 100 destinations, Sender CPU time / PlainSendto CPU time; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/AudioNetUDPSenderGateway.h"
#include "kit/dataio/UDPSocketDataIO.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"

namespace {

constexpr uint32_t kFramesPerUpload = 3 * 171;
constexpr uint32_t kDatagramsPerUpload = 3;

const audionet::AudioNetStreamFormat kFormat(audionet::TRANSPORT_TYPE_UNICAST_UDP, 48000, 2,
                                             kit::TYPE_FLOAT);

// N receiving sockets on loopback and the sender's socket.
struct Endpoints {
  explicit Endpoints(uint32_t n) {
    sender = kit::CreateDatagramSocket(kit::SocketFamily::IPv6);
    (void)kit::BindUDPSocket(sender, 0);
    for (uint32_t i = 0; i < n; ++i) {
      kit::ConstSocketRef receiver = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
      uint16_t port = 0;
      (void)kit::BindUDPSocket(receiver, 0, &port, kit::IPV4_LOOPBACK_ADDRESS);
      receivers.push_back(receiver);
      (void)destinations.AddTail(kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port));
    }
  }
  kit::ConstSocketRef sender;
  std::vector<kit::ConstSocketRef> receivers;
  kit::Queue<kit::IPAddressAndPort> destinations;
};

kit::MessageRef MakeUpload() {
  kit::MessageRef upload = kit::GetMessageFromPool(audionet::AUDIONET_COMMAND_UPLOADAUDIO);
  (void)upload->AddString(audionet::AUDIONET_NAME_STREAM_ID, "bench");
  (void)upload->AddInt64(audionet::AUDIONET_NAME_FIRST_FRAME_INDEX, 0);
  audionet::AudioChunkRef chunk = audionet::GetAudioChunkFromPool(kFormat, kFramesPerUpload);
  for (uint32_t i = 0; i < chunk->GetNumDataBytes(); ++i) {
    chunk->GetData()->GetBuffer()[i] = static_cast<uint8_t>(i * 7);
  }
  (void)upload->AddFlat(audionet::AUDIONET_NAME_AUDIO_CHUNK, chunk);
  return upload;
}

struct SenderRig {
  explicit SenderRig(uint32_t n) : endpoints(n) {
    dataIO.SetRef(new kit::UDPSocketDataIO(endpoints.sender, false));
    (void)dataIO->SetPacketSendDestinations(endpoints.destinations);
    gateway.SetRef(new audionet::AudioNetUDPSenderGateway(kFormat, "bench"));
    gateway->SetDataIO(kit::DataIORef(dataIO));
    upload = MakeUpload();
  }
  // One upload, stamped with the next frame index, packed and sent.
  bool SendOne() {
    (void)upload->ReplaceInt64(false, audionet::AUDIONET_NAME_FIRST_FRAME_INDEX, 0,
                               static_cast<int64_t>(nextIndex));
    nextIndex += kFramesPerUpload;
    if (gateway->AddOutgoingMessage(upload).IsError()) return false;
    while (gateway->HasBytesToOutput()) {
      const kit::IoResult sent = gateway->DoOutputImplementation();
      if (sent.IsError() || sent.GetByteCount() == 0) return false;
    }
    return true;
  }

  Endpoints endpoints;
  kit::Ref<kit::UDPSocketDataIO> dataIO;
  audionet::AudioNetUDPSenderGatewayRef gateway;
  kit::MessageRef upload;
  uint64_t nextIndex = 0;
};

void Sender(benchmark::State& state) {
  SenderRig rig(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    if (!rig.SendOne()) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDatagramsPerUpload);
}

void PlainSendto(benchmark::State& state) {
  // The datagrams the sender builds, taken from its cache.
  SenderRig rig(static_cast<uint32_t>(state.range(0)));
  (void)rig.dataIO->SetPacketSendDestinations(kit::Queue<kit::IPAddressAndPort>());
  (void)rig.SendOne();
  std::vector<kit::ByteBufferRef> datagrams;
  for (uint64_t index = 0; index < kFramesPerUpload; index += 171) {
    datagrams.push_back(rig.gateway->GetCachedPacket(index));
  }
  const kit::Queue<kit::IPAddressAndPort>& destinations = rig.endpoints.destinations;
  for (auto _ : state) {
    for (const kit::ByteBufferRef& datagram : datagrams) {
      for (const kit::IPAddressAndPort& destination : destinations) {
        const kit::IoResult sent = kit::SendDatagram(rig.endpoints.sender, datagram->GetBuffer(),
                                                     datagram->GetNumBytes(), destination);
        benchmark::DoNotOptimize(sent);
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDatagramsPerUpload);
}

BENCHMARK(PlainSendto)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(Sender)->Arg(1)->Arg(10)->Arg(100);

// The console report, then Sender / PlainSendto in CPU time for each destination count.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        cpuTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSender CPU time as a ratio of PlainSendto (goal: at most 1.5):\n");
    for (const char* n : {"1", "10", "100"}) {
      const double sender = cpuTimes["Sender/" + std::string(n)];
      const double plain = cpuTimes["PlainSendto/" + std::string(n)];
      if (plain > 0.0) std::printf("  %3s destinations: %6.2fx\n", n, sender / plain);
    }
  }

 private:
  std::map<std::string, double> cpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
  kit::CompleteSetupSystem setup;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
