#include "plugin/PeakGain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

namespace {

// The loops the sender ran before, as the reference.
float plainPeak(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0f;
  const auto range = std::minmax_element(samples.begin(), samples.end());
  return std::max(std::abs(*range.first), std::abs(*range.second));
}

std::vector<float> plainProduct(const std::vector<float>& samples, float gain) {
  std::vector<float> out(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) out[k] = samples[k] * gain;
  return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct BlockCase {
  const char* name;
  int numSamples;
  int loudestAt;  // -1: none stands out
};

class PeakGainTest : public ::testing::TestWithParam<BlockCase> {
 protected:
  std::vector<float> block() const {
    const BlockCase& c = GetParam();
    std::mt19937 random(static_cast<unsigned>(c.numSamples) * 7919u + 1u);
    std::uniform_real_distribution<float> values(-0.5f, 0.5f);
    std::vector<float> samples(static_cast<size_t>(c.numSamples));
    for (float& sample : samples) sample = values(random);
    if (c.loudestAt >= 0) samples[static_cast<size_t>(c.loudestAt)] = -0.875f;
    return samples;
  }
};

TEST_P(PeakGainTest, PeakEqualsThePlainLoops) {
  const std::vector<float> samples = block();
  EXPECT_EQ(PeakGain::peak(samples.data(), GetParam().numSamples), plainPeak(samples));
}

TEST_P(PeakGainTest, ProductsAreTheScalarProductsAndThePeakIsTheirs) {
  const std::vector<float> samples = block();
  for (const float gain : {1.0f, 0.0f, 0.5f}) {
    SCOPED_TRACE(gain);
    std::vector<float> out(samples.size(), 9.0f);
    float ignored = 0.0f;
    const float peak =
        PeakGain::multiplyAndPeaks(samples.data(), out.data(), GetParam().numSamples, gain, ignored);
    EXPECT_TRUE(sameBits(out, plainProduct(samples, gain)));
    EXPECT_EQ(peak, plainPeak(out));

    std::vector<float> inPlace = samples;
    EXPECT_EQ(PeakGain::multiplyAndPeaks(inPlace.data(), inPlace.data(), GetParam().numSamples, gain,
                                         ignored),
              peak);
    EXPECT_TRUE(sameBits(inPlace, out)) << "in place";

    // The same with the input's peak taken in the same pass, also where the products overwrite
    // the input.
    for (const bool sameArray : {false, true}) {
      SCOPED_TRACE(sameArray ? "in place" : "apart");
      std::vector<float> in = samples;
      std::vector<float> products(samples.size(), 9.0f);
      float inputPeak = -1.0f;
      EXPECT_EQ(PeakGain::multiplyAndPeaks(in.data(), sameArray ? in.data() : products.data(),
                                           GetParam().numSamples, gain, inputPeak),
                peak);
      EXPECT_EQ(inputPeak, plainPeak(samples));
      EXPECT_TRUE(sameBits(sameArray ? in : products, out));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, PeakGainTest,
    ::testing::Values(BlockCase{"Empty", 0, -1}, BlockCase{"One", 1, 0},
                      BlockCase{"ShorterThanAVectorStep", 15, 14},
                      BlockCase{"OneVectorStep", 16, 3}, BlockCase{"OneStepAndOne", 17, 16},
                      BlockCase{"JustUnderAWideStep", 31, 30},
                      BlockCase{"OneWideStepAndATail", 47, 40},
                      BlockCase{"HostBlock", 512, 257}, BlockCase{"OddBlock", 1003, 1000},
                      BlockCase{"LoudestFirst", 512, 0}),
    [](const ::testing::TestParamInfo<BlockCase>& param) { return std::string(param.param.name); });

TEST(PeakGainEdgeTest, DenormalsAndSignalsAreTreatedAsTheScalarLoopTreatsThem) {
  // The host runs the audio thread with denormals flushed; products follow the same rule.
  const juce::ScopedNoDenormals noDenormals;
  std::vector<float> samples(40, std::numeric_limits<float>::denorm_min());
  samples[7] = -std::numeric_limits<float>::denorm_min() * 3.0f;
  samples[21] = std::numeric_limits<float>::infinity();
  samples[33] = -0.0f;
  std::vector<float> out(samples.size());
  float inputPeak = 0.0f;
  const float peak = PeakGain::multiplyAndPeaks(samples.data(), out.data(), 40, 1.0f, inputPeak);
  EXPECT_TRUE(sameBits(out, plainProduct(samples, 1.0f)));
  EXPECT_EQ(peak, plainPeak(out));
  EXPECT_EQ(PeakGain::peak(samples.data(), 40), std::numeric_limits<float>::infinity());
}

TEST(PeakGainEdgeTest, NoSamplesOrNoArrayGiveZero) {
  float sample = 0.75f;
  EXPECT_EQ(PeakGain::peak(nullptr, 4), 0.0f);
  EXPECT_EQ(PeakGain::peak(&sample, 0), 0.0f);
  float inputPeak = -1.0f;
  EXPECT_EQ(PeakGain::multiplyAndPeaks(nullptr, &sample, 1, 1.0f, inputPeak), 0.0f);
  EXPECT_EQ(PeakGain::multiplyAndPeaks(&sample, nullptr, 1, 1.0f, inputPeak), 0.0f);
  EXPECT_EQ(inputPeak, 0.0f);
  EXPECT_EQ(sample, 0.75f);
}

}  // namespace
