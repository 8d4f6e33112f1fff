#ifndef AUDIONET_COMMON_AUDIONETSTREAMFORMAT_H
#define AUDIONET_COMMON_AUDIONETSTREAMFORMAT_H

#include <cstdint>

#include "audionet/common/AudioNetFormat.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace audionet {

// How a stream travels to its listeners.
inline constexpr uint8_t TRANSPORT_TYPE_UNICAST_KIT_TCP = 0;  // Messages on each listener's TCP link
inline constexpr uint8_t TRANSPORT_TYPE_UNICAST_UDP = 1;      // datagrams to each listener
inline constexpr uint8_t TRANSPORT_TYPE_MULTICAST_UDP = 2;    // datagrams to the stream's groups

// "TCP/KIT", "UDP/Unicast", "UDP/Multicast", or "???"; only the low 8 bits count.
const char* GetTransportTypeName(uint32_t transportType);

// A format plus the way the stream is sent. Byte form: the format's 9 bytes, then the
// transport type (10 bytes).
class AudioNetStreamFormat : public AudioNetFormat {
 public:
  static constexpr uint32_t kFlattenedSize = AudioNetFormat::kFlattenedSize + 1;

  AudioNetStreamFormat() = default;
  AudioNetStreamFormat(uint8_t transportTypeValue, uint32_t framesPerSecondValue,
                       uint8_t numChannelsValue, uint32_t sampleTypeValue)
      : AudioNetFormat(framesPerSecondValue, numChannelsValue, sampleTypeValue),
        transportType(transportTypeValue) {}

  // All four fields; compare the AudioNetFormat parts to ask whether audio is compatible.
  bool operator==(const AudioNetStreamFormat& other) const {
    return AudioNetFormat::operator==(other) && transportType == other.transportType;
  }
  bool operator!=(const AudioNetStreamFormat& other) const { return !(*this == other); }

  // The format's text followed by " TransportType=UDP/Unicast".
  kit::String ToString() const;

  uint32_t FlattenedSize() const { return kFlattenedSize; }
  void Flatten(kit::ByteWriter& writer) const;
  // A format error is returned as it is; a missing transport byte gives "Bad Data" and 0.
  kit::Status Unflatten(kit::ByteReader& reader);

  // The format's fields, then "ttp" (int8) when they were added.
  kit::Status SaveToArchive(kit::Message& archive) const;
  // Missing fields read as 0; never fails.
  kit::Status SetFromArchive(const kit::Message& archive);

  uint8_t transportType = TRANSPORT_TYPE_UNICAST_KIT_TCP;
};

}  // namespace audionet

#endif
