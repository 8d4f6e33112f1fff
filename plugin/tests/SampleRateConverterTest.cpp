#include "plugin/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A stereo source of one sine per channel, generated block by block with a running phase.
class SineSource {
 public:
  SineSource(double frequency, double sampleRate, float peak)
      : step(2.0 * kPi * frequency / sampleRate), amplitude(peak) {}

  // Fills every channel of `block` with the next numFrames samples.
  void next(std::vector<std::vector<float>>& block, int numFrames) {
    for (auto& channel : block) channel.assign(static_cast<size_t>(numFrames), 0.0f);
    for (int frame = 0; frame < numFrames; ++frame, ++index) {
      const float sample = amplitude * static_cast<float>(std::sin(step * static_cast<double>(index)));
      for (auto& channel : block) channel[static_cast<size_t>(frame)] = sample;
    }
  }

 private:
  double step;
  float amplitude;
  long index = 0;
};

std::vector<const float*> pointersTo(const std::vector<std::vector<float>>& block) {
  std::vector<const float*> pointers;
  for (const auto& channel : block) pointers.push_back(channel.data());
  return pointers;
}

// Converts `numBlocks` blocks whose sizes cycle through `blockSizes`, collecting channel 0 of
// the output; returns the input frames given.
long convertSine(SampleRateConverter& converter, SineSource& source,
                 const std::vector<int>& blockSizes, int numBlocks, std::vector<float>& collected,
                 long& totalProduced) {
  std::vector<std::vector<float>> block(2);
  long totalInput = 0;
  totalProduced = 0;
  for (int i = 0; i < numBlocks; ++i) {
    const int frames = blockSizes[static_cast<size_t>(i) % blockSizes.size()];
    source.next(block, frames);
    const int produced = converter.process(pointersTo(block).data(), 2, frames);
    EXPECT_GE(produced, 0);
    float* const* out = converter.getOutputChannels();
    collected.insert(collected.end(), out[0], out[0] + produced);
    totalInput += frames;
    totalProduced += produced;
  }
  return totalInput;
}

// Frequency from the mean distance of upward zero crossings, in cycles per sample.
double cyclesPerSample(const std::vector<float>& signal) {
  long first = -1;
  long last = -1;
  int crossings = 0;
  for (size_t i = 1; i < signal.size(); ++i) {
    if (signal[i - 1] < 0.0f && signal[i] >= 0.0f) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) / static_cast<double>(last - first);
}

double rms(const float* samples, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

TEST(SampleRateConverterTest, PrepareSizesTheBuffersForTheLargestBlock) {
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 512, 48000.0 / 44100.0, SampleRateConverter::kMediumQuality));
  EXPECT_EQ(converter.getInterleavedInputSize(), 1024);
  EXPECT_EQ(converter.getInterleavedOutputSize(), 2230);
  EXPECT_EQ(converter.getPlanarOutput().getNumChannels(), 2);
  EXPECT_EQ(converter.getPlanarOutput().getNumSamples(), 1114);
  EXPECT_EQ(converter.getNumChannels(), 2);
  EXPECT_DOUBLE_EQ(converter.getRatio(), 48000.0 / 44100.0);
}

TEST(SampleRateConverterTest, EveryKnownQualityPreparesAndOthersFail) {
  struct Case {
    const char* name;
    int quality;
    bool prepares;
  };
  const Case cases[] = {
      {"best sinc", 0, true}, {"medium sinc", 1, true}, {"fastest sinc", 2, true},
      {"zero-order hold", 3, true}, {"linear", 4, true}, {"unknown 5", 5, false},
      {"unknown 7", 7, false}, {"negative", -1, false},
  };
  for (const Case& c : cases) {
    SampleRateConverter converter;
    EXPECT_EQ(converter.prepare(2, 256, 0.5, c.quality), c.prepares) << c.name;
    const float silence[256] = {};
    const float* channels[] = {silence, silence};
    EXPECT_EQ(converter.process(channels, 2, 256) >= 0, c.prepares) << c.name;
    if (!c.prepares) {
      EXPECT_NE(converter.getError(), 0) << c.name;
    }
  }
}

TEST(SampleRateConverterTest, ProcessWithoutStateReturnsMinusOne) {
  const float samples[64] = {};
  const float* channels[] = {samples, samples};

  SampleRateConverter unprepared;
  EXPECT_EQ(unprepared.process(channels, 2, 64), -1);
  EXPECT_EQ(unprepared.getFramesProduced(), 0);

  SampleRateConverter noChannels;
  EXPECT_TRUE(noChannels.prepare(0, 64, 2.0, SampleRateConverter::kMediumQuality));
  EXPECT_EQ(noChannels.process(channels, 2, 64), -1);

  SampleRateConverter failed;
  EXPECT_FALSE(failed.prepare(2, 64, 2.0, 7));
  EXPECT_EQ(failed.process(channels, 2, 64), -1);
}

