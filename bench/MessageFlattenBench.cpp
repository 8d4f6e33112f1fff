// Flattening Messages into their 'PM00' bytes and reading them back, beside a memcpy of the very
// same bytes in the same run as the floor: (a) a typical small control Message of a dozen
// fields, (b) a Message carrying 1 KB of raw data, (c) raw-data Messages from 64 B to 256 KiB.
// Each iteration handles one Message the way a gateway does (size it, flatten it into a buffer;
// or read a pooled Message from the bytes; or both). Rate: flattened bytes per second
// (bytes_per_second); the closing table gives each time against the memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/message/Message.h"
#include "bench/RatioReporter.h"
#include "kit/support/ByteWriter.h"

namespace {

enum class Kind { kControl, kRawKilobyte, kRawSized };

constexpr uint32_t kRawBytes = 1024;

kit::MessageRef MakeMessage(Kind kind, uint32_t rawBytes = kRawBytes) {
  kit::MessageRef message = kit::GetMessageFromPool(0x6D636330);  // 'mcc0'
  bool ok = true;
  if (kind == Kind::kControl) {
    ok &= message->AddString("session", "/192.168.1.20/17").IsOK();
    ok &= message->AddString("name", "Orvane sender").IsOK();
    ok &= message->AddString("codec", "pcm24").IsOK();
    ok &= message->AddInt32("port", 2960).IsOK();
    ok &= message->AddInt32("sampleRate", 48000).IsOK();
    ok &= message->AddInt16("channels", 2).IsOK();
    ok &= message->AddInt8("priority", 3).IsOK();
    ok &= message->AddBool("enabled", true).IsOK();
    ok &= message->AddFloat("gain", 0.75f).IsOK();
    ok &= message->AddDouble("latency", 0.0125).IsOK();
    ok &= message->AddInt64("time", 1718000000123456).IsOK();
    ok &= message->AddInt64("sequence", 123456789).IsOK();
  } else {
    std::vector<uint8_t> payload(rawBytes);
    for (uint32_t i = 0; i < rawBytes; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    if (kind == Kind::kRawKilobyte) ok &= message->AddInt64("sequence", 123456789).IsOK();
    ok &= message->AddData("payload", kit::TYPE_RAW_DATA, payload.data(), rawBytes).IsOK();
  }
  if (!ok) message.Reset();
  return message;
}

// The sweep's payload size is the benchmark's argument.
uint32_t RawBytesOf(const benchmark::State& state, Kind kind) {
  return kind == Kind::kRawSized ? static_cast<uint32_t>(state.range(0)) : kRawBytes;
}

void Flatten(benchmark::State& state, Kind kind) {
  const kit::MessageRef message = MakeMessage(kind, RawBytesOf(state, kind));
  if (!message) {
    state.SkipWithError("no Message");
    return;
  }
  std::vector<uint8_t> buffer(message->FlattenedSize());
  for (auto _ : state) {
    const uint32_t size = message->FlattenedSize();
    kit::ByteWriter writer(buffer.data(), size);
    message->Flatten(writer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buffer.size()));
}

void Unflatten(benchmark::State& state, Kind kind) {
  const kit::MessageRef message = MakeMessage(kind, RawBytesOf(state, kind));
  const kit::ByteBufferRef bytes = message ? message->FlattenToByteBuffer() : kit::ByteBufferRef();
  if (!bytes) {
    state.SkipWithError("no flattened Message");
    return;
  }
  for (auto _ : state) {
    kit::MessageRef back = kit::GetMessageFromPool(bytes->GetBuffer(), bytes->GetNumBytes());
    benchmark::DoNotOptimize(back.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes->GetNumBytes()));
}

// Both ways, as one Message crossing a gateway: flattened into a buffer, then read back.
void FlattenUnflatten(benchmark::State& state, Kind kind) {
  const kit::MessageRef message = MakeMessage(kind, RawBytesOf(state, kind));
  if (!message) {
    state.SkipWithError("no Message");
    return;
  }
  std::vector<uint8_t> buffer(message->FlattenedSize());
  for (auto _ : state) {
    const uint32_t size = message->FlattenedSize();
    kit::ByteWriter writer(buffer.data(), size);
    message->Flatten(writer);
    kit::MessageRef back = kit::GetMessageFromPool(buffer.data(), size);
    benchmark::DoNotOptimize(back.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buffer.size()));
}

void Memcpy(benchmark::State& state, Kind kind) {
  const kit::MessageRef message = MakeMessage(kind, RawBytesOf(state, kind));
  const kit::ByteBufferRef bytes = message ? message->FlattenToByteBuffer() : kit::ByteBufferRef();
  if (!bytes) {
    state.SkipWithError("no flattened Message");
    return;
  }
  std::vector<uint8_t> copy(bytes->GetNumBytes());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes->GetBuffer(), bytes->GetNumBytes());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes->GetNumBytes()));
}

BENCHMARK_CAPTURE(Flatten, control, Kind::kControl);
BENCHMARK_CAPTURE(Unflatten, control, Kind::kControl);
BENCHMARK_CAPTURE(FlattenUnflatten, control, Kind::kControl);
BENCHMARK_CAPTURE(Memcpy, control, Kind::kControl);
BENCHMARK_CAPTURE(Flatten, raw1k, Kind::kRawKilobyte);
BENCHMARK_CAPTURE(Unflatten, raw1k, Kind::kRawKilobyte);
BENCHMARK_CAPTURE(FlattenUnflatten, raw1k, Kind::kRawKilobyte);
BENCHMARK_CAPTURE(Memcpy, raw1k, Kind::kRawKilobyte);
// The sweep: a Message of one raw-data field of 64 B to 256 KiB.
BENCHMARK_CAPTURE(FlattenUnflatten, raw, Kind::kRawSized)->RangeMultiplier(4)->Range(64, 256 << 10);
BENCHMARK_CAPTURE(Memcpy, raw, Kind::kRawSized)->RangeMultiplier(4)->Range(64, 256 << 10);

}  // namespace

int main(int argc, char** argv) { return orvane_bench::RunWithRatios(argc, argv, "Memcpy"); }
