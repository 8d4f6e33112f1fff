/*
 * Checks ChunkSizeLimiterFilter, which cuts a chunk whose data reaches a byte limit into pieces of
 * whole frames. Tests feed ramp samples through RunFilter, then check each piece's frame count,
 * size, format and burst counter. They also check that the pieces joined give back the input
 * samples. Other cases cover unstructured input, limits too small for a frame, short data, and
 * running out of memory part way.
 */
#include "audionet/common/ChunkSizeLimiterFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::MakeRawChunk;
using audionet_testing::Ramp;
using audionet_testing::RunFilter;
using audionet_testing::SamplesOf;

// A piece holds limit divided by bytes per frame, rounded down. At 1336 or 1338, an 8-byte stereo
// float frame gives 167 per piece, so 400 frames become 167, 167 and 66; mono at 1338 gives 334,
// 334 and 32. A chunk exactly at the limit is still copied into one piece, and only one below it
// is passed on.
TEST(ChunkSizeLimiterFilterTest, PiecesHoldTheLargestWholeNumberOfFramesWithinTheLimit) {
  struct Case {
    const char* name;
    uint32_t limit;
    uint8_t numChannels;
    uint32_t numFrames;
    std::vector<uint32_t> pieceFrames;  // empty: passed through
  };
  const Case cases[] = {
      {"below the limit passes", 1338, 2, 100, {}},
      {"exactly the limit is one copied piece", 1336, 2, 167, {167}},
      {"400 stereo frames at 1336", 1336, 2, 400, {167, 167, 66}},
      {"default limit, stereo float", 1338, 2, 400, {167, 167, 66}},
      {"default limit, mono float", 1338, 1, 700, {334, 334, 32}},
      {"limit of one frame", 8, 2, 3, {1, 1, 1}},
      {"limit below two frames", 15, 2, 3, {1, 1, 1}},
      {"no frames below any limit", 1, 2, 0, {}},
  };
  for (const Case& c : cases) {
    const std::vector<float> samples = Ramp<float>(c.numFrames * c.numChannels);
    ConstAudioChunkRef input = MakeChunk<float>(c.numChannels, samples, 48000, 33);
    ChunkSizeLimiterFilter filter(c.limit);
    FilterResult result = RunFilter(filter, input);
    ASSERT_EQ(result.status, kit::StatusOK) << c.name;
    // A passed-through chunk is the same object, not a copy.
    if (c.pieceFrames.empty()) {
      ASSERT_EQ(result.outputs.GetNumItems(), 1u) << c.name;
      EXPECT_EQ(result.outputs[0].get(), input.get()) << c.name;
      continue;
    }
    ASSERT_EQ(result.outputs.GetNumItems(), c.pieceFrames.size()) << c.name;
    std::vector<float> joined;
    for (uint32_t i = 0; i < result.outputs.GetNumItems(); ++i) {
      const AudioChunk& piece = *result.outputs[i];
      // Every piece is a new chunk, even when there is only one.
      EXPECT_NE(&piece, input.get()) << c.name;
      EXPECT_EQ(piece.GetNumAudioFrames(), c.pieceFrames[i]) << c.name << " piece " << i;
      EXPECT_EQ(piece.GetNumDataBytes(), c.pieceFrames[i] * 4u * c.numChannels) << c.name << " piece " << i;
      EXPECT_EQ(piece.GetFormat(), input->GetFormat()) << c.name;
      EXPECT_EQ(piece.GetBurstCounter(), 33u) << c.name;
      const std::vector<float> pieceSamples = SamplesOf<float>(piece);
      joined.insert(joined.end(), pieceSamples.begin(), pieceSamples.end());
    }
    EXPECT_EQ(joined, samples) << c.name;
  }
}