// A prepare without channels after a working one must not leave the old state to be used with
// a channel count of 0.
TEST(SampleRateConverterTest, PrepareWithoutChannelsDropsTheEarlierState) {
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 64, 2.0, SampleRateConverter::kMediumQuality));
  const float samples[64] = {};
  const float* channels[] = {samples, samples};
  EXPECT_GE(converter.process(channels, 2, 64), 0);

  EXPECT_TRUE(converter.prepare(0, 64, 2.0, SampleRateConverter::kMediumQuality));
  EXPECT_EQ(converter.getNumChannels(), 0);
  EXPECT_EQ(converter.process(channels, 2, 64), -1);
  EXPECT_EQ(converter.getFramesProduced(), 0);
  EXPECT_NE(converter.getOutputChannels(), nullptr);
}

TEST(SampleRateConverterTest, UnusableRatiosAndBlockSizesAreRefused) {
  struct Case {
    const char* name;
    int blockSize;
    double ratio;
  };
  const Case cases[] = {
      {"zero ratio", 512, 0.0},
      {"negative ratio", 512, -1.0},
      {"not a number", 512, std::nan("")},
      {"infinite", 512, HUGE_VAL},
      {"beyond libsamplerate's range", 512, 1.0e12},
      {"no frames", 0, 1.0},
      {"negative block size", -512, 1.0},
  };
  for (const Case& c : cases) {
    SampleRateConverter converter;
    ASSERT_TRUE(converter.prepare(2, 512, 0.5, SampleRateConverter::kMediumQuality)) << c.name;
    EXPECT_FALSE(converter.prepare(2, c.blockSize, c.ratio, SampleRateConverter::kMediumQuality))
        << c.name;
    const float samples[16] = {};
    const float* channels[] = {samples, samples};
    EXPECT_EQ(converter.process(channels, 2, 16), -1) << c.name;
  }
}

TEST(SampleRateConverterTest, ResetReturnsToTheEmptyState) {
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 512, 44100.0 / 48000.0, SampleRateConverter::kMediumQuality));
  converter.reset();
  EXPECT_DOUBLE_EQ(converter.getRatio(), 1.0);
  EXPECT_EQ(converter.getNumChannels(), 0);
  EXPECT_EQ(converter.getInterleavedInputSize(), 0);
  EXPECT_EQ(converter.getInterleavedOutputSize(), 0);
  EXPECT_TRUE(converter.getPlanarOutput().hasBeenCleared());
  const float samples[16] = {};
  const float* channels[] = {samples, samples};
  EXPECT_EQ(converter.process(channels, 2, 16), -1);
}

// 1 kHz at 48 kHz converted to 44.1 kHz in blocks of varying size: the output is a 1 kHz sine of
// the same strength, with no step at the joins between blocks, and as many frames as the ratio
// says (less the filter's delay).
TEST(SampleRateConverterTest, SineKeepsItsFrequencyAndIsContinuousAcrossBlocks) {
  const double ratio = 44100.0 / 48000.0;
  const float amplitude = 0.5f;
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 512, ratio, SampleRateConverter::kMediumQuality));
  SineSource source(1000.0, 48000.0, amplitude);
  std::vector<float> output;
  long produced = 0;
  const long input = convertSine(converter, source, {512, 480, 1, 333, 512, 64}, 300, output, produced);

  // The filter's delay (a few hundred frames) at the start; afterwards a steady sine.
  const size_t settle = 2048;
  ASSERT_GT(output.size(), settle + 44100);
  const std::vector<float> steady(output.begin() + static_cast<long>(settle), output.end());
  EXPECT_NEAR(cyclesPerSample(steady) * 44100.0, 1000.0, 0.5);

  const double expectedRms = amplitude / std::sqrt(2.0);
  const size_t window = 441;  // ten periods at 44.1 kHz
  for (size_t start = 0; start + window <= steady.size(); start += window)
    ASSERT_NEAR(rms(steady.data() + start, window), expectedRms, expectedRms * 0.01) << "at " << start;

  // A join that lost or repeated samples would show as a step far larger than the sine's
  // steepest slope between two output samples.
  const double steepest = 2.0 * kPi * 1000.0 / 44100.0 * amplitude;
  for (size_t i = 1; i < steady.size(); ++i)
    ASSERT_LE(std::fabs(steady[i] - steady[i - 1]), steepest * 1.02) << "at " << i;

  EXPECT_NEAR(static_cast<double>(produced), ratio * static_cast<double>(input), 600.0);
  EXPECT_EQ(static_cast<long>(output.size()), produced);
}

