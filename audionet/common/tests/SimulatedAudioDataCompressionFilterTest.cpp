/*
 * Tests the filter that turns a float chunk into raw bytes: the leading frames stay as floats, the
 * last k frames become int16 samples, and a 16-bit count of k comes last. The tests rely on the
 * filter drawing k with std::rand() modulo min(frames, 65536). ShrunkenFramesFor reseeds rand
 * right before each RunFilter, so the test can predict that draw. The tests cover the byte layout,
 * clipping, refusal of non-float and malformed chunks, the 16-bit bound on k, NaN handling and
 * pool exhaustion.
 */
#include "audionet/common/SimulatedAudioDataCompressionFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::BytesOf;
using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::MakeRawChunk;
using audionet_testing::RunFilter;

// The k the filter will draw after std::srand(seed) for a chunk of numFrames frames.
uint32_t ShrunkenFramesFor(unsigned seed, uint32_t numFrames) {
  // Seeding once to compute k and again afterwards lets the filter's next rand() call return the
  // same value the test just read.
  std::srand(seed);
  // With 50 frames k falls in 0..49; with 70000 frames the 65536 cap keeps k at most 65535.
  const uint32_t k = static_cast<uint32_t>(std::rand()) % std::min(numFrames, 65536u);
  std::srand(seed);
  return k;
}

// memcpy avoids a misaligned int16 read at odd offsets and reads in host byte order.
int16_t ReadInt16(const std::vector<uint8_t>& bytes, size_t offset) {
  int16_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

TEST(SimulatedAudioDataCompressionFilterTest, LastFramesBecomeInt16FollowedByTheirCount) {
  const uint8_t numChannels = 2;
  const uint32_t numFrames = 50;
  std::vector<float> samples(numFrames * numChannels);
  // Samples run from -0.5 upward in steps of 0.01, so i=99 gives 0.49, all within [-1, 1).
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 100.0f - 0.5f;
  // 1.5 is outside [-1, 1], which checks that a shrunken sample at or above 1.0 saturates to
  // 32767.
  samples[samples.size() - 1] = 1.5f;  // clipped
  ConstAudioChunkRef input = MakeChunk<float>(numChannels, samples, 44100, 12);

  for (unsigned seed : {1u, 2u, 3u, 77u}) {
    const uint32_t k = ShrunkenFramesFor(seed, numFrames);
    SimulatedAudioDataCompressionFilter filter;
    FilterResult result = RunFilter(filter, input);
    ASSERT_EQ(result.status, kit::StatusOK) << seed;
    ASSERT_EQ(result.outputs.GetNumItems(), 1u);
    const AudioChunk& output = *result.outputs[0];
    EXPECT_EQ(output.GetFormat(), AudioNetFormat(44100, numChannels, kit::TYPE_RAW_DATA)) << seed;
    EXPECT_EQ(output.GetNumAudioFrames(), numFrames) << seed;
    EXPECT_EQ(output.GetBurstCounter(), 12u) << seed;
    const std::vector<uint8_t> bytes = BytesOf(output);
    // For example, k=10 keeps 40 stereo frames: 40*2*4 = 320 bytes of untouched floats.
    const size_t keptBytes = (numFrames - k) * numChannels * 4;
    // Each shrunken sample saves 2 bytes and the tag adds 2: with k=10, 400 + 2 - 40 = 362 bytes.
    ASSERT_EQ(bytes.size(), samples.size() * 4 + 2 - 2 * k * numChannels) << seed;
    EXPECT_EQ(std::memcmp(bytes.data(), samples.data(), keptBytes), 0) << seed;
    for (size_t i = 0; i < k * numChannels; ++i) {
      const float x = samples[(numFrames - k) * numChannels + i];
      // The expected conversion rounds x*32767 with the current rounding mode and clips values of
      // 1.0 or more to 32767.
      const int16_t expected = x >= 1.0f ? int16_t{32767} : static_cast<int16_t>(std::nearbyint(x * 32767.0f));
      EXPECT_EQ(ReadInt16(bytes, keptBytes + 2 * i), expected) << seed << " sample " << i;
    }
    EXPECT_EQ(static_cast<uint16_t>(ReadInt16(bytes, bytes.size() - 2)), k) << seed;
  }
}

TEST(SimulatedAudioDataCompressionFilterTest, OnlyFloatInputIsAccepted) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  SimulatedAudioDataCompressionFilter filter;
  FilterResult result = RunFilter(filter, MakeChunk<double>(1, {0.5}));
  EXPECT_EQ(result.status, kit::TypeMismatch);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Error,
                                  "SimulatedAudioDataCompressionFilter::FilterAudio():  This code is only written to "
                                  "work on floating-point input samples!\n"));
}

