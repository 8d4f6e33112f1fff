// Sample-format conversion of one host block: a 512-frame stereo 'FLOT' chunk to each integer
// type and back, through SampleFormatConverterFilter (pooled chunk and buffer included), beside a
// plain memcpy of the same 4096 bytes as the floor. Rates are reported in frames per second, and
// the closing table gives each time against the memcpy's. Besides the sine block (within
// range), float to int16 runs on a block that is one third clipped (beyond +/-1.0) and on one
// that is one third NaN, as a broken plug-in upstream may hand over.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "bench/RatioReporter.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace {

constexpr uint32_t kNumFrames = 512;
constexpr uint8_t kNumChannels = 2;
constexpr uint32_t kFramesPerSecond = 48000;

enum class Content { kSine, kClipped, kNotANumber };

// A stereo sine block, so the integer conversions see real audio values; every third sample
// replaced by one beyond full scale, or by a NaN, on request.
audionet::ConstAudioChunkRef MakeFloatChunk(Content content = Content::kSine) {
  audionet::AudioChunkRef chunk = audionet::GetAudioChunkFromPool(
      audionet::AudioNetFormat(kFramesPerSecond, kNumChannels, kit::TYPE_FLOAT), kNumFrames);
  uint8_t* bytes = chunk->GetData()->GetBuffer();
  for (uint32_t i = 0; i < kNumFrames * kNumChannels; ++i) {
    float sample = 0.8f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    if (i % 3 == 0 && content == Content::kClipped) sample *= 2.0f;
    if (i % 3 == 0 && content == Content::kNotANumber) sample = std::nanf("");
    std::memcpy(bytes + i * sizeof(sample), &sample, sizeof(sample));
  }
  return audionet::ConstAudioChunkRef(chunk);
}

// The chunk converted once, as the input of the conversion back.
audionet::ConstAudioChunkRef Converted(const audionet::ConstAudioChunkRef& input, uint32_t sampleType) {
  audionet::SampleFormatConverterFilter filter(sampleType);
  kit::Queue<audionet::ConstAudioChunkRef> outputs;
  if (filter.FilterAudio("bench", input, outputs).IsError() || outputs.IsEmpty()) return {};
  return outputs[0];
}

void SetFrameRate(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(kNumFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void RunConversion(benchmark::State& state, const audionet::ConstAudioChunkRef& input, uint32_t targetType) {
  if (!input) {
    state.SkipWithError("no input chunk");
    return;
  }
  audionet::SampleFormatConverterFilter filter(targetType);
  kit::Queue<audionet::ConstAudioChunkRef> outputs;
  // Made once, as a stream's filter is handed the name the stream keeps: a text literal would
  // build a String (a length count and a copy) inside every timed call.
  const kit::String streamName("bench");
  for (auto _ : state) {
    if (filter.FilterAudio(streamName, input, outputs).IsError()) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(outputs[0]->GetDataBytes());
    outputs.Clear();  // the chunk and its buffer go back to their pools
  }
  SetFrameRate(state);
}

void BM_FloatTo(benchmark::State& state, uint32_t targetType) {
  RunConversion(state, MakeFloatChunk(), targetType);
}

void BM_FloatToShortFrom(benchmark::State& state, Content content) {
  RunConversion(state, MakeFloatChunk(content), kit::TYPE_INT16);
}

void BM_ToFloat(benchmark::State& state, uint32_t sourceType) {
  RunConversion(state, Converted(MakeFloatChunk(), sourceType), kit::TYPE_FLOAT);
}

void BM_Memcpy(benchmark::State& state) {
  const audionet::ConstAudioChunkRef input = MakeFloatChunk();
  std::vector<uint8_t> destination(input->GetNumDataBytes());
  for (auto _ : state) {
    std::memcpy(destination.data(), input->GetDataBytes(), destination.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  SetFrameRate(state);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK_CAPTURE(BM_FloatTo, BYTE, kit::TYPE_INT8);
BENCHMARK_CAPTURE(BM_ToFloat, BYTE, kit::TYPE_INT8);
BENCHMARK_CAPTURE(BM_FloatTo, SHRT, kit::TYPE_INT16);
BENCHMARK_CAPTURE(BM_ToFloat, SHRT, kit::TYPE_INT16);
BENCHMARK_CAPTURE(BM_FloatTo, LONG, kit::TYPE_INT32);
BENCHMARK_CAPTURE(BM_ToFloat, LONG, kit::TYPE_INT32);
BENCHMARK_CAPTURE(BM_FloatTo, LLNG, kit::TYPE_INT64);
BENCHMARK_CAPTURE(BM_ToFloat, LLNG, kit::TYPE_INT64);

BENCHMARK_CAPTURE(BM_FloatToShortFrom, clipped, Content::kClipped);
BENCHMARK_CAPTURE(BM_FloatToShortFrom, nan, Content::kNotANumber);

int main(int argc, char** argv) { return orvane_bench::RunWithRatios(argc, argv, "BM_Memcpy"); }
