/*
 * Extends the format's byte and archive forms with one transport byte, always handled after the
 * base part. Flatten writes it last. Unflatten reads it only when the base read succeeded.
 * SaveToArchive adds it only when the base fields were added. SetFromArchive reads it whatever the
 * base part found.
 */
#include "audionet/common/AudioNetStreamFormat.h"

#include "kit/message/Message.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace audionet {

namespace {

const char* const kArchiveTransportType = "ttp";

}  // namespace

const char* GetTransportTypeName(uint32_t transportType) {
  // Because of the mask, 257 gives the same name as 1, "UDP/Unicast".
  switch (transportType & 0xFF) {
    case TRANSPORT_TYPE_UNICAST_KIT_TCP: return "TCP/KIT";
    case TRANSPORT_TYPE_UNICAST_UDP: return "UDP/Unicast";
    case TRANSPORT_TYPE_MULTICAST_UDP: return "UDP/Multicast";
    default: return "???";
  }
}

kit::String AudioNetStreamFormat::ToString() const {
  return AudioNetFormat::ToString() + " TransportType=" + GetTransportTypeName(transportType);
}

void AudioNetStreamFormat::Flatten(kit::ByteWriter& writer) const {
  AudioNetFormat::Flatten(writer);
  writer.WriteUint8(transportType);
}

kit::Status AudioNetStreamFormat::Unflatten(kit::ByteReader& reader) {
  const kit::Status formatStatus = AudioNetFormat::Unflatten(reader);
  if (formatStatus.IsError()) {
    // Cleared so that a failed read leaves no earlier transport value next to the zeroed format
    // members.
    transportType = 0;
    return formatStatus;
  }
  transportType = reader.ReadUint8();
  return reader.GetStatus();
}

kit::Status AudioNetStreamFormat::SaveToArchive(kit::Message& archive) const {
  const kit::Status status = AudioNetFormat::SaveToArchive(archive);
  if (status.IsError()) return status;
  return archive.AddInt8(kArchiveTransportType, static_cast<int8_t>(transportType));
}

kit::Status AudioNetStreamFormat::SetFromArchive(const kit::Message& archive) {
  (void)AudioNetFormat::SetFromArchive(archive);  // never fails
  // Stored as int8 in the archive; the cast back to uint8 restores values 128..255.
  transportType = static_cast<uint8_t>(archive.GetInt8(kArchiveTransportType));
  return kit::StatusOK;
}

}  // namespace audionet
