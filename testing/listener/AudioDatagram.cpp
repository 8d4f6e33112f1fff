/*
 * Parses and checks received audio datagrams, builds resend requests, and derives stream ids from
 * stream names. Parse reads the header through WireByteReader and splits the transport/burst byte
 * into two nibbles. It points payload at the bytes after the header, then checks either the record
 * layout (zero bytes per frame, through ParseRecords) or the fixed frame size. *out is written
 * only when every check passes. StreamIdFor folds a MurmurHash2 of the name's bytes down to 16
 * bits.
 */
#include "testing/listener/AudioDatagram.h"

#include "testing/listener/WireByteReader.h"
#include "testing/listener/WireByteWriter.h"
#include "testing/listener/WireConstants.h"

namespace orvane::wire {

namespace {

// The reader is taken by value, so walking the records leaves the caller's reader alone. Each
// record is a u16 byte count, a u16 frame count and that many bytes. The frame total is summed in
// 32 bits, so many large counts cannot wrap back to the header's u16 value; two records of 40000
// frames give 80000, which no header can match.
bool ParseRecords(WireByteReader reader, uint16_t frameCount, std::string* error) {
  uint32_t frames = 0;
  if (reader.AtEnd()) {
    *error = "unstructured datagram without records";
    return false;
  }
  while (!reader.AtEnd()) {
    uint16_t size = 0;
    uint16_t recordFrames = 0;
    // A record of 1 to 3 trailing bytes fails in ReadU16, and a byte count longer than what
    // remains fails in Skip, so the records must tile the payload exactly.
    if (!reader.ReadU16(&size) || !reader.ReadU16(&recordFrames) || !reader.Skip(size)) {
      *error = "record runs past the end of the datagram";
      return false;
    }
    frames += recordFrames;
  }
  if (frames != frameCount) {
    *error = "records hold " + std::to_string(frames) + " frames, the header says " +
             std::to_string(frameCount);
    return false;
  }
  return true;
}

}  // namespace

bool AudioDatagram::Parse(const uint8_t* data, size_t size, AudioDatagram* out,
                          std::string* error) {
  // The size limit is checked before any byte is read.
  if (size > kMaxAudioDatagramSize) {
    *error = "datagram of " + std::to_string(size) + " bytes is larger than a sender makes";
    return false;
  }
  WireByteReader reader(data, size);
  AudioDatagram parsed;
  uint8_t transportAndBurst = 0;
  // The header is u16 stream id, u16 frame count, u16 bytes per frame, u8 channel count, u8
  // transport/burst and u64 first frame: 16 bytes in all.
  if (!reader.ReadU16(&parsed.streamId) || !reader.ReadU16(&parsed.frameCount) ||
      !reader.ReadU16(&parsed.bytesPerFrame) || !reader.ReadU8(&parsed.channelCount) ||
      !reader.ReadU8(&transportAndBurst) || !reader.ReadU64(&parsed.firstFrame)) {
    *error = "datagram shorter than its 16-byte header";
    return false;
  }
  // The high nibble is the transport and the low nibble is the burst; a byte of 0x23 gives
  // transport 2 and burst 3.
  parsed.transportType = static_cast<uint8_t>(transportAndBurst >> 4);
  parsed.burstNibble = static_cast<uint8_t>(transportAndBurst & 0x0F);
  parsed.payload = reader.Current();
  parsed.payloadSize = reader.Remaining();
  if (parsed.frameCount == 0) {
    *error = "datagram without frames";
    return false;
  }
  if (parsed.bytesPerFrame == 0) {
    if (!ParseRecords(reader, parsed.frameCount, error)) return false;
  } else {
    // channelCount is tested for 0 first so the modulo never divides by zero. With 6 bytes per
    // frame, 2 channels pass and 4 channels fail.
    if (parsed.channelCount == 0 || parsed.bytesPerFrame % parsed.channelCount != 0) {
      *error = std::to_string(parsed.bytesPerFrame) + " bytes per frame do not split into " +
               std::to_string(parsed.channelCount) + " channels";
      return false;
    }
    // Both u16 values are widened before the multiply. 256 frames of 8 bytes demand a payload of
    // exactly 2048 bytes.
    const size_t expected = static_cast<size_t>(parsed.frameCount) * parsed.bytesPerFrame;
    if (parsed.payloadSize != expected) {
      *error = "payload of " + std::to_string(parsed.payloadSize) + " bytes, the header says " +
               std::to_string(parsed.frameCount) + " frames of " +
               std::to_string(parsed.bytesPerFrame) + " bytes";
      return false;
    }
  }
  *out = parsed;
  return true;
}

std::vector<uint8_t> AudioDatagram::MakeResendRequest(uint64_t firstFrame) {
  std::vector<uint8_t> request;
  WireByteWriter(&request).U64(firstFrame);
  return request;
}

// Each 4-byte block is assembled from single bytes, least significant first, so the hash is the
// same on any host byte order and needs no alignment. A 1 to 3 byte tail is mixed in through the
// fallthrough cases before the final mixing.
uint32_t AudioDatagram::MurmurHash2(const uint8_t* data, size_t size, uint32_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(size);
  while (size >= 4) {
    uint32_t k = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                 (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    size -= 4;
  }
  switch (size) {
    case 3:
      h ^= static_cast<uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint16_t AudioDatagram::StreamIdFor(const std::string& streamName) {
  const uint32_t h =
      MurmurHash2(reinterpret_cast<const uint8_t*>(streamName.data()), streamName.size(), 0);
  // The high half is XORed into the low half; h = 0x12345678 gives 0x1234 ^ 0x5678 = 0x444C.
  return static_cast<uint16_t>(((h >> 16) ^ h) & 0xFFFF);
}

}  // namespace orvane::wire
