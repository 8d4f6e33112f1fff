// Sample-rate conversion of one host block: 512 stereo frames from 48 kHz to 44.1 kHz with the
// medium-quality sinc converter, through SampleRateConverter (interleave, one src_process on a
// kept state, de-interleave), beside libsamplerate's simple API on the same interleaved data
// (a fresh converter per call, as a program without a kept state would do it). The ratio report
// at the end is relative to the simple API.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <vector>

#include "bench/RatioReporter.h"
#include "plugin/SampleRateConverter.h"

namespace {

constexpr int kNumFrames = 512;
constexpr int kNumChannels = 2;
constexpr double kRatio = 44100.0 / 48000.0;

std::vector<std::vector<float>> makeBlock() {
  std::vector<std::vector<float>> block(kNumChannels, std::vector<float>(kNumFrames));
  for (int channel = 0; channel < kNumChannels; ++channel)
    for (int frame = 0; frame < kNumFrames; ++frame)
      block[static_cast<size_t>(channel)][static_cast<size_t>(frame)] =
          0.5f * static_cast<float>(std::sin(0.05 * frame + channel));
  return block;
}

void setFrameRate(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(kNumFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SampleRateConverter(benchmark::State& state) {
  const auto block = makeBlock();
  const float* channels[] = {block[0].data(), block[1].data()};
  SampleRateConverter converter;
  if (!converter.prepare(kNumChannels, kNumFrames, kRatio, SampleRateConverter::kMediumQuality)) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    const int produced = converter.process(channels, kNumChannels, kNumFrames);
    float* const* out = converter.getOutputChannels();
    benchmark::DoNotOptimize(produced);
    benchmark::DoNotOptimize(out[0]);
    benchmark::ClobberMemory();
  }
  setFrameRate(state);
}

void BM_LibsamplerateSimple(benchmark::State& state) {
  const auto block = makeBlock();
  std::vector<float> interleaved(kNumFrames * kNumChannels);
  for (int frame = 0; frame < kNumFrames; ++frame)
    for (int channel = 0; channel < kNumChannels; ++channel)
      interleaved[static_cast<size_t>(frame * kNumChannels + channel)] =
          block[static_cast<size_t>(channel)][static_cast<size_t>(frame)];
  std::vector<float> output(static_cast<size_t>(std::lround(kNumFrames * kRatio * 2)) * kNumChannels);
  for (auto _ : state) {
    SRC_DATA data{};
    data.data_in = interleaved.data();
    data.input_frames = kNumFrames;
    data.data_out = output.data();
    data.output_frames = static_cast<long>(output.size() / kNumChannels);
    data.src_ratio = kRatio;
    if (src_simple(&data, SRC_SINC_MEDIUM_QUALITY, kNumChannels) != 0) {
      state.SkipWithError("src_simple failed");
      break;
    }
    benchmark::DoNotOptimize(data.output_frames_gen);
    benchmark::ClobberMemory();
  }
  setFrameRate(state);
}

}  // namespace

BENCHMARK(BM_LibsamplerateSimple);
BENCHMARK(BM_SampleRateConverter);

int main(int argc, char** argv) {
  return orvane_bench::RunWithRatios(argc, argv, "BM_LibsamplerateSimple");
}
