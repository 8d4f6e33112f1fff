/*
 * Checks AudioNetFormat, the value that pairs a frame rate, a channel count and a sample type
 * code. The tests cover how bytes per frame follow from the sample type, equality across all three
 * fields, and the fixed nine-byte flattened form with its unflattening from short input. They also
 * cover the text form and saving to and restoring from a kit::Message archive under the keys stp,
 * fps and nch.
 */
#include "audionet/common/AudioNetFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace audionet {
namespace {

// Sizes the buffer from FlattenedSize and checks that Flatten wrote exactly that many bytes, so a
// size that disagrees with what is written fails here.
std::vector<uint8_t> Flattened(const AudioNetFormat& format) {
  std::vector<uint8_t> bytes(format.FlattenedSize());
  kit::ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  format.Flatten(writer);
  EXPECT_EQ(writer.GetPosition(), bytes.size());
  return bytes;
}

// Bytes per frame is the sample size times the channel count; for example, 255 channels of 8-byte
// samples give 2040. Any type code that is not a fixed-size number, including 0 and all bits set,
// gives 0 whatever the channel count.
TEST(AudioNetFormatTest, BytesPerFrameFollowTheSampleSizeTimesTheChannels) {
  struct Case {
    const char* name;
    uint8_t numChannels;
    uint32_t sampleType;
    uint16_t expected;
  };
  const Case cases[] = {
      {"mono int8", 1, kit::TYPE_INT8, 1},
      {"stereo int16", 2, kit::TYPE_INT16, 4},
      {"stereo int32", 2, kit::TYPE_INT32, 8},
      {"mono int64", 1, kit::TYPE_INT64, 8},
      {"stereo float", 2, kit::TYPE_FLOAT, 8},
      {"stereo double", 2, kit::TYPE_DOUBLE, 16},
      {"255 channels of int64", 255, kit::TYPE_INT64, 2040},
      {"255 channels of double", 255, kit::TYPE_DOUBLE, 2040},
      {"no channels", 0, kit::TYPE_FLOAT, 0},
      {"raw data", 2, kit::TYPE_RAW_DATA, 0},
      {"string code", 2, kit::TYPE_STRING, 0},
      {"bool code", 2, kit::TYPE_BOOL, 0},
      {"type 0", 2, 0, 0},
      {"all bits set", 8, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioNetFormat(48000, c.numChannels, c.sampleType).GetBytesPerFrame(), c.expected) << c.name;
  }
}

TEST(AudioNetFormatTest, DefaultIsAllZeroAndConstructorTakesRateChannelsType) {
  const AudioNetFormat empty;
  EXPECT_EQ(empty.sampleType, 0u);
  EXPECT_EQ(empty.framesPerSecond, 0u);
  EXPECT_EQ(empty.numChannels, 0u);
  const AudioNetFormat format(44100, 2, kit::TYPE_FLOAT);
  EXPECT_EQ(format.framesPerSecond, 44100u);
  EXPECT_EQ(format.numChannels, 2u);
  EXPECT_EQ(format.sampleType, kit::TYPE_FLOAT);
}

TEST(AudioNetFormatTest, EqualOnlyWhenAllThreeFieldsAre) {
  const AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
  EXPECT_EQ(format, AudioNetFormat(48000, 2, kit::TYPE_FLOAT));
  EXPECT_NE(format, AudioNetFormat(44100, 2, kit::TYPE_FLOAT));
  EXPECT_NE(format, AudioNetFormat(48000, 1, kit::TYPE_FLOAT));
  EXPECT_NE(format, AudioNetFormat(48000, 2, kit::TYPE_INT16));
}

// IsFixedSize holds even for the all-zero default, in line with the fixed nine bytes of every
// flattened format.
TEST(AudioNetFormatTest, FlattensToNineLittleEndianBytes) {
  const std::vector<uint8_t> expected = {0x80, 0xBB, 0x00, 0x00, 0x54, 0x4F, 0x4C, 0x46, 0x02};
  EXPECT_EQ(Flattened(AudioNetFormat(48000, 2, kit::TYPE_FLOAT)), expected);
  EXPECT_TRUE(AudioNetFormat().IsFixedSize());
}

TEST(AudioNetFormatTest, UnflattenRestoresTheFormatAndRefusesShortInput) {
  const AudioNetFormat original(96000, 6, kit::TYPE_INT32);
  const std::vector<uint8_t> bytes = Flattened(original);
  {
    AudioNetFormat restored;
    kit::ByteReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(restored.Unflatten(reader), kit::StatusOK);
    EXPECT_EQ(restored, original);
    EXPECT_EQ(reader.GetNumBytesAvailable(), 0u);
  }
  // The cases show the read order: four bytes of frame rate, then four bytes of sample type, then
  // one byte of channel count. So 5 bytes restore only the rate, and 8 bytes restore everything
  // but the channels.
  struct Case {
    uint32_t numBytes;
    uint32_t framesPerSecond;
    uint32_t sampleType;
  };
  // Members not read (and every one after a failed read) become 0.
  const Case cases[] = {{0, 0, 0}, {3, 0, 0}, {4, 96000, 0}, {5, 96000, 0}, {8, 96000, kit::TYPE_INT32}};
  for (const Case& c : cases) {
    AudioNetFormat restored(1, 1, kit::TYPE_FLOAT);
    kit::ByteReader reader(bytes.data(), c.numBytes);
    EXPECT_EQ(restored.Unflatten(reader), kit::BadData) << c.numBytes << " bytes";
    EXPECT_EQ(restored.framesPerSecond, c.framesPerSecond) << c.numBytes << " bytes";
    EXPECT_EQ(restored.sampleType, c.sampleType) << c.numBytes << " bytes";
    EXPECT_EQ(restored.numChannels, 0u) << c.numBytes << " bytes";
  }
}

// The text gives the channels, then the type code as four characters, then the rate; characters
// that can't be printed show as question marks.
TEST(AudioNetFormatTest, TextNamesChannelsTypeAndRate) {
  EXPECT_EQ(AudioNetFormat(48000, 2, kit::TYPE_FLOAT).ToString(),
            "NumChannels=2 SampleType=FLOT FramesPerSecond=48000");
  EXPECT_EQ(AudioNetFormat().ToString(), "NumChannels=0 SampleType=???? FramesPerSecond=0");
  EXPECT_EQ(AudioNetFormat(8000, 255, 0x41007E7F).ToString(),
            "NumChannels=255 SampleType=A?~? FramesPerSecond=8000");
}

TEST(AudioNetFormatTest, TypeCodeTextShowsUnprintableBytesAsQuestionMarks) {
  EXPECT_EQ(TypeCodeToText(kit::TYPE_RAW_DATA), "RAWT");
  EXPECT_EQ(TypeCodeToText(0), "????");
  EXPECT_EQ(TypeCodeToText(0x20FF1F7E), " ??~");
}

// 200 channels are stored as an int8 that reads back as a negative number, yet SetFromArchive
// restores 200, so the byte is taken back as unsigned.
TEST(AudioNetFormatTest, ArchiveRoundTripUsesStpFpsNch) {
  const AudioNetFormat original(44100, 200, kit::TYPE_INT16);
  kit::Message archive;
  ASSERT_EQ(original.SaveToArchive(archive), kit::StatusOK);
  EXPECT_EQ(archive.GetInt32("stp"), static_cast<int32_t>(kit::TYPE_INT16));
  EXPECT_EQ(archive.GetInt32("fps"), 44100);
  EXPECT_EQ(archive.GetInt8("nch"), static_cast<int8_t>(200));
  EXPECT_TRUE(archive.HasName("nch", kit::TYPE_INT8));
  AudioNetFormat restored;
  EXPECT_EQ(restored.SetFromArchive(archive), kit::StatusOK);
  EXPECT_EQ(restored, original);
}

// A missing nch and an fps stored as a string both read as 0, and SetFromArchive still returns
// StatusOK, so a partly filled archive is not reported as an error.
TEST(AudioNetFormatTest, ArchiveFieldsMissingOrOfAnotherTypeReadAsZero) {
  kit::Message archive;
  ASSERT_EQ(archive.AddString("fps", "48000"), kit::StatusOK);
  ASSERT_EQ(archive.AddInt32("stp", static_cast<int32_t>(kit::TYPE_FLOAT)), kit::StatusOK);
  AudioNetFormat restored(1, 1, 1);
  EXPECT_EQ(restored.SetFromArchive(archive), kit::StatusOK);
  EXPECT_EQ(restored, AudioNetFormat(0, 0, kit::TYPE_FLOAT));
}

// An existing string fps makes adding the int32 fps fail with TypeMismatch, which SaveToArchive
// returns.
TEST(AudioNetFormatTest, SavingReportsAFieldThatCannotBeAdded) {
  kit::Message archive;
  ASSERT_EQ(archive.AddString("fps", "taken"), kit::StatusOK);
  EXPECT_EQ(AudioNetFormat(48000, 2, kit::TYPE_FLOAT).SaveToArchive(archive), kit::TypeMismatch);
  // The others are still attempted.
  EXPECT_TRUE(archive.HasName("stp", kit::TYPE_INT32));
  EXPECT_TRUE(archive.HasName("nch", kit::TYPE_INT8));
}

}  // namespace
}  // namespace audionet
