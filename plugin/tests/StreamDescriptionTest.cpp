/*
 * Tests StreamDescription: its defaults, its text form, the clamping of its channel count, its
 * bytes per frame, its publishable rule, its mapping to an AudioNetStreamFormat, and its save and
 * restore through a kit::Message. One save puts both a stream format and a FlatBuffer, stored as
 * raw data under kMessageFieldName, into the message. The helpers below build a filled-in
 * description and copy the raw FlatBuffer back out, so that tests can inspect it with flatc or
 * with the generated accessors. The failure cases check that a restore that fails leaves the
 * record as it was and logs exactly one error.
 */
#include "plugin/StreamDescription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "plugin/tests/FlatcJson.h"
#include "plugin/tests/PluginLogCapture.h"

namespace {

// Whether the table holds the field at all (not just its default value).
template <typename Root>
bool hasField(const Root* root, flatbuffers::voffset_t field) {
  // FlatBuffers leaves out a scalar equal to its default, so CheckField, which asks the table's
  // vtable for an entry, tells a written value apart from one that only reads back as the default.
  return reinterpret_cast<const flatbuffers::Table*>(root)->CheckField(field);
}

// Passes isPublishable for any rate above 1; most tests start here and change one field.
StreamDescription makePublished(double rate) {
  StreamDescription description;
  description.setName("Living room");
  description.setStreamSourceId("5f0c9d1e");
  description.setSampleRate(rate);
  description.setNumChannels(2);
  description.setTransport(TransportType::unicast_udp);
  description.setStreamProfile(StreamProfile::uncompressed_float32);
  description.setProtocolVersion(1);
  return description;
}

// Reads entry 0 of the field. When the field is missing the expectation fails, data stays null and
// an empty vector comes back instead of a copy from null.
std::vector<uint8_t> descriptionBytes(const kit::Message& message) {
  const void* data = nullptr;
  uint32_t size = 0;
  EXPECT_TRUE(message.FindData(StreamDescription::kMessageFieldName, kit::TYPE_RAW_DATA, 0, data, &size)
                  .IsOK());
  const auto* bytes = static_cast<const uint8_t*>(data);
  return bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{};
}

// The enumerations start at uncompressed_float32 and kit_tcp, but with no rate, channels or source
// id a new record is not publishable.
TEST(StreamDescriptionTest, NewRecordIsEmpty) {
  const StreamDescription description;
  EXPECT_EQ(description.getName(), "");
  EXPECT_EQ(description.getStreamSourceId(), "");
  EXPECT_EQ(description.getStreamProfile(), StreamProfile::uncompressed_float32);
  EXPECT_EQ(description.getTransport(), TransportType::kit_tcp);
  EXPECT_EQ(description.getSampleRate(), 0.0);
  EXPECT_EQ(description.getNumChannels(), 0);
  EXPECT_EQ(description.getProtocolVersion(), 0);
  EXPECT_FALSE(description.isPublishable());
}

TEST(StreamDescriptionTest, ToStringIsExact) {
  EXPECT_EQ(makePublished(44100.0).toString(),
            "StreamDescription(name=\"Living room\", sr=44100, numChannels=2, "
            "streamProfile=uncompressed_float32, transport=unicast_udp, streamSourceId=5f0c9d1e, "
            "protocolVersion=1)");
  // Values outside the enumerations print as empty names, not numbers. A fractional rate keeps its
  // fraction, as in 22050.5.
  StreamDescription odd = makePublished(22050.5);
  odd.setStreamProfile(static_cast<StreamProfile>(7));
  odd.setTransport(static_cast<TransportType>(9));
  EXPECT_EQ(odd.toString(),
            "StreamDescription(name=\"Living room\", sr=22050.5, numChannels=2, streamProfile=, "
            "transport=, streamSourceId=5f0c9d1e, protocolVersion=1)");
}

TEST(StreamDescriptionTest, ChannelCountIsKeptWithinAStreamFormat) {
  StreamDescription description;
  // The count is clamped to 0..255: 300 becomes 255 and -4 becomes 0.
  description.setNumChannels(300);
  EXPECT_EQ(description.getNumChannels(), 255);
  description.setNumChannels(-4);
  EXPECT_EQ(description.getNumChannels(), 0);
}

TEST(StreamDescriptionTest, BytesPerFrameFollowTheProfile) {
  StreamDescription description;
  description.setNumChannels(2);
  // Channels times sample size: 2 × 4 for float32 and 2 × 2 for int16. A profile value the code
  // does not know gives 0.
  EXPECT_EQ(description.getBytesPerFrame(), 8);
  description.setStreamProfile(StreamProfile::uncompressed_int16);
  EXPECT_EQ(description.getBytesPerFrame(), 4);
  description.setStreamProfile(static_cast<StreamProfile>(2));
  EXPECT_EQ(description.getBytesPerFrame(), 0);
}

TEST(StreamDescriptionTest, PublishableCases) {
  struct Case {
    const char* name;
    void (*change)(StreamDescription&);
    bool publishable;
  };
  // Each case changes one field of a publishable description. A description needs a rate above 1,
  // a source id, at least one channel and a known profile. The transport and the name do not
  // count.
  const Case cases[] = {
      {"as published", [](StreamDescription&) {}, true},
      {"rate exactly 1", [](StreamDescription& d) { d.setSampleRate(1.0); }, false},
      {"rate just above 1", [](StreamDescription& d) { d.setSampleRate(1.5); }, true},
      {"empty source id", [](StreamDescription& d) { d.setStreamSourceId(""); }, false},
      {"no channels", [](StreamDescription& d) { d.setNumChannels(0); }, false},
      {"unknown profile", [](StreamDescription& d) { d.setStreamProfile(static_cast<StreamProfile>(5)); }, false},
      {"unknown transport", [](StreamDescription& d) { d.setTransport(static_cast<TransportType>(5)); }, true},
      {"empty name", [](StreamDescription& d) { d.setName(""); }, true},
  };
  for (const Case& c : cases) {
    StreamDescription description = makePublished(48000.0);
    c.change(description);
    EXPECT_EQ(description.isPublishable(), c.publishable) << c.name;
  }
}

TEST(StreamDescriptionTest, StreamFormatMapping) {
  struct Case {
    const char* name;
    StreamProfile profile;
    TransportType transport;
    double rate;
    uint32_t sampleType;
    uint8_t transportType;
    uint32_t framesPerSecond;
  };
  // The rate is cut to whole frames, so 48000.9 becomes 48000. A negative rate, or one past
  // uint32, gives 0. An unknown profile maps to TYPE_RAW_DATA and an unknown transport to kit TCP.
  const Case cases[] = {
      {"float udp", StreamProfile::uncompressed_float32, TransportType::unicast_udp, 44100.0,
       kit::TYPE_FLOAT, audionet::TRANSPORT_TYPE_UNICAST_UDP, 44100},
      {"int16 multicast", StreamProfile::uncompressed_int16, TransportType::multicast_udp, 48000.9,
       kit::TYPE_INT16, audionet::TRANSPORT_TYPE_MULTICAST_UDP, 48000},
      {"tcp", StreamProfile::uncompressed_float32, TransportType::kit_tcp, 96000.0, kit::TYPE_FLOAT,
       audionet::TRANSPORT_TYPE_UNICAST_KIT_TCP, 96000},
      {"unknown values", static_cast<StreamProfile>(3), static_cast<TransportType>(40), 8000.0,
       kit::TYPE_RAW_DATA, audionet::TRANSPORT_TYPE_UNICAST_KIT_TCP, 8000},
      {"negative rate", StreamProfile::uncompressed_float32, TransportType::unicast_udp, -5.0,
       kit::TYPE_FLOAT, audionet::TRANSPORT_TYPE_UNICAST_UDP, 0},
      {"rate past 32 bits", StreamProfile::uncompressed_float32, TransportType::unicast_udp, 1e12,
       kit::TYPE_FLOAT, audionet::TRANSPORT_TYPE_UNICAST_UDP, 0},
  };
  for (const Case& c : cases) {
    StreamDescription description = makePublished(c.rate);
    description.setStreamProfile(c.profile);
    description.setTransport(c.transport);
    const audionet::AudioNetStreamFormat format = description.getStreamFormat();
    EXPECT_EQ(format.sampleType, c.sampleType) << c.name;
    EXPECT_EQ(format.transportType, c.transportType) << c.name;
    EXPECT_EQ(format.framesPerSecond, c.framesPerSecond) << c.name;
    // Every case keeps the two channels set by makePublished.
    EXPECT_EQ(format.numChannels, 2) << c.name;
  }
}

TEST(StreamDescriptionTest, SavesFormatAndFlatBufferAndRestoresThem) {
  const StreamDescription original = makePublished(48000.0);
  kit::Message message;
  ASSERT_TRUE(original.saveToMessage(message).IsOK());

  audionet::AudioNetStreamFormat format;
  // The same message also carries an AudioNetStreamFormat, which can be read on its own without
  // StreamDescription.
  ASSERT_TRUE(format.SetFromArchive(message).IsOK());
  EXPECT_EQ(format, original.getStreamFormat());

  std::string failure;
  // Decoding with flatc against the schema checks the bytes written, which round-trip equality
  // alone would not show.
  const std::string json = decodeWithFlatc("StreamDescription", descriptionBytes(message), &failure);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_NE(json.find("\"name\": \"Living room\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"transport\": \"unicast_udp\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"sampleRate\": 48000.0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"protocolVersion\": 1"), std::string::npos) << json;

  StreamDescription restored;
  ASSERT_TRUE(restored.restoreFromMessage(message).IsOK());
  EXPECT_EQ(restored, original);
}

TEST(StreamDescriptionTest, DefaultValuesAreLeftOutAndComeBackAsDefaults) {
  StreamDescription description = makePublished(44100.0);
  // Protocol version 0, kit_tcp and uncompressed_float32 equal the FlatBuffer defaults, so the
  // saved table leaves all three out.
  description.setProtocolVersion(0);
  description.setTransport(TransportType::kit_tcp);
  description.setStreamProfile(StreamProfile::uncompressed_float32);
  kit::Message message;
  ASSERT_TRUE(description.saveToMessage(message).IsOK());
  const std::vector<uint8_t> bytes = descriptionBytes(message);
  const flat::StreamDescription* root = flat::GetStreamDescription(bytes.data());
  EXPECT_FALSE(hasField(root, flat::StreamDescription::VT_PROTOCOLVERSION));
  EXPECT_FALSE(hasField(root, flat::StreamDescription::VT_TRANSPORT));
  EXPECT_FALSE(hasField(root, flat::StreamDescription::VT_STREAMPROFILE));
  // The record restored into holds other values here: protocol version 1 and unicast_udp. That the
  // two compare equal afterwards shows that fields left out are reset to their defaults, not kept
  // from before.
  StreamDescription restored = makePublished(1.0);
  ASSERT_TRUE(restored.restoreFromMessage(message).IsOK());
  EXPECT_EQ(restored, description);
}

TEST(StreamDescriptionTest, UnknownEnumerationValuesSurviveTheRoundTrip) {
  StreamDescription description = makePublished(44100.0);
  // 700 and 65535 match no enumerator but are saved and restored as numbers, so the round trip
  // keeps them.
  description.setStreamProfile(static_cast<StreamProfile>(700));
  description.setTransport(static_cast<TransportType>(65535));
  kit::Message message;
  ASSERT_TRUE(description.saveToMessage(message).IsOK());
  StreamDescription restored;
  ASSERT_TRUE(restored.restoreFromMessage(message).IsOK());
  EXPECT_EQ(restored, description);
}

TEST(StreamDescriptionTest, SavingTwiceReplacesTheFlatBuffer) {
  kit::Message message;
  ASSERT_TRUE(makePublished(44100.0).saveToMessage(message).IsOK());
  ASSERT_TRUE(makePublished(48000.0).saveToMessage(message).IsOK());
  const void* second = nullptr;
  // No entry at index 1 shows that the second save replaced the field instead of adding a second
  // one.
  EXPECT_TRUE(message.FindData(StreamDescription::kMessageFieldName, kit::TYPE_RAW_DATA, 1, second, nullptr)
                  .IsError());
  StreamDescription restored;
  ASSERT_TRUE(restored.restoreFromMessage(message).IsOK());
  EXPECT_EQ(restored.getSampleRate(), 48000.0);
}

TEST(StreamDescriptionTest, RestoreFailures) {
  PluginLogCapture log;
  const StreamDescription untouched = makePublished(44100.0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty: the field is missing altogether
    bool addField;
    kit::Status expected;
  };
  // A missing field gives DataNotFound. A field whose bytes do not form a valid buffer, such as 11
  // zero bytes, gives BadData.
  const Case cases[] = {
      {"no field", {}, false, kit::DataNotFound},
      {"eleven bytes", std::vector<uint8_t>(11, 0), true, kit::BadData},
      {"garbage", std::vector<uint8_t>{0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true,
       kit::BadData},
  };
  for (const Case& c : cases) {
    kit::Message message;
    if (c.addField) {
      ASSERT_TRUE(message
                      .AddData(StreamDescription::kMessageFieldName, kit::TYPE_RAW_DATA,
                               c.bytes.data(), static_cast<uint32_t>(c.bytes.size()))
                      .IsOK())
          << c.name;
    }
    // Each case restores into a fresh copy of the same published record, so any change to it would
    // show.
    StreamDescription description = untouched;
    const size_t errorsBefore = log.count(spdlog::level::err);
    EXPECT_EQ(description.restoreFromMessage(message), c.expected) << c.name;
    // A failed restore changes no field, and each failure logs exactly one error above the count
    // taken just before it.
    EXPECT_EQ(description, untouched) << c.name;
    EXPECT_EQ(log.count(spdlog::level::err), errorsBefore + 1) << c.name;
  }
}

TEST(StreamDescriptionTest, CloneIsAnEqualCopy) {
  const StreamDescription description = makePublished(44100.0);
  const auto copy = description.clone();
  // The clone must exist and compare equal to the original in every field.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, description);
}

}  // namespace
