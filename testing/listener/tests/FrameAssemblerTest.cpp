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
  FrameAssembler assembler(10, 9, 1);
  EXPECT_EQ(Add(assembler, 16, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(assembler.FirstMissing(), 10u);
  EXPECT_EQ(assembler.EndOfReceived(), 19u);
  EXPECT_EQ(Add(assembler, 10, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(assembler.FirstMissing(), 13u) << "the gap starts where a datagram ended";
  EXPECT_FALSE(assembler.Complete());
  EXPECT_EQ(Add(assembler, 13, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_TRUE(assembler.Complete());
  EXPECT_FALSE(assembler.FirstMissing().has_value());
  EXPECT_EQ(assembler.Bytes(), Frames(10, 9));
}

TEST(FrameAssemblerTest, AResentDatagramIsADuplicate) {
  FrameAssembler assembler(0, 6, 1);
  ASSERT_EQ(Add(assembler, 0, 3), FrameAssembler::Outcome::kAdded);
  EXPECT_EQ(Add(assembler, 0, 3), FrameAssembler::Outcome::kDuplicate);
  EXPECT_EQ(assembler.FramesReceived(), 3u);
}

TEST(FrameAssemblerTest, FramesOutsideTheRangeAreLeftOut) {
  FrameAssembler assembler(100, 10, 1);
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
    if (c.changeBytes) bytes[0] ^= 0xFF;
    std::string why;
    EXPECT_EQ(assembler.Add(c.first, c.count, bytes.data(), bytes.size(), &why),
              FrameAssembler::Outcome::kInconsistent)
        << c.name;
    EXPECT_NE(why.find(c.expectedText), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(assembler.FramesReceived(), 3u) << c.name;
  }
}

TEST(FrameAssemblerTest, APayloadOfTheWrongSizeIsInconsistent) {
  FrameAssembler assembler(0, 4, 8);
  const Bytes bytes(15, 0);
  std::string why;
  EXPECT_EQ(assembler.Add(0, 2, bytes.data(), bytes.size(), &why),
            FrameAssembler::Outcome::kInconsistent);
}

}  // namespace
}  // namespace orvane::wire
