#ifndef ORVANE_TESTING_LISTENER_AUDIODATAGRAM_H
#define ORVANE_TESTING_LISTENER_AUDIODATAGRAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::wire {

// One UDP audio datagram: a 16-byte little-endian header (stream id, frame count, bytes per
// frame, channel count, transport and burst nibbles, first frame index) and its payload: whole
// frames for a structured stream, or records (byte count, frame count, bytes) for an unstructured
// one (0 bytes per frame). Also the 8-byte resend request a listener sends back.
//
// Parse checks everything the header promises against the bytes that came: the datagram fits
// the sender's maximum size, frames times bytes per frame is exactly the payload, bytes per
// frame is a whole number of samples per channel, records tile the payload and add up to the
// frame count. `payload` points into the parsed bytes, which must outlive it. Plain value.
struct AudioDatagram {
  uint16_t streamId = 0;
  uint16_t frameCount = 0;
  uint16_t bytesPerFrame = 0;
  uint8_t channelCount = 0;
  uint8_t transportType = 0;
  uint8_t burstNibble = 0;
  uint64_t firstFrame = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;

  static bool Parse(const uint8_t* data, size_t size, AudioDatagram* out, std::string* error);
  static std::vector<uint8_t> MakeResendRequest(uint64_t firstFrame);
  // The id a sender puts into every datagram of the stream of that name: MurmurHash2 (seed 0) of
  // the name's bytes folded to 16 bits.
  static uint16_t StreamIdFor(const std::string& streamName);
  static uint32_t MurmurHash2(const uint8_t* data, size_t size, uint32_t seed);
};

}  // namespace orvane::wire

#endif
