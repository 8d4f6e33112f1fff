/*
 * Checks AudioNetStreamFormat, which adds a transport type to an AudioNetFormat. The tests cover
 * transport names, construction with the transport first, and the ten-byte flattened form with one
 * transport byte after the nine format bytes. They also cover unflattening from short input, the
 * text form with the transport name appended, and saving and restoring with an extra ttp key in
 * the archive.
 */
#include "audionet/common/AudioNetStreamFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace audionet {
namespace {

TEST(AudioNetStreamFormatTest, TransportNamesLookAtTheLowEightBits) {
  struct Case {
    uint32_t transportType;
    const char* expected;
  };
  const Case cases[] = {
      {TRANSPORT_TYPE_UNICAST_KIT_TCP, "TCP/KIT"}, {TRANSPORT_TYPE_UNICAST_UDP, "UDP/Unicast"},
      {TRANSPORT_TYPE_MULTICAST_UDP, "UDP/Multicast"}, {3, "???"}, {255, "???"},
      {0x101, "UDP/Unicast"}, {0xFFFFFF02, "UDP/Multicast"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(GetTransportTypeName(c.transportType), c.expected) << c.transportType;
  }
}

TEST(AudioNetStreamFormatTest, ConstructorTakesTransportFirstAndDefaultIsZero) {
  const AudioNetStreamFormat format(TRANSPORT_TYPE_UNICAST_UDP, 48000, 2, kit::TYPE_FLOAT);
  EXPECT_EQ(format.transportType, TRANSPORT_TYPE_UNICAST_UDP);
  EXPECT_EQ(static_cast<const AudioNetFormat&>(format), AudioNetFormat(48000, 2, kit::TYPE_FLOAT));
  const AudioNetStreamFormat empty;
  EXPECT_EQ(empty, AudioNetStreamFormat(0, 0, 0, 0));
  EXPECT_NE(format, AudioNetStreamFormat(TRANSPORT_TYPE_MULTICAST_UDP, 48000, 2, kit::TYPE_FLOAT));
}

TEST(AudioNetStreamFormatTest, FlattensToTenBytesAndBack) {
  const AudioNetStreamFormat format(TRANSPORT_TYPE_UNICAST_UDP, 48000, 2, kit::TYPE_FLOAT);
  std::vector<uint8_t> bytes(format.FlattenedSize());
  kit::ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  format.Flatten(writer);
  const std::vector<uint8_t> expected = {0x80, 0xBB, 0x00, 0x00, 0x54, 0x4F, 0x4C, 0x46, 0x02, 0x01};
  EXPECT_EQ(bytes, expected);

  AudioNetStreamFormat restored;
  kit::ByteReader reader(bytes.data(), 10);
  EXPECT_EQ(restored.Unflatten(reader), kit::StatusOK);
  EXPECT_EQ(restored, format);
}

// Any short read leaves transportType at 0. With nine bytes the base format still reads fully, so
// only the missing transport byte causes the failure.
TEST(AudioNetStreamFormatTest, ShortInputGivesBadDataAndTransportZero) {
  const std::vector<uint8_t> bytes = {0x80, 0xBB, 0x00, 0x00, 0x54, 0x4F, 0x4C, 0x46, 0x02, 0x01};
  for (uint32_t size : {9u, 8u, 0u}) {
    AudioNetStreamFormat restored(2, 1, 1, 1);
    kit::ByteReader reader(bytes.data(), size);
    EXPECT_EQ(restored.Unflatten(reader), kit::BadData) << size;
    EXPECT_EQ(restored.transportType, 0u) << size;
  }
  AudioNetStreamFormat restored;
  kit::ByteReader reader(bytes.data(), 9);
  EXPECT_EQ(restored.Unflatten(reader), kit::BadData);
  EXPECT_EQ(static_cast<const AudioNetFormat&>(restored), AudioNetFormat(48000, 2, kit::TYPE_FLOAT));
}

TEST(AudioNetStreamFormatTest, TextEndsWithTheTransportName) {
  EXPECT_EQ(AudioNetStreamFormat(TRANSPORT_TYPE_UNICAST_UDP, 48000, 2, kit::TYPE_FLOAT).ToString(),
            "NumChannels=2 SampleType=FLOT FramesPerSecond=48000 TransportType=UDP/Unicast");
  EXPECT_EQ(AudioNetStreamFormat(7, 0, 0, 0).ToString(),
            "NumChannels=0 SampleType=???? FramesPerSecond=0 TransportType=???");
}

TEST(AudioNetStreamFormatTest, ArchiveAddsTtpAfterTheFormatFields) {
  const AudioNetStreamFormat original(TRANSPORT_TYPE_MULTICAST_UDP, 44100, 1, kit::TYPE_INT16);
  kit::Message archive;
  ASSERT_EQ(original.SaveToArchive(archive), kit::StatusOK);
  // The transport is stored as an int8 under ttp.
  EXPECT_EQ(archive.GetInt8("ttp"), 2);
  AudioNetStreamFormat restored;
  EXPECT_EQ(restored.SetFromArchive(archive), kit::StatusOK);
  EXPECT_EQ(restored, original);

  // An archive holding only the format fields restores with transport 0 and still returns
  // StatusOK.
  kit::Message withoutTransport;
  ASSERT_EQ(AudioNetFormat(44100, 1, kit::TYPE_INT16).SaveToArchive(withoutTransport), kit::StatusOK);
  AudioNetStreamFormat partial(1, 1, 1, 1);
  EXPECT_EQ(partial.SetFromArchive(withoutTransport), kit::StatusOK);
  EXPECT_EQ(partial, AudioNetStreamFormat(0, 44100, 1, kit::TYPE_INT16));

  // When a base field can't be saved, the error is returned before ttp is added, whereas the base
  // fields themselves are all attempted.
  kit::Message broken;
  ASSERT_EQ(broken.AddString("stp", "taken"), kit::StatusOK);
  EXPECT_EQ(original.SaveToArchive(broken), kit::TypeMismatch);
  EXPECT_FALSE(broken.HasName("ttp"));
}

}  // namespace
}  // namespace audionet
