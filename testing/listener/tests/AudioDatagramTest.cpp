/*
 * Tests AudioDatagram's parsing of the 16-byte little-endian audio header and its payload rules,
 * its 8-byte resend requests, and how a stream name becomes a 16-bit stream id. Each parse test
 * builds raw bytes by hand, often by patching single header bytes of kHeader, so that only one
 * rule is broken at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/listener/AudioDatagram.h"

namespace orvane::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// A header: stream id 0x1234, 2 frames, 8 bytes per frame, 2 channels, transport 1 with burst
// 0x13 (low nibble 3), first frame 0x0102030405060708.
const Bytes kHeader = {0x34, 0x12, 0x02, 0x00, 0x08, 0x00, 0x02, 0x13,
                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

// Appends a payload of bytes 0, 1, 2, ... so that header fields can be checked against a known
// payload length.
Bytes WithPayload(Bytes header, size_t payloadBytes) {
  for (size_t i = 0; i < payloadBytes; ++i) header.push_back(static_cast<uint8_t>(i));
  return header;
}

TEST(AudioDatagramTest, ReadsTheHeaderFields) {
  const Bytes bytes = WithPayload(kHeader, 16);
  AudioDatagram datagram;
  std::string error;
  ASSERT_TRUE(AudioDatagram::Parse(bytes.data(), bytes.size(), &datagram, &error)) << error;
  EXPECT_EQ(datagram.streamId, 0x1234);
  EXPECT_EQ(datagram.frameCount, 2);
  EXPECT_EQ(datagram.bytesPerFrame, 8);
  EXPECT_EQ(datagram.channelCount, 2);
  EXPECT_EQ(datagram.transportType, 1);
  EXPECT_EQ(datagram.burstNibble, 3);
  EXPECT_EQ(datagram.firstFrame, 0x0102030405060708u);
  // The payload is a pointer into the caller's buffer, at offset 16, not a copy, so the input
  // bytes must outlive the datagram.
  EXPECT_EQ(datagram.payload, bytes.data() + 16);
  EXPECT_EQ(datagram.payloadSize, 16u);
}

TEST(AudioDatagramTest, AFullStereoFloatDatagramHolds171Frames) {
  Bytes header = kHeader;
  // Sets the frame count's low byte; 171 frames of 8 bytes make 1368 payload bytes, plus 16 header
  // bytes gives the 1384 the assert expects.
  header[2] = 171;
  const Bytes bytes = WithPayload(header, 171 * 8);
  ASSERT_EQ(bytes.size(), 1384u);
  AudioDatagram datagram;
  std::string error;
  EXPECT_TRUE(AudioDatagram::Parse(bytes.data(), bytes.size(), &datagram, &error)) << error;
}

TEST(AudioDatagramTest, UnstructuredRecordsAddUpToTheFrameCount) {
  // 0 bytes per frame: records (size, frames, bytes) of 3 and 1 frames.
  Bytes bytes = {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x10, 0,    0,    0,    0,    0,
                 0,    0,    0,    0x02, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0x00, 0x00, 0x01, 0x00};
  // Frame count 4 with 0 bytes per frame: the first record has size 2, 3 frames and bytes AA BB,
  // the second has size 0 and 1 frame, so the records hold 3 + 1 = 4 frames.
  AudioDatagram datagram;
  std::string error;
  EXPECT_TRUE(AudioDatagram::Parse(bytes.data(), bytes.size(), &datagram, &error)) << error;
  // Raising the header's count to 5 leaves the records at 4, which Parse must refuse.
  bytes[2] = 5;
  EXPECT_FALSE(AudioDatagram::Parse(bytes.data(), bytes.size(), &datagram, &error));
  EXPECT_NE(error.find("records hold 4 frames"), std::string::npos) << error;
}

TEST(AudioDatagramTest, DatagramsThatBreakTheirHeaderArePassedOverWithAReason) {
  Bytes zeroFrames = WithPayload(kHeader, 0);
  zeroFrames[2] = 0;
  // A 14-byte payload matches 2 frames of 7 bytes, so the size check passes and only the split of
  // 7 bytes over 2 channels can fail.
  Bytes oddFrameSize = WithPayload(kHeader, 14);
  oddFrameSize[4] = 7;
  Bytes noChannels = WithPayload(kHeader, 16);
  noChannels[6] = 0;
  // One frame whose only record claims 5 bytes while just one byte, AA, follows.
  Bytes recordPastEnd = {0x01, 0, 0x01, 0, 0, 0,    0x02, 0x10, 0,    0,   0,
                         0,    0, 0,    0, 0, 0x05, 0x00, 0x01, 0x00, 0xAA};
  struct Case {
    const char* name;
    Bytes input;
    const char* expectedText;
  };
  const Case cases[] = {
      {"no bytes", {}, "shorter than its 16-byte header"},
      {"15 bytes", Bytes(kHeader.begin(), kHeader.end() - 1), "shorter than its 16-byte header"},
      {"payload one byte short", WithPayload(kHeader, 15), "payload of 15 bytes"},
      {"payload one byte long", WithPayload(kHeader, 17), "payload of 17 bytes"},
      {"zero frames", zeroFrames, "without frames"},
      {"frame size not whole samples", oddFrameSize, "do not split"},
      {"no channels", noChannels, "do not split"},
      {"larger than a sender makes", WithPayload(kHeader, 1373), "larger than a sender makes"},
      {"record past the end", recordPastEnd, "record runs past"},
  };
  for (const Case& c : cases) {
    AudioDatagram datagram;
    std::string error;
    EXPECT_FALSE(AudioDatagram::Parse(c.input.data(), c.input.size(), &datagram, &error)) << c.name;
    EXPECT_NE(error.find(c.expectedText), std::string::npos) << c.name << ": " << error;
  }
}

// 855 is 0x357, so the low two bytes are 57 and 03.
TEST(AudioDatagramTest, AResendRequestIsTheFirstFrameIndexInEightBytes) {
  EXPECT_EQ(AudioDatagram::MakeResendRequest(0x0102030405060708u),
            Bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(AudioDatagram::MakeResendRequest(855), Bytes({0x57, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST(AudioDatagramTest, StreamIdsFoldTheNamesHash) {
  // MurmurHash2 with seed 0, worked out apart from this code from the algorithm's steps.
  struct Case {
    const char* name;
    uint32_t hash;
    uint16_t id;
  };
  // Each expected id is the hash's upper 16 bits XOR its lower 16 bits, as in 0x9268 ^ 0x5F5E =
  // 0xCD36 for "a".
  const Case cases[] = {
      {"", 0x00000000, 0x0000},           {"a", 0x92685F5E, 0xCD36},
      {"abc", 0x13577C9B, 0x6FCC},        {"hello", 0xE56129CB, 0xCCAA},
      {"Orvane 48k", 0x7F5AE417, 0x9B4D},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    EXPECT_EQ(
        AudioDatagram::MurmurHash2(reinterpret_cast<const uint8_t*>(name.data()), name.size(), 0),
        c.hash)
        << name;
    EXPECT_EQ(AudioDatagram::StreamIdFor(name), c.id) << name;
  }
}

}  // namespace
}  // namespace orvane::wire