// Four stereo float frames need exactly 32 bytes, so 31 and 33 are both wrong. 0x40000000 stereo
// frames need 2^33 bytes, which wraps to 0 in 32-bit arithmetic and so matches the 0 bytes
// supplied; that case must still give BadData.
TEST(SimulatedAudioDataCompressionFilterTest, MalformedChunksAreRefusedWithoutDividingOrWritingPastTheBuffer) {
  struct Case {
    const char* name;
    uint32_t numFrames;
    uint32_t numBytes;
    kit::Status expected;
  };
  const Case cases[] = {
      {"no frames", 0, 0, kit::BadArgument},
      {"no frames but data", 0, 8, kit::BadArgument},
      {"data too short", 4, 31, kit::BadData},
      {"data too long", 4, 33, kit::BadData},
      {"no data for many frames", 0x40000000, 0, kit::BadData},
  };
  for (const Case& c : cases) {
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    SimulatedAudioDataCompressionFilter filter;
    FilterResult result = RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 2, kit::TYPE_FLOAT), c.numFrames,
                                                         std::vector<uint8_t>(c.numBytes)));
    EXPECT_EQ(result.status, c.expected) << c.name;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
    // Each refusal logs exactly one error from FilterAudio.
    EXPECT_EQ(log.Count(kit::LogLevel::Error, "SimulatedAudioDataCompressionFilter::FilterAudio():"), 1u) << c.name;
  }
}

TEST(SimulatedAudioDataCompressionFilterTest, ShrunkenFrameCountStaysWithinItsSixteenBits) {
  // 70000 mono frames: k is drawn below 65536 so that its tag can be read back.
  const uint32_t numFrames = 70000;
  std::vector<float> samples(numFrames, 0.25f);
  ConstAudioChunkRef input = MakeChunk<float>(1, samples);
  for (unsigned seed = 1; seed < 40; ++seed) {
    const uint32_t k = ShrunkenFramesFor(seed, numFrames);
    ASSERT_LT(k, 65536u);
    SimulatedAudioDataCompressionFilter filter;
    FilterResult result = RunFilter(filter, input);
    ASSERT_EQ(result.status, kit::StatusOK);
    const std::vector<uint8_t> bytes = BytesOf(*result.outputs[0]);
    // Mono: 280000 float bytes plus a 2-byte tag, minus 2 bytes for each of the k shrunken frames.
    ASSERT_EQ(bytes.size(), numFrames * 4u + 2 - 2 * k);
    EXPECT_EQ(static_cast<uint16_t>(ReadInt16(bytes, bytes.size() - 2)), k);
  }
}

TEST(SimulatedAudioDataCompressionFilterTest, NotANumberCompressesToSilence) {
  // With one frame k = rand() % 1 is 0 whatever the seed, so the NaN stays a float.
  std::srand(5);
  const std::vector<float> samples = {std::numeric_limits<float>::quiet_NaN()};
  SimulatedAudioDataCompressionFilter filter;
  // One frame: k is always 0, the frame stays a float.
  FilterResult result = RunFilter(filter, MakeChunk<float>(1, samples));
  ASSERT_EQ(result.status, kit::StatusOK);
  // One 4-byte float plus the 2-byte tag.
  EXPECT_EQ(BytesOf(*result.outputs[0]).size(), 6u);
  // Two frames of two channels, the NaN among the last: find a seed that shrinks one frame.
  const std::vector<float> pair = {0.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.5f};
  unsigned seed = 1;
  while (ShrunkenFramesFor(seed, 2) != 1) ++seed;
  FilterResult shrunk = RunFilter(filter, MakeChunk<float>(2, pair));
  ASSERT_EQ(shrunk.status, kit::StatusOK);
  const std::vector<uint8_t> bytes = BytesOf(*shrunk.outputs[0]);
  // One kept stereo frame (8 bytes), two int16 samples (4 bytes) and the tag (2 bytes).
  ASSERT_EQ(bytes.size(), 8u + 4u + 2u);
  // The NaN sample is expected to become 0.
  EXPECT_EQ(ReadInt16(bytes, 8), 0);
  // -0.5*32767 = -16383.5, which round-half-to-even takes to -16384.
  EXPECT_EQ(ReadInt16(bytes, 10), -16384);
}

TEST(SimulatedAudioDataCompressionFilterTest, ExhaustedPoolGivesOutOfMemory) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  SimulatedAudioDataCompressionFilter filter;
  ConstAudioChunkRef input = MakeChunk<float>(1, {0.5f, 0.25f});
  // Makes the next object-pool allocation fail, so the filter has no output buffer.
  kit::ObjectPoolFailureInjection::Scope failNext(1);
  FilterResult result = RunFilter(filter, input);
  EXPECT_EQ(result.status, kit::OutOfMemory);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
}

}  // namespace
}  // namespace audionet
