/*
 * Checks PeakGain's peak and multiplyAndPeaks against plain scalar loops: the peak must equal the
 * largest absolute sample, the products must match sample times gain bit for bit whether written
 * apart or in place, and the optional input peak must equal the plain peak of the input. A
 * parameterized suite runs these checks on seeded random blocks whose sizes sit around 16 and 32
 * samples, with one loud sample placed at different positions. Edge tests pin down denormal
 * flushing, infinity, signed zero, and null or empty arrays.
 */
#include "plugin/PeakGain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

namespace {

// The loops the sender ran before, as the reference.
float plainPeak(const std::vector<float>& samples) {
  // An empty block has peak zero, which is also what PeakGain must return for zero samples.
  if (samples.empty()) return 0.0f;
  // The peak is the larger magnitude of the minimum and maximum; for {-0.875, 0.4} that is
  // max(0.875, 0.4) = 0.875.
  const auto range = std::minmax_element(samples.begin(), samples.end());
  return std::max(std::abs(*range.first), std::abs(*range.second));
}

std::vector<float> plainProduct(const std::vector<float>& samples, float gain) {
  std::vector<float> out(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) out[k] = samples[k] * gain;
  return out;
}

// Compares raw bits, so -0 and +0 count as different, unlike EXPECT_EQ on floats.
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
    // The seed depends only on the size, so each case is reproducible; 512 samples give seed 512 *
    // 7919 + 1 = 4054529.
    std::mt19937 random(static_cast<unsigned>(c.numSamples) * 7919u + 1u);
    std::uniform_real_distribution<float> values(-0.5f, 0.5f);
    std::vector<float> samples(static_cast<size_t>(c.numSamples));
    for (float& sample : samples) sample = values(random);
    // -0.875 lies outside the ±0.5 random range, so this one sample is the peak, and its negative
    // sign checks that the minimum's magnitude is taken.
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
  // Gain 0 turns negative samples into -0, which sameBits tells apart from +0.
  for (const float gain : {1.0f, 0.0f, 0.5f}) {
    SCOPED_TRACE(gain);
    // Prefilled with 9.0 so that any entry left unwritten breaks the bitwise match.
    std::vector<float> out(samples.size(), 9.0f);
    // The input peak is written here, but only the later loop checks it.
    float ignored = 0.0f;
    const float peak =
        PeakGain::multiplyAndPeaks(samples.data(), out.data(), GetParam().numSamples, gain, ignored);
    EXPECT_TRUE(sameBits(out, plainProduct(samples, gain)));
    EXPECT_EQ(peak, plainPeak(out));

    std::vector<float> inPlace = samples;
    // Input and output are the same array here, so each sample must be read before its product
    // overwrites it.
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
      // Starts at -1 so that a call which never writes the input peak fails the check.
      float inputPeak = -1.0f;
      EXPECT_EQ(PeakGain::multiplyAndPeaks(in.data(), sameArray ? in.data() : products.data(),
                                           GetParam().numSamples, gain, inputPeak),
                peak);
      // Even in place, the input peak must be that of the samples before they were overwritten.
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

float fromBits(uint32_t bits) {
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& samples) {
  std::vector<uint32_t> bits(samples.size());
  std::memcpy(bits.data(), samples.data(), samples.size() * sizeof(float));
  return bits;
}

TEST(PeakGainEdgeTest, DenormalsAreFlushedAndSignalsKeptAsTheHostsAudioThreadWants) {
  // The host runs the audio thread with denormals flushed (inputs read as zero, results
  // flushed to zero, signs kept); products follow the same rule. The expected bits are stated
  // here, not computed: a compiler may fold a reference loop's multiplication by a constant 1
  // away and keep the denormals.
  const juce::ScopedNoDenormals noDenormals;
  constexpr uint32_t kSmallestDenormal = 0x00000001u;
  constexpr uint32_t kMinusThreeDenormals = 0x80000003u;
  constexpr uint32_t kInfinity = 0x7f800000u;
  constexpr uint32_t kMinusZero = 0x80000000u;
  for (const int numSamples : {40, 15}) {  // the vector loops and the plain loop alone
    SCOPED_TRACE(numSamples);
    std::vector<float> samples(static_cast<size_t>(numSamples), fromBits(kSmallestDenormal));
    samples[7] = fromBits(kMinusThreeDenormals);
    // Infinity and -0 sit at positions that differ between the 40-sample and 15-sample blocks.
    samples[numSamples == 40 ? 21 : 11] = fromBits(kInfinity);
    samples[numSamples == 40 ? 33 : 13] = fromBits(kMinusZero);
    // Denormal inputs read as zero, so their products are +0, while the three negative denormals
    // at index 7 keep their sign and become -0.
    std::vector<uint32_t> expected(samples.size(), 0x00000000u);
    expected[7] = kMinusZero;
    expected[numSamples == 40 ? 21 : 11] = kInfinity;
    expected[numSamples == 40 ? 33 : 13] = kMinusZero;

    std::vector<float> out(samples.size());
    float inputPeak = 0.0f;
    const float peak =
        PeakGain::multiplyAndPeaks(samples.data(), out.data(), numSamples, 1.0f, inputPeak);
    EXPECT_EQ(bitsOf(out), expected);
    // Infinity outweighs every other sample, so both peaks are infinite.
    EXPECT_EQ(peak, std::numeric_limits<float>::infinity());
    EXPECT_EQ(inputPeak, std::numeric_limits<float>::infinity());
    EXPECT_EQ(PeakGain::peak(samples.data(), numSamples), std::numeric_limits<float>::infinity());
  }
}

TEST(PeakGainEdgeTest, NoSamplesOrNoArrayGiveZero) {
  float sample = 0.75f;
  EXPECT_EQ(PeakGain::peak(nullptr, 4), 0.0f);
  EXPECT_EQ(PeakGain::peak(&sample, 0), 0.0f);
  float inputPeak = -1.0f;
  // With either array null the result is zero, the input peak is set to zero, and nothing is
  // written, so sample stays 0.75.
  EXPECT_EQ(PeakGain::multiplyAndPeaks(nullptr, &sample, 1, 1.0f, inputPeak), 0.0f);
  EXPECT_EQ(PeakGain::multiplyAndPeaks(&sample, nullptr, 1, 1.0f, inputPeak), 0.0f);
  EXPECT_EQ(inputPeak, 0.0f);
  EXPECT_EQ(sample, 0.75f);
}

}  // namespace