// Raw data has no frame size to cut by, so it passes on as the same chunk even when its 4000 bytes
// exceed a limit of 1.
TEST(ChunkSizeLimiterFilterTest, UnstructuredChunksPassUnderAnyNonZeroLimit) {
  ConstAudioChunkRef input = MakeRawChunk(AudioNetFormat(48000, 2, kit::TYPE_RAW_DATA), 5000, std::vector<uint8_t>(4000));
  for (uint32_t limit : {1u, 1338u}) {
    ChunkSizeLimiterFilter filter(limit);
    FilterResult result = RunFilter(filter, input);
    EXPECT_EQ(result.status, kit::StatusOK) << limit;
    ASSERT_EQ(result.outputs.GetNumItems(), 1u) << limit;
    EXPECT_EQ(result.outputs[0].get(), input.get()) << limit;
  }
}

// A limit below one frame would give pieces of zero frames. The filter instead returns BadArgument
// and logs an error, and with a limit of 0 even empty and unstructured chunks are refused.
TEST(ChunkSizeLimiterFilterTest, LimitThatHoldsNoWholeFrameIsAnErrorNotAnEndlessLoop) {
  struct Case {
    const char* name;
    uint32_t limit;
    AudioNetFormat format;
    uint32_t numFrames;
  };
  const Case cases[] = {
      {"limit 0", 0, AudioNetFormat(48000, 2, kit::TYPE_FLOAT), 4},
      {"limit 0, no frames", 0, AudioNetFormat(48000, 2, kit::TYPE_FLOAT), 0},
      {"limit 0, unstructured", 0, AudioNetFormat(48000, 2, kit::TYPE_RAW_DATA), 4},
      {"limit below a frame", 7, AudioNetFormat(48000, 2, kit::TYPE_FLOAT), 4},
  };
  for (const Case& c : cases) {
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    ChunkSizeLimiterFilter filter(c.limit);
    FilterResult result = RunFilter(filter, MakeRawChunk(c.format, c.numFrames, std::vector<uint8_t>(c.numFrames * 8u)));
    EXPECT_EQ(result.status, kit::BadArgument) << c.name;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
    EXPECT_TRUE(log.Contains(kit::LogLevel::Error, "can't hold a whole frame")) << c.name;
  }
}

// The frame count is checked against the data size before any cutting: 400 stereo float frames
// need 3200 bytes, and only 3199 are given.
TEST(ChunkSizeLimiterFilterTest, ShortDataIsRefusedUnread) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  struct Case {
    const char* name;
    uint32_t numFrames;
    uint32_t numBytes;
  };
  // A 32-bit product of 2^29 frames and 8 bytes would be 0, below the limit.
  const Case cases[] = {{"short", 400, 3199}, {"wrapping frame count", 0x20000000, 16}};
  for (const Case& c : cases) {
    ChunkSizeLimiterFilter filter(1338);
    FilterResult result =
        RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 2, kit::TYPE_FLOAT), c.numFrames, std::vector<uint8_t>(c.numBytes)));
    EXPECT_EQ(result.status, kit::BadData) << c.name;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
  }
}

TEST(ChunkSizeLimiterFilterTest, ExhaustionKeepsThePiecesAlreadyAppended) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  // 800 samples are 400 stereo frames, which at 1336 would be cut into 167, 167 and 66.
  ConstAudioChunkRef input = MakeChunk<float>(2, Ramp<float>(800));
  ChunkSizeLimiterFilter filter(1336);
  // The first piece takes a chunk and a buffer; the second piece's chunk fails.
  kit::ObjectPoolFailureInjection::Scope failThird(1, 2);
  FilterResult result = RunFilter(filter, input);
  // The status is OutOfMemory, yet the piece appended before the failure stays in the output
  // rather than being removed.
  EXPECT_EQ(result.status, kit::OutOfMemory);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  EXPECT_EQ(result.outputs[0]->GetNumAudioFrames(), 167u);
  EXPECT_TRUE(log.Contains("MEMORY ALLOCATION FAILURE"));
}

}  // namespace
}  // namespace audionet
