/*
 * Converts the stream description to and from a kit message. packDescription serialises the fields
 * into a FlatBuffer. saveToMessage writes the stream format's fields and then that buffer under
 * kMessageFieldName. restoreFromMessage finds the buffer, verifies it and reads it into a fresh
 * record, which replaces this one only on success. Every status that save or restore returns
 * passes through logged, so each error also becomes an error line.
 */
#include "plugin/StreamDescription.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "plugin/Logging.h"
#include "plugin/PluginStateFormat.h"

namespace {

std::vector<uint8_t> packDescription(const std::string& name, const std::string& sourceId,
                                     StreamProfile profile, TransportType transport,
                                     double sampleRate, int numChannels, uint16_t version) {
  // The strings are built before the table builder starts, because a FlatBuffer cannot create
  // other objects while a table is open.
  flatbuffers::FlatBufferBuilder builder(plugin_state_format::kBuilderInitialSize);
  flatbuffers::Offset<flatbuffers::String> nameOffset;
  flatbuffers::Offset<flatbuffers::String> sourceIdOffset;
  if (!name.empty()) nameOffset = builder.CreateString(name);
  if (!sourceId.empty()) sourceIdOffset = builder.CreateString(sourceId);

  flat::StreamDescriptionBuilder table(builder);
  // Only values that differ from a new record's (empty text, 0, kit_tcp, uncompressed_float32) are
  // added; fields left out read back as the schema's defaults.
  if (sampleRate != 0.0) table.add_sampleRate(sampleRate);
  if (numChannels != 0) table.add_numChannels(numChannels);
  if (!sourceIdOffset.IsNull()) table.add_streamSourceId(sourceIdOffset);
  if (!nameOffset.IsNull()) table.add_name(nameOffset);
  if (version != 0) table.add_protocolVersion(version);
  if (transport != TransportType::kit_tcp) table.add_transport(transport);
  if (profile != StreamProfile::uncompressed_float32) table.add_streamProfile(profile);
  builder.Finish(table.Finish());

  // The bytes are copied out because the buffer belongs to the local builder and goes away with
  // it.
  const uint8_t* bytes = builder.GetBufferPointer();
  return std::vector<uint8_t>(bytes, bytes + builder.GetSize());
}

kit::Status logged(kit::Status status) {
  // Hands the status back unchanged and logs its text only when it is an error.
  if (status.IsError()) logError("{}", status.GetText());
  return status;
}

}  // namespace

bool StreamDescription::operator==(const StreamDescription& other) const {
  return name == other.name && streamSourceId == other.streamSourceId &&
         streamProfile == other.streamProfile && transport == other.transport &&
         sampleRate == other.sampleRate && numChannels == other.numChannels &&
         protocolVersion == other.protocolVersion;
}

void StreamDescription::setNumChannels(int newNumChannels) {
  // For example 300 becomes 255 and -2 becomes 0, so the uint8_t cast in getStreamFormat never
  // wraps.
  numChannels = std::clamp(newNumChannels, 0, kMaxChannels);
}

uint16_t StreamDescription::getBytesPerFrame() const {
  switch (streamProfile) {
    case StreamProfile::uncompressed_float32:
      // At most 255 channels times 4 bytes, 1020, so the product always fits uint16_t.
      return static_cast<uint16_t>(4 * numChannels);
    case StreamProfile::uncompressed_int16:
      return static_cast<uint16_t>(2 * numChannels);
  }
  // Reached only for a profile outside the enumeration; the 0 makes isPublishable false.
  return 0;
}

bool StreamDescription::isPublishable() const {
  return !streamSourceId.empty() && sampleRate > 1.0 && numChannels > 0 &&
         getBytesPerFrame() != 0;
}

audionet::AudioNetStreamFormat StreamDescription::getStreamFormat() const {
  // Any transport other than the two UDP kinds, including unknown values, maps to TCP.
  uint8_t transportType = audionet::TRANSPORT_TYPE_UNICAST_KIT_TCP;
  if (transport == TransportType::unicast_udp) transportType = audionet::TRANSPORT_TYPE_UNICAST_UDP;
  if (transport == TransportType::multicast_udp)
    transportType = audionet::TRANSPORT_TYPE_MULTICAST_UDP;

  uint32_t sampleType = kit::TYPE_RAW_DATA;
  if (streamProfile == StreamProfile::uncompressed_float32) sampleType = kit::TYPE_FLOAT;
  if (streamProfile == StreamProfile::uncompressed_int16) sampleType = kit::TYPE_INT16;

  // A rate a frame counter cannot hold (negative, NaN, beyond 32 bits) has no whole number of
  // frames per second: 0, which no stream accepts.
  uint32_t framesPerSecond = 0;
  // The cast truncates toward zero, so 44100.7 gives 44100 frames per second.
  if (sampleRate >= 0.0 && sampleRate < static_cast<double>(std::numeric_limits<uint32_t>::max()))
    framesPerSecond = static_cast<uint32_t>(sampleRate);

  return audionet::AudioNetStreamFormat(transportType, framesPerSecond,
                                        static_cast<uint8_t>(numChannels), sampleType);
}

std::string StreamDescription::toString() const {
  return fmt::format(
      "StreamDescription(name=\"{}\", sr={}, numChannels={}, streamProfile={}, transport={}, "
      "streamSourceId={}, protocolVersion={})",
      name, sampleRate, numChannels, flat::EnumNameStreamProfile(streamProfile),
      flat::EnumNameTransportType(transport), streamSourceId, protocolVersion);
}

kit::Status StreamDescription::saveToMessage(kit::Message& message) const {
  kit::Status status = getStreamFormat().SaveToArchive(message);
  // When the format's fields fail, the FlatBuffer field is not written.
  if (status.IsError()) return logged(status);

  const std::vector<uint8_t> bytes = packDescription(name, streamSourceId, streamProfile,
                                                     transport, sampleRate, numChannels,
                                                     protocolVersion);
  status = message.ReplaceData(true, kMessageFieldName, kit::TYPE_RAW_DATA, 0, bytes.data(),
                               static_cast<uint32_t>(bytes.size()));
  return logged(status);
}

kit::Status StreamDescription::restoreFromMessage(const kit::Message& message) {
  const void* data = nullptr;
  uint32_t size = 0;
  kit::Status status = message.FindData(kMessageFieldName, kit::TYPE_RAW_DATA, 0, data, &size);
  if (status.IsError()) return logged(status);
  // A field that is present but empty counts as not found and never reaches the verifier.
  if (data == nullptr || size == 0) return logged(kit::DataNotFound);

  // A local record is filled so that a buffer failing verification leaves *this as it was.
  StreamDescription restored;
  const bool valid = readVerifiedFlatBuffer(
      data, size,
      [](flatbuffers::Verifier& verifier) { return flat::VerifyStreamDescriptionBuffer(verifier); },
      [&restored](const uint8_t* bytes) {
        const flat::StreamDescription* root = flat::GetStreamDescription(bytes);
        // An absent string field reads as a null pointer and becomes empty text.
        restored.name = root->name() ? root->name()->str() : std::string();
        restored.streamSourceId =
            root->streamSourceId() ? root->streamSourceId()->str() : std::string();
        restored.streamProfile = root->streamProfile();
        restored.transport = root->transport();
        restored.sampleRate = root->sampleRate();
        // A peer's channel count goes through the same clamp, so 1000 is stored as 255.
        restored.setNumChannels(root->numChannels());
        restored.protocolVersion = root->protocolVersion();
      });
  if (!valid) return logged(kit::BadData);
  *this = restored;
  return kit::StatusOK;
}