TEST(SampleRateConverterTest, FrameTotalsFollowTheRatio) {
  struct Case {
    const char* name;
    double ratio;
  };
  const Case cases[] = {{"48 kHz to 44.1 kHz", 44100.0 / 48000.0},
                        {"44.1 kHz to 48 kHz", 48000.0 / 44100.0},
                        {"96 kHz to 44.1 kHz", 44100.0 / 96000.0},
                        {"22.05 kHz to 48 kHz", 48000.0 / 22050.0}};
  for (const Case& c : cases) {
    SampleRateConverter converter;
    ASSERT_TRUE(converter.prepare(2, 512, c.ratio, SampleRateConverter::kMediumQuality)) << c.name;
    SineSource source(440.0, 48000.0, 0.25f);
    std::vector<float> output;
    long produced = 0;
    const long input = convertSine(converter, source, {512}, 400, output, produced);
    // Only the filter's delay, well under a block, is missing.
    EXPECT_NEAR(static_cast<double>(produced), c.ratio * static_cast<double>(input), 512.0 * c.ratio)
        << c.name;
    EXPECT_LE(static_cast<double>(produced), c.ratio * static_cast<double>(input) + 1.0) << c.name;
  }
}

// A block longer than prepared is converted in slices of the prepared size until the output
// is full, never reading past the interleaved input or writing past the output.
TEST(SampleRateConverterTest, OversizedBlocksAreProcessedInSlices) {
  const double ratio = 44100.0 / 48000.0;
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 256, ratio, SampleRateConverter::kMediumQuality));
  SineSource source(1000.0, 48000.0, 0.5f);
  std::vector<std::vector<float>> block(2);

  // Warm up so that the filter delay no longer hides output.
  for (int i = 0; i < 20; ++i) {
    source.next(block, 256);
    ASSERT_GE(converter.process(pointersTo(block).data(), 2, 256), 0);
  }

  // Up to twice the prepared block fits the output: all of it is converted.
  source.next(block, 500);
  const int twice = converter.process(pointersTo(block).data(), 2, 500);
  EXPECT_NEAR(twice, 500.0 * ratio, 3.0);

  // Far more: the output fills up to its room and no further.
  source.next(block, 256 * 8);
  const int many = converter.process(pointersTo(block).data(), 2, 256 * 8);
  EXPECT_GT(many, 256);
  EXPECT_LE(many, converter.getPlanarOutput().getNumSamples());
  float* const* out = converter.getOutputChannels();
  for (int i = 0; i < many; ++i) ASSERT_LE(std::fabs(out[0][i]), 0.6f) << "at " << i;
}

TEST(SampleRateConverterTest, ChannelsNotGivenAreConvertedAsSilence) {
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 256, 1.0, SampleRateConverter::kLinearQuality));
  SineSource source(1000.0, 48000.0, 0.5f);
  std::vector<std::vector<float>> block(2);

  // First a stereo block fills both channels of the interleaved input ...
  source.next(block, 256);
  ASSERT_GE(converter.process(pointersTo(block).data(), 2, 256), 0);
  // ... then mono blocks must not convert what the second channel held before.
  for (int i = 0; i < 4; ++i) {
    source.next(block, 256);
    const int produced = converter.process(pointersTo(block).data(), 1, 256);
    ASSERT_GT(produced, 0);
    float* const* out = converter.getOutputChannels();
    if (i > 0) {
      for (int frame = 0; frame < produced; ++frame)
        ASSERT_EQ(out[1][frame], 0.0f) << "block " << i << " frame " << frame;
      EXPECT_GT(rms(out[0], static_cast<size_t>(produced)), 0.3);
    }
  }
}

TEST(SampleRateConverterTest, PreparingAgainReplacesTheState) {
  SampleRateConverter converter;
  ASSERT_TRUE(converter.prepare(2, 512, 2.0, SampleRateConverter::kMediumQuality));
  ASSERT_TRUE(converter.prepare(1, 128, 0.5, SampleRateConverter::kFastestQuality));
  EXPECT_EQ(converter.getInterleavedInputSize(), 128);
  EXPECT_EQ(converter.getInterleavedOutputSize(), 128);
  EXPECT_EQ(converter.getPlanarOutput().getNumChannels(), 1);
  EXPECT_EQ(converter.getPlanarOutput().getNumSamples(), 128);
  const float samples[128] = {};
  const float* channels[] = {samples, samples};
  EXPECT_GE(converter.process(channels, 2, 128), 0);
}

}  // namespace
