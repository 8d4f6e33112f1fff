// Messages through a MessageIOGateway pair on a loopback TCP connection (127.0.0.1), plain and
// compressed, beside a raw socket write/read of the very same frame bytes as the floor. Each
// iteration moves one batch of Messages from the sending gateway to the receiving one (flatten,
// frame, write, read, parse, deliver); the raw benchmark moves the batch's bytes only. Rates:
// Messages per second ("msgs/s") and payload bytes per second (bytes_per_second); the closing
// table gives each time against the raw socket's with the same payload size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"

namespace {

constexpr uint32_t kBatch = 64;

class CountingReceiver : public kit::AbstractGatewayMessageReceiver {
 public:
  void MessageReceivedFromGateway(const kit::MessageRef& /*msg*/, void* /*userData*/) override {
    ++count;
  }
  uint64_t count = 0;
};

// Two connected non-blocking loopback sockets.
bool ConnectPair(kit::ConstSocketRef& client, kit::ConstSocketRef& server) {
  uint16_t port = 0;
  const kit::ConstSocketRef listener =
      kit::CreateAcceptingSocket(0, kit::DEFAULT_ACCEPT_BACKLOG, &port, kit::IPV4_LOOPBACK_ADDRESS);
  if (!listener) return false;
  client = kit::Connect(kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port));
  if (!client) return false;
  server = kit::AcceptConnection(listener);
  return server && kit::SetSocketBlocking(client, false).IsOK();
}

// A Message like a node-database update: a path, a few values and `payloadBytes` of sample data.
kit::MessageRef MakeMessage(uint32_t index, uint32_t payloadBytes) {
  kit::MessageRef msg = kit::GetMessageFromPool(0x6E6F6465);  // 'node'
  (void)msg->AddString("path", "/orvane/sender/stream/levels");
  (void)msg->AddInt32("index", static_cast<int32_t>(index));
  (void)msg->AddDouble("gain", 0.75);
  std::vector<uint8_t> payload(payloadBytes);
  for (uint32_t i = 0; i < payloadBytes; ++i) payload[i] = static_cast<uint8_t>((i * 7 + index) & 0x3F);
  (void)msg->AddData("samples", kit::TYPE_RAW_DATA, payload.data(), payloadBytes);
  return msg;
}

void GatewayPair(benchmark::State& state, uint32_t encoding) {
  kit::CompleteSetupSystem setup;
  const uint32_t payloadBytes = static_cast<uint32_t>(state.range(0));
  kit::ConstSocketRef clientSocket;
  kit::ConstSocketRef serverSocket;
  if (!ConnectPair(clientSocket, serverSocket)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  kit::MessageIOGatewayRef sender(new kit::MessageIOGateway(encoding));
  kit::MessageIOGatewayRef receiver(new kit::MessageIOGateway);
  sender->SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(clientSocket, false)));
  receiver->SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(serverSocket, false)));
  std::vector<kit::MessageRef> batch;
  uint64_t batchBytes = 0;
  for (uint32_t i = 0; i < kBatch; ++i) {
    batch.push_back(MakeMessage(i, payloadBytes));
    batchBytes += batch.back()->FlattenedSize();
  }
  CountingReceiver counter;
  kit::SocketWaitSet waitSet;

  for (auto _ : state) {
    for (const kit::MessageRef& msg : batch) (void)sender->AddOutgoingMessage(msg);
    const uint64_t target = counter.count + kBatch;
    while (counter.count < target) {
      if (sender->HasBytesToOutput()) (void)waitSet.WatchForWrite(clientSocket);
      (void)waitSet.WatchForRead(serverSocket);
      if (waitSet.WaitForEvents().IsError()) break;
      if (waitSet.IsWritable(clientSocket) && sender->DoOutput().IsError()) break;
      if (waitSet.IsReadable(serverSocket)) {
        counter.IncrementInputNestCount();
        const kit::IoResult read = receiver->DoInputImplementation(counter);
        counter.DecrementInputNestCount();
        if (read.IsError()) break;
      }
    }
    if (counter.count < target) {
      state.SkipWithError("the gateways stopped moving");
      break;
    }
  }
  state.counters["msgs/s"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batchBytes));
}

// The same frame bytes written and read on a raw socket pair: what the gateways cost on top.
void RawSocket(benchmark::State& state) {
  kit::CompleteSetupSystem setup;
  const uint32_t payloadBytes = static_cast<uint32_t>(state.range(0));
  kit::ConstSocketRef clientSocket;
  kit::ConstSocketRef serverSocket;
  if (!ConnectPair(clientSocket, serverSocket) || kit::SetSocketBlocking(serverSocket, false).IsError()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::vector<uint8_t> frames;
  uint64_t batchBytes = 0;
  kit::MessageIOGateway framer;
  for (uint32_t i = 0; i < kBatch; ++i) {
    const kit::MessageRef msg = MakeMessage(i, payloadBytes);
    batchBytes += msg->FlattenedSize();
    const kit::ByteBufferRef frame = framer.FlattenHeaderAndMessage(msg);
    frames.insert(frames.end(), frame->GetBuffer(), frame->GetBuffer() + frame->GetNumBytes());
  }
  std::vector<uint8_t> readBuffer(64 * 1024);
  kit::SocketWaitSet waitSet;

  for (auto _ : state) {
    size_t written = 0;
    size_t read = 0;
    while (read < frames.size()) {
      if (written < frames.size()) (void)waitSet.WatchForWrite(clientSocket);
      (void)waitSet.WatchForRead(serverSocket);
      if (waitSet.WaitForEvents().IsError()) break;
      if (waitSet.IsWritable(clientSocket)) {
        const kit::IoResult sent = kit::SendStreamData(clientSocket, frames.data() + written,
                                                       static_cast<uint32_t>(frames.size() - written));
        if (sent.IsError()) break;
        written += static_cast<size_t>(sent.GetByteCount());
      }
      if (waitSet.IsReadable(serverSocket)) {
        const kit::IoResult got = kit::ReceiveStreamData(serverSocket, readBuffer.data(),
                                                         static_cast<uint32_t>(readBuffer.size()));
        if (got.IsError()) break;
        read += static_cast<size_t>(got.GetByteCount());
      }
    }
    if (read < frames.size()) {
      state.SkipWithError("the raw sockets stopped moving");
      break;
    }
  }
  state.counters["msgs/s"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batchBytes));
}

void GatewayPlain(benchmark::State& state) { GatewayPair(state, kit::MESSAGE_ENCODING_DEFAULT); }
void GatewayZlib1(benchmark::State& state) { GatewayPair(state, kit::MESSAGE_ENCODING_ZLIB_1); }
void GatewayZlib6(benchmark::State& state) { GatewayPair(state, kit::MESSAGE_ENCODING_ZLIB_6); }

}  // namespace

// Payload bytes per Message: a small control update, a block of samples, a large transfer.
BENCHMARK(RawSocket)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(GatewayPlain)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(GatewayZlib1)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(GatewayZlib6)->Arg(64)->Arg(4096)->Arg(65536);

int main(int argc, char** argv) { return orvane_bench::RunWithRatios(argc, argv, "RawSocket"); }
