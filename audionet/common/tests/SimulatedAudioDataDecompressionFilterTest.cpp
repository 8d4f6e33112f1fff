/*
 * Tests the inverse filter, which reads raw bytes laid out as kept floats, int16 samples and a
 * trailing uint16 count k. It rebuilds a float chunk with the same frame count and burst counter,
 * scaling each int16 by 1/32767. CompressedBytes builds that layout by hand. The round-trip test
 * feeds the compression filter's output straight in. Malformed sizes and tags must give BadData
 * with a matching log line and no output.
 */
#include "audionet/common/SimulatedAudioDataDecompressionFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audionet/common/SimulatedAudioDataCompressionFilter.h"
#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/TypeCodes.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::BytesOf;
using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::MakeRawChunk;
using audionet_testing::RunFilter;
using audionet_testing::SamplesOf;

const AudioNetFormat kCompressedStereo(48000, 2, kit::TYPE_RAW_DATA);

// Compressed data by hand: kept floats, int16 samples, the count.
std::vector<uint8_t> CompressedBytes(const std::vector<float>& kept, const std::vector<int16_t>& shrunken, uint16_t k) {
  // Each kept float takes 4 bytes, each int16 takes 2, and the tag takes 2. For example, 2 floats
  // and 4 int16 give 8 + 8 + 2 = 18 bytes.
  std::vector<uint8_t> bytes(kept.size() * 4 + shrunken.size() * 2 + 2);
  // The guard keeps memcpy from getting an empty vector's data pointer, which may be null.
  if (!kept.empty()) std::memcpy(bytes.data(), kept.data(), kept.size() * 4);
  if (!shrunken.empty()) std::memcpy(bytes.data() + kept.size() * 4, shrunken.data(), shrunken.size() * 2);
  // The tag is written in host byte order, as the filter reads it.
  std::memcpy(bytes.data() + bytes.size() - 2, &k, 2);
  return bytes;
}

TEST(SimulatedAudioDataDecompressionFilterTest, WidensTheShrunkenFramesBack) {
  // Three stereo frames: one kept frame (two floats), then k=2 shrunken frames (four int16).
  const std::vector<uint8_t> bytes = CompressedBytes({0.1f, 0.2f}, {16384, -32767, 32767, 0}, 2);
  SimulatedAudioDataDecompressionFilter filter;
  FilterResult result = RunFilter(filter, MakeRawChunk(kCompressedStereo, 3, bytes, 8));
  ASSERT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  const AudioChunk& output = *result.outputs[0];
  EXPECT_EQ(output.GetFormat(), AudioNetFormat(48000, 2, kit::TYPE_FLOAT));
  EXPECT_EQ(output.GetNumAudioFrames(), 3u);
  EXPECT_EQ(output.GetBurstCounter(), 8u);
  // 16384 becomes 16384/32767, and ±32767 map exactly to ±1.0.
  EXPECT_EQ(SamplesOf<float>(output),
            (std::vector<float>{0.1f, 0.2f, 16384 / 32767.0f, -1.0f, 1.0f, 0.0f}));
}

