/*
 * Checks ChannelCountConverterFilter, which turns each chunk into one with a fixed number of
 * channels. Tests run the filter through RunFilter on chunks from the shared helpers, then compare
 * the output's samples, format, frame count and burst counter. Further cases cover handing on the
 * input unchanged, refusing chunks whose frames hold no whole samples or whose data is short, and
 * the out-of-memory path.
 */
#include "audionet/common/ChannelCountConverterFilter.h"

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
using audionet_testing::RunFilter;
using audionet_testing::SamplesOf;

// Output channel j takes input channel j modulo the input count, so going from two to five
// channels turns the frame (1, 2) into 1, 2, 1, 2, 1. Cutting channels keeps the lowest-numbered
// ones.
TEST(ChannelCountConverterFilterTest, OutputChannelsRepeatTheInputChannelsInOrder) {
  struct Case {
    const char* name;
    uint8_t fromChannels;
    uint8_t toChannels;
    std::vector<int16_t> input;
    std::vector<int16_t> expected;
  };
  const Case cases[] = {
      {"mono to stereo duplicates", 1, 2, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
      {"stereo to mono keeps the left", 2, 1, {1, 2, 3, 4}, {1, 3}},
      {"three to two keeps channels 0 and 1", 3, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 4, 5}},
      {"two to five", 2, 5, {1, 2, 3, 4}, {1, 2, 1, 2, 1, 3, 4, 3, 4, 3}},
  };
  for (const Case& c : cases) {
    ChannelCountConverterFilter filter(c.toChannels);
    // A rate of 22050 and a burst counter of 6 are used so the checks show both carry over
    // unchanged.
    FilterResult result = RunFilter(filter, MakeChunk<int16_t>(c.fromChannels, c.input, 22050, 6));
    ASSERT_EQ(result.status, kit::StatusOK) << c.name;
    ASSERT_EQ(result.outputs.GetNumItems(), 1u) << c.name;
    const AudioChunk& output = *result.outputs[0];
    EXPECT_EQ(SamplesOf<int16_t>(output), c.expected) << c.name;
    EXPECT_EQ(output.GetFormat(), AudioNetFormat(22050, c.toChannels, kit::TYPE_INT16)) << c.name;
    EXPECT_EQ(output.GetNumAudioFrames(), c.input.size() / c.fromChannels) << c.name;
    EXPECT_EQ(output.GetBurstCounter(), 6u) << c.name;
  }
}

// When the counts already match, the very same chunk object is handed on instead of a copy.
TEST(ChannelCountConverterFilterTest, EqualCountsHandOnTheSameChunk) {
  ConstAudioChunkRef input = MakeChunk<float>(2, {0.1f, 0.2f});
  ChannelCountConverterFilter filter(2);
  FilterResult result = RunFilter(filter, input);
  EXPECT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  EXPECT_EQ(result.outputs[0].get(), input.get());
}

// Zero channels, raw data and an unknown type code all give zero bytes per frame, which is refused
// with kUnstructuredInput rather than passed on or dropped.
TEST(ChannelCountConverterFilterTest, InputWithoutWholeSamplesIsRefusedNotDropped) {
  struct Case {
    const char* name;
    AudioNetFormat format;
    uint32_t numBytes;
  };
  const Case cases[] = {
      {"no channels", AudioNetFormat(48000, 0, kit::TYPE_FLOAT), 0},
      {"raw data", AudioNetFormat(48000, 2, kit::TYPE_RAW_DATA), 16},
      {"unknown sample type", AudioNetFormat(48000, 1, 0x12345678), 16},
  };
  for (const Case& c : cases) {
    ChannelCountConverterFilter filter(4);
    FilterResult result = RunFilter(filter, MakeRawChunk(c.format, 4, std::vector<uint8_t>(c.numBytes)));
    EXPECT_EQ(result.status, ChannelCountConverterFilter::kUnstructuredInput) << c.name;
    EXPECT_STREQ(result.status.GetText(), "ChannelCountConverterFilter can't handle unstructured audio as input!");
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
  }
}

// Three mono int32 frames need 12 bytes but only 11 are there, so the chunk is refused with
// BadData and an error line naming the byte count.
TEST(ChannelCountConverterFilterTest, ShortDataIsRefusedUnread) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ChannelCountConverterFilter filter(2);
  FilterResult result = RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 1, kit::TYPE_INT32), 3, std::vector<uint8_t>(11)));
  EXPECT_EQ(result.status, kit::BadData);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error, "ChannelCountConverterFilter::FilterAudio():  Chunk data of 11 bytes"));
}

// Two mono int8 frames need two bytes; the other two of the four are not read.
TEST(ChannelCountConverterFilterTest, LongerDataIsReadOnlyAsFarAsTheFrames) {
  ChannelCountConverterFilter filter(2);
  FilterResult result = RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 1, kit::TYPE_INT8), 2, {1, 2, 3, 4}));
  ASSERT_EQ(result.status, kit::StatusOK);
  EXPECT_EQ(SamplesOf<int8_t>(*result.outputs[0]), (std::vector<int8_t>{1, 1, 2, 2}));
}

TEST(ChannelCountConverterFilterTest, ExhaustedPoolGivesOutOfMemoryWithALogLine) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ConstAudioChunkRef input = MakeChunk<float>(1, {0.5f});
  ChannelCountConverterFilter filter(2);
  // With the pool made to fail, creating the output chunk fails, and the filter returns
  // OutOfMemory with no output and logs the failure.
  kit::ObjectPoolFailureInjection::Scope failNext(1);
  FilterResult result = RunFilter(filter, input);
  EXPECT_EQ(result.status, kit::OutOfMemory);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_TRUE(log.Contains("MEMORY ALLOCATION FAILURE"));
}

}  // namespace
}  // namespace audionet
