// The sender's audio-thread cost per host block: 512 stereo frames at 48 kHz through
// AudioNetSender::processBlock (meters, mute flags, in-place copy, both stream publishers) with
// no listener, and with a listener on each stream (the 48 kHz stream passes the block to its
// funnel, the 44.1 kHz one converts it first). Beside them: a memcpy of the block (the ratio
// baseline) and a memcpy plus the medium-quality converter on the same block. The server is the
// test fake, which only counts the uploads; the chunks are handed over outside the timing.
//
// Goals: no listener at most 2 x the memcpy; two listeners at most 1.5 x (memcpy + converter);
// both well under 1 % of the block's 10.67 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bench/RatioReporter.h"
#include "kit/support/CompleteSetupSystem.h"
#include "plugin/AudioNetSender.h"
#include "plugin/SampleRateConverter.h"
#include "plugin/StreamPublisher.h"
#include "testing/plugin/FakeServerAssembly.h"

namespace {

constexpr int kNumFrames = 512;
constexpr int kNumChannels = 2;
constexpr double kHostRate = 48000.0;
// Hand the funnels' chunks over (and drain the meters) every so many blocks.
constexpr int kBlocksPerHandOver = 64;

struct Block {
  Block() : channels(kNumChannels, std::vector<float>(kNumFrames)) {
    for (int c = 0; c < kNumChannels; ++c)
      for (int f = 0; f < kNumFrames; ++f)
        channels[static_cast<size_t>(c)][static_cast<size_t>(f)] =
            0.5f * static_cast<float>(std::sin(0.05 * f + c));
    for (auto& channel : channels) pointers.push_back(channel.data());
  }
  std::vector<std::vector<float>> channels;
  std::vector<float*> pointers;
};

void setFrameRate(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(kNumFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy(benchmark::State& state) {
  Block in, out;
  for (auto _ : state) {
    for (int c = 0; c < kNumChannels; ++c)
      std::memcpy(out.pointers[static_cast<size_t>(c)], in.pointers[static_cast<size_t>(c)],
                  kNumFrames * sizeof(float));
    benchmark::DoNotOptimize(out.pointers[0]);
    benchmark::ClobberMemory();
  }
  setFrameRate(state);
}

void BM_MemcpyAndConverter(benchmark::State& state) {
  Block in, out;
  SampleRateConverter converter;
  if (!converter.prepare(kNumChannels, kNumFrames, 44100.0 / kHostRate,
                         SampleRateConverter::kMediumQuality)) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    for (int c = 0; c < kNumChannels; ++c)
      std::memcpy(out.pointers[static_cast<size_t>(c)], in.pointers[static_cast<size_t>(c)],
                  kNumFrames * sizeof(float));
    benchmark::DoNotOptimize(converter.process(in.pointers.data(), kNumChannels, kNumFrames));
    benchmark::ClobberMemory();
  }
  setFrameRate(state);
}

void runSender(benchmark::State& state, bool listening) {
  kit::CompleteSetupSystem setup;
  orvane::testing::FakeServerAssembly assembly;
  assembly.setKeepUploads(false);
  AudioNetSender sender(&assembly);
  if (!sender.prepareToPlay(kHostRate, kNumChannels, kNumFrames)) {
    state.SkipWithError("prepare failed");
    return;
  }
  if (listening)
    for (int i = 0; i < sender.getNumPublishers(); ++i)
      assembly.reportListenerCounts(sender.getPublisher(i).getStreamId(), 1, 0);
  Block block;
  int blocks = 0;
  for (auto _ : state) {
    sender.processBlock(block.pointers.data(), kNumChannels, kNumFrames, block.pointers.data(),
                        kNumChannels);
    benchmark::ClobberMemory();
    if (++blocks % kBlocksPerHandOver == 0) {
      state.PauseTiming();
      assembly.dispatchUploads();
      sender.getLevelMeter(AudioNetSender::kInputMeter).drain();
      sender.getLevelMeter(AudioNetSender::kOutputMeter).drain();
      state.ResumeTiming();
    }
  }
  sender.releaseResources();
  setFrameRate(state);
}

void BM_SenderNoListener(benchmark::State& state) { runSender(state, false); }
void BM_SenderTwoListeners(benchmark::State& state) { runSender(state, true); }

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_MemcpyAndConverter);
BENCHMARK(BM_SenderNoListener);
BENCHMARK(BM_SenderTwoListeners);

int main(int argc, char** argv) {
  // The meters register with the shared timer, which needs JUCE's message manager.
  juce::ScopedJuceInitialiser_GUI juce;
  return orvane_bench::RunWithRatios(argc, argv, "BM_Memcpy");
}