TEST(SimulatedAudioDataDecompressionFilterTest, CompressionRoundTripKeepsSizeAndLeadingFramesExactly) {
  std::vector<float> samples(2 * 300);
  // Values cycle through i%97, spanning -0.4 to about 0.59, so no sample clips.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f - 0.4f;
  ConstAudioChunkRef input = MakeChunk<float>(2, samples, 48000, 3);
  for (unsigned seed : {1u, 9u, 1234u}) {
    std::srand(seed);
    // 300 is below 65536, so this matches the compression filter's own modulo.
    const uint32_t k = static_cast<uint32_t>(std::rand()) % 300;
    std::srand(seed);
    SimulatedAudioDataCompressionFilter compress;
    FilterResult compressed = RunFilter(compress, input);
    ASSERT_EQ(compressed.status, kit::StatusOK);
    SimulatedAudioDataDecompressionFilter decompress;
    FilterResult restored = RunFilter(decompress, compressed.outputs[0]);
    ASSERT_EQ(restored.status, kit::StatusOK) << seed;
    const AudioChunk& output = *restored.outputs[0];
    EXPECT_EQ(output.GetFormat(), input->GetFormat()) << seed;
    EXPECT_EQ(output.GetNumAudioFrames(), 300u) << seed;
    EXPECT_EQ(output.GetBurstCounter(), 3u) << seed;
    const std::vector<float> back = SamplesOf<float>(output);
    ASSERT_EQ(back.size(), samples.size()) << seed;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Frames kept as floats must survive bit-exact. Shrunken ones may differ by int16
      // quantization, which is half a step after rounding; the tolerance allows one step.
      if (i < (300 - k) * 2) {
        EXPECT_EQ(back[i], samples[i]) << seed << " sample " << i;
      } else {
        EXPECT_NEAR(back[i], samples[i], 1.0f / 32767.0f) << seed << " sample " << i;
      }
    }
  }
}

TEST(SimulatedAudioDataDecompressionFilterTest, MalformedInputIsBadDataNeverARead) {
  struct Case {
    const char* name;
    uint32_t numFrames;
    std::vector<uint8_t> bytes;
    const char* logFragment;
  };
  // "Too small" case: 3 frames with k=1 need 2*8 + 1*4 + 2 = 22 bytes but get 10. "Too large"
  // case: 1 frame with k=0 needs 10 bytes but gets 14.
  const Case cases[] = {
      {"no data", 3, {}, "Not enough bytes to hold the shrunken-frame-count tag!"},
      {"one byte", 3, {1}, "Not enough bytes to hold the shrunken-frame-count tag!"},
      {"tag above the frame count", 1, CompressedBytes({}, {1, 2, 3, 4}, 2), "is larger than the chunk's 1 frames"},
      {"tag far above any data", 3, CompressedBytes({}, {}, 0xFFFF), "is larger than the chunk's 3 frames"},
      {"size too small for the tag", 3, CompressedBytes({0.5f, 0.5f}, {}, 1), "doesn't match"},
      {"size too large", 1, CompressedBytes({0.5f, 0.5f, 0.5f}, {}, 0), "doesn't match"},
      {"frame count a peer made up", 0xFFFFFFFF, CompressedBytes({}, {}, 0), "doesn't match"},
  };
  for (const Case& c : cases) {
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    SimulatedAudioDataDecompressionFilter filter;
    FilterResult result = RunFilter(filter, MakeRawChunk(kCompressedStereo, c.numFrames, c.bytes));
    EXPECT_EQ(result.status, kit::BadData) << c.name;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
    // On failure, the whole captured log is printed to show which message appeared instead.
    EXPECT_TRUE(log.Contains(kit::LogLevel::Error, c.logFragment)) << c.name << ": " << log.Dump();
  }
}

TEST(SimulatedAudioDataDecompressionFilterTest, OnlyRawInputIsAccepted) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  SimulatedAudioDataDecompressionFilter filter;
  FilterResult result = RunFilter(filter, MakeChunk<float>(1, {0.5f}));
  EXPECT_EQ(result.status, kit::TypeMismatch);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_EQ(log.Count(kit::LogLevel::Error, "SimulatedAudioDataDecompressionFilter::FilterAudio():"), 1u);
}

TEST(SimulatedAudioDataDecompressionFilterTest, ChunkWithoutChannelsDecompressesToNoData) {
  SimulatedAudioDataDecompressionFilter filter;
  FilterResult result =
      RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 0, kit::TYPE_RAW_DATA), 7, CompressedBytes({}, {}, 3)));
  ASSERT_EQ(result.status, kit::StatusOK);
  EXPECT_EQ(result.outputs[0]->GetNumDataBytes(), 0u);
  // The frame count carries over even though the output holds no bytes.
  EXPECT_EQ(result.outputs[0]->GetNumAudioFrames(), 7u);
  EXPECT_TRUE(BytesOf(*result.outputs[0]).empty());
}

}  // namespace
}  // namespace audionet
