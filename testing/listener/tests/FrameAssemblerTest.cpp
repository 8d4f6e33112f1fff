/*
 * Exercises FrameAssembler, which collects datagrams into one expected frame range given by first
 * frame, frame count and bytes per frame. Each datagram is a run of consecutive frames. Tests add
 * datagrams out of order, repeated, outside the range or after their gap was given up. They check
 * each Add outcome along with FirstMissing, KnownEnd, OpenGaps, the counters and the assembled
 * Bytes. Gaps are half-open [start, end) frame intervals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/listener/FrameAssembler.h"

namespace orvane::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// One byte per frame, holding the frame's index, so that order shows in the bytes.
Bytes Frames(uint64_t first, uint32_t count) {
  Bytes bytes;
  for (uint32_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return bytes;
}

FrameAssembler::Outcome Add(FrameAssembler& assembler, uint64_t first, uint32_t count) {
  const Bytes bytes = Frames(first, count);
  std::string why;
  return assembler.Add(first, count, bytes.data(), bytes.size(), &why);
}

TEST(FrameAssemblerTest, DatagramsInAnyOrderGiveTheFramesInOrder) {
  // Range 10..18, nine frames of one byte; the first datagram, 16..18, makes the end known at 19
  // while frame 10 is still missing.
  FrameAssembler assembler(10, 9, 1);
  EXPECT_EQ(Add(assembler, 16, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(assembler.FirstMissing(), 10u);
  EXPECT_EQ(assembler.KnownEnd(), 19u);
  EXPECT_EQ(Add(assembler, 10, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(assembler.FirstMissing(), 13u) << "the gap starts where a datagram ended";
  EXPECT_FALSE(assembler.Complete());
  EXPECT_EQ(Add(assembler, 13, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_TRUE(assembler.Complete());
  EXPECT_FALSE(assembler.FirstMissing().has_value());
  EXPECT_EQ(assembler.Bytes(), Frames(10, 9));
}

TEST(FrameAssemblerTest, GapsOpenWhereFramesAreMissingAndShrinkAsTheyCome) {
  using Gaps = FrameAssembler::Gaps;
  // Each step's gaps follow from the one before: frames 6..7 shrink {6, 10} to {8, 10}, and
  // 25..26, wholly past the end, makes the end known at 20, so the unreceived tail 12..19 opens as
  // a gap.
  FrameAssembler assembler(0, 20, 1);
  struct Step {
    const char* what;
    uint64_t first;
    uint32_t count;
    Gaps open;
    uint64_t knownEnd;
  };
  const Step steps[] = {
      {"a datagram after the range's start", 4, 2, {{0, 4}}, 6},
      {"one after a lost one", 10, 2, {{0, 4}, {6, 10}}, 12},
      {"the first of two lost ones resent", 6, 2, {{0, 4}, {8, 10}}, 12},
      {"the head resent in part", 0, 2, {{2, 4}, {8, 10}}, 12},
      {"a datagram beyond the range", 25, 2, {{2, 4}, {8, 10}, {12, 20}}, 20},
      {"the tail's first datagram resent", 12, 4, {{2, 4}, {8, 10}, {16, 20}}, 20},
  };
  for (const Step& step : steps) {
    Add(assembler, step.first, step.count);
    EXPECT_EQ(assembler.OpenGaps(), step.open) << step.what;
    EXPECT_EQ(assembler.KnownEnd(), step.knownEnd) << step.what;
  }
  EXPECT_EQ(assembler.FirstMissing(), 2u);
  // Frames 12..15 came in the last step and 16..19 never did; Has(20) is false because the range
  // stops before 20.
  EXPECT_TRUE(assembler.Has(12));
  EXPECT_FALSE(assembler.Has(16));
  EXPECT_FALSE(assembler.Has(20)) << "outside the range";
}

TEST(FrameAssemblerTest, GivenUpGapsSettleTheRangeUntilTheirFramesComeAfterAll) {
  // Frames 102..103 and 106..109 arrive, leaving gaps {100, 102} and {104, 106}; GiveUp takes a
  // gap's start and returns the frames it gave up.
  FrameAssembler assembler(100, 10, 1);
  ASSERT_EQ(Add(assembler, 102, 2), FrameAssembler::Outcome::kAdded);
  ASSERT_EQ(Add(assembler, 106, 4), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(assembler.GiveUp(100), 2u);
  EXPECT_EQ(assembler.GiveUp(101), 0u) << "no gap starts there";
  EXPECT_EQ(assembler.FramesGivenUp(), 2u);
  EXPECT_EQ(assembler.OpenGaps(), (FrameAssembler::Gaps{{104, 106}}));
  EXPECT_FALSE(assembler.Settled());
  EXPECT_EQ(assembler.GiveUp(104), 2u);
  EXPECT_TRUE(assembler.Settled());
  EXPECT_FALSE(assembler.Complete());
  // Settled means no gap is left open, but Complete needs every frame: 2 + 4 = 6 received out of
  // 10.
  EXPECT_EQ(assembler.FramesReceived(), 6u);

  // A late answer still counts.
  ASSERT_EQ(Add(assembler, 104, 1), FrameAssembler::Outcome::kAdded);
  // Frame 104 comes late, so it leaves the given-up count: 2 + 2 - 1 = 3, with only 105 still
  // given up.
  EXPECT_EQ(assembler.FramesGivenUp(), 3u);
  EXPECT_TRUE(assembler.Settled());
  EXPECT_TRUE(assembler.OpenGaps().empty());
}

TEST(FrameAssemblerTest, AResentDatagramIsADuplicate) {
  FrameAssembler assembler(0, 6, 1);
  ASSERT_EQ(Add(assembler, 0, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(Add(assembler, 0, 3), FrameAssembler::Outcome::kDuplicate);
  EXPECT_EQ(assembler.FramesReceived(), 3u);
}

TEST(FrameAssemblerTest, FramesOutsideTheRangeAreLeftOut) {
  FrameAssembler assembler(100, 10, 1);
  // 90..94 and 110..114 lie wholly outside 100..109; 95..104 and 105..114 overlap it, and only
  // their in-range frames are kept, as the bytes show.
  EXPECT_EQ(Add(assembler, 90, 5), FrameAssembler::Outcome::kOutOfRange);
  EXPECT_EQ(Add(assembler, 110, 5), FrameAssembler::Outcome::kOutOfRange);
  EXPECT_EQ(Add(assembler, 95, 10), FrameAssembler::Outcome::kAdded) << "the part inside counts";
  EXPECT_EQ(Add(assembler, 105, 10), FrameAssembler::Outcome::kAdded);
  EXPECT_TRUE(assembler.Complete());
  EXPECT_EQ(assembler.Bytes(), Frames(100, 10));
}

TEST(FrameAssemblerTest, RepeatsThatDoNotMatchTheFirstDatagramAreInconsistent) {
  struct Case {
    const char* name;
    uint64_t first;
    uint32_t count;
    bool changeBytes;
    const char* expectedText;
  };
  const Case cases[] = {
      {"same frames, other bytes", 0, 3, true, "different bytes"},
      {"overlaps held and new frames", 2, 3, false, "overlaps"},
      {"repeat starting inside a datagram", 1, 2, false, "start inside"},
  };
  for (const Case& c : cases) {
    FrameAssembler assembler(0, 6, 1);
    ASSERT_EQ(Add(assembler, 0, 3), FrameAssembler::Outcome::kAdded);
    Bytes bytes = Frames(c.first, c.count);
    // Flipping the first byte gives frame 0 different bytes from the copy already held.
    if (c.changeBytes) bytes[0] ^= 0xFF;
    std::string why;
    EXPECT_EQ(assembler.Add(c.first, c.count, bytes.data(), bytes.size(), &why),
              FrameAssembler::Outcome::kInconsistent)
        << c.name;
    EXPECT_NE(why.find(c.expectedText), std::string::npos) << c.name << ": " << why;
    // A refused datagram leaves the held frames untouched, so the count stays at the first
    // datagram's 3.
    EXPECT_EQ(assembler.FramesReceived(), 3u) << c.name;
  }
}

TEST(FrameAssemblerTest, APayloadOfTheWrongSizeIsInconsistent) {
  FrameAssembler assembler(0, 4, 8);
  // Two frames of 8 bytes need 16 bytes, so 15 must be refused.
  const Bytes bytes(15, 0);
  std::string why;
  EXPECT_EQ(assembler.Add(0, 2, bytes.data(), bytes.size(), &why),
            FrameAssembler::Outcome::kInconsistent);
}

}  // namespace
}  // namespace orvane::wire
