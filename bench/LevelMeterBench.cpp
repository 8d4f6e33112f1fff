// The level meter's cost on the audio thread per host block: the peak search of every channel
// and one queue write per channel, for a 512-frame stereo block, beside a memcpy of the same
// block (4096 bytes) as the floor. The queue is drained outside the timed region every so often,
// as the message thread would, so it never needs to grow. The ratio report is relative to the
// memcpy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bench/RatioReporter.h"
#include "plugin/meter/LevelMeter.h"

namespace {

constexpr int kNumFrames = 512;
constexpr int kNumChannels = 2;
// Blocks between two drains: about what a 30 Hz tick finds at small host blocks.
constexpr int kBlocksPerDrain = 64;

std::vector<std::vector<float>> makeBlock() {
  std::vector<std::vector<float>> block(kNumChannels, std::vector<float>(kNumFrames));
  for (int channel = 0; channel < kNumChannels; ++channel)
    for (int frame = 0; frame < kNumFrames; ++frame)
      block[static_cast<size_t>(channel)][static_cast<size_t>(frame)] =
          0.8f * static_cast<float>(std::sin(0.03 * frame + channel));
  return block;
}

void setFrameRate(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(kNumFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy(benchmark::State& state) {
  const auto block = makeBlock();
  std::vector<float> destination(kNumFrames * kNumChannels);
  for (auto _ : state) {
    for (int channel = 0; channel < kNumChannels; ++channel)
      std::memcpy(destination.data() + channel * kNumFrames, block[static_cast<size_t>(channel)].data(),
                  kNumFrames * sizeof(float));
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  setFrameRate(state);
}

void BM_LevelMeterPushSamples(benchmark::State& state) {
  const auto block = makeBlock();
  const float* channels[] = {block[0].data(), block[1].data()};
  qelm::LevelMeter meter;
  meter.setNumChannels(kNumChannels);
  int blocks = 0;
  for (auto _ : state) {
    meter.pushSamples(channels, kNumChannels, kNumFrames);
    if (++blocks == kBlocksPerDrain) {
      state.PauseTiming();
      meter.drain();
      blocks = 0;
      state.ResumeTiming();
    }
  }
  setFrameRate(state);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_LevelMeterPushSamples);

int main(int argc, char** argv) {
  // A meter registers with the shared timer, which needs JUCE's message manager.
  juce::ScopedJuceInitialiser_GUI juce;
  return orvane_bench::RunWithRatios(argc, argv, "BM_Memcpy");
}
