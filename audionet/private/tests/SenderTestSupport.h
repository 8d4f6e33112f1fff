#ifndef AUDIONET_PRIVATE_TESTS_SENDERTESTSUPPORT_H
#define AUDIONET_PRIVATE_TESTS_SENDERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetFormat.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioNetCommands.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/String.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace sendertest {

// 2-channel float at 48 kHz: 8 bytes per frame, 171 frames per datagram.
inline AudioNetStreamFormat StereoFloatStream(uint8_t transport = TRANSPORT_TYPE_UNICAST_UDP) {
  return AudioNetStreamFormat(transport, 48000, 2, kit::TYPE_FLOAT);
}

// The '!Pc4' with which the engine's supervisor publishes `stream` (StereoFloatStream): the
// subscriber nodes of a published stream are listeners.
inline kit::MessageRef PublishStreamCommand(const kit::String& stream) {
  kit::MessageRef streamNode = kit::GetMessageFromPool(0);
  EXPECT_TRUE(StereoFloatStream().SaveToArchive(*streamNode).IsOK());
  kit::MessageRef publish = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  const kit::String path = AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_STREAMS + "/" + stream;
  EXPECT_TRUE(publish->AddMessage(path, streamNode).IsOK());
  return publish;
}

// The byte at offset b of the frame with stream index i: every byte of the stream is told
// apart, so a payload shows exactly which frames it carries.
inline uint8_t PatternByte(uint64_t frameIndex, uint32_t byteInFrame, uint32_t bytesPerFrame) {
  const uint64_t offset = frameIndex * bytesPerFrame + byteInFrame;
  return static_cast<uint8_t>((offset * 7 + offset / 251) & 0xFF);
}

// A chunk of numFrames frames of `format` holding the pattern of stream indexes from
// firstIndex on.
inline AudioChunkRef MakeChunk(const AudioNetFormat& format, uint32_t numFrames, uint64_t firstIndex,
                               uint8_t burstCounter = 0) {
  AudioChunkRef chunk = GetAudioChunkFromPool(format, numFrames);
  EXPECT_TRUE(chunk);
  const uint32_t bytesPerFrame = format.GetBytesPerFrame();
  uint8_t* bytes = chunk->GetData() ? chunk->GetData()->GetBuffer() : nullptr;
  for (uint32_t f = 0; f < numFrames; ++f) {
    for (uint32_t b = 0; b < bytesPerFrame; ++b) {
      bytes[f * bytesPerFrame + b] = PatternByte(firstIndex + f, b, bytesPerFrame);
    }
  }
  chunk->SetBurstCounter(burstCounter);
  return chunk;
}

// A stamped upload: "sid", "fi" and the chunks.
inline kit::MessageRef MakeUpload(const char* streamName, int64_t firstIndex,
                                  const std::vector<AudioChunkRef>& chunks) {
  kit::MessageRef msg = kit::GetMessageFromPool(AUDIONET_COMMAND_UPLOADAUDIO);
  EXPECT_TRUE(msg->AddString(AUDIONET_NAME_STREAM_ID, streamName).IsOK());
  EXPECT_TRUE(msg->AddInt64(AUDIONET_NAME_FIRST_FRAME_INDEX, firstIndex).IsOK());
  for (const AudioChunkRef& chunk : chunks) {
    EXPECT_TRUE(msg->AddFlat(AUDIONET_NAME_AUDIO_CHUNK, chunk).IsOK());
  }
  return msg;
}

// The fields of a datagram's header.
struct Header {
  uint16_t streamId;
  uint16_t frameCount;
  uint16_t bytesPerFrame;
  uint8_t channels;
  uint8_t transportAndBurst;
  uint64_t firstIndex;
};

inline Header ReadHeader(const std::vector<uint8_t>& datagram) {
  Header header{};
  if (datagram.size() < 16) {
    ADD_FAILURE() << "datagram of " << datagram.size() << " bytes has no header";
    return header;
  }
  const uint8_t* bytes = datagram.data();
  header.streamId = static_cast<uint16_t>(kit::LoadLittleEndian(bytes, 2));
  header.frameCount = static_cast<uint16_t>(kit::LoadLittleEndian(bytes + 2, 2));
  header.bytesPerFrame = static_cast<uint16_t>(kit::LoadLittleEndian(bytes + 4, 2));
  header.channels = bytes[6];
  header.transportAndBurst = bytes[7];
  header.firstIndex = kit::LoadLittleEndian(bytes + 8, 8);
  return header;
}

// The 8 bytes of a resend request.
inline std::vector<uint8_t> ResendRequest(uint64_t firstIndex) {
  std::vector<uint8_t> request(8);
  kit::StoreLittleEndian(request.data(), firstIndex, 8);
  return request;
}

// A peer's client can send thousands of Messages a second to every session: a session logs
// its refusals once a second, each line ending with the number refused since the line before.
// `refuseOne` hands the session one Message it must refuse; its lines start with `refusal`.
inline void ExpectRefusalsLoggedOnceASecondWithTheirCount(
    orvane::testing::ScopedFakeClock& clock, const orvane::testing::LogCapture& log,
    const std::string& refusal, const std::function<void()>& refuseOne) {
  struct Step {
    uint64_t advanceMicros;
    int numMessages;
    size_t linesAfter;
    const char* newLineEnds;  // the count of the line that step wrote, if any
  };
  const Step steps[] = {
      {0, 20000, 1, "] (1 ignored since the last such line)\n"},
      {999999, 5, 1, nullptr},
      {1, 1, 2, "] (20005 ignored since the last such line)\n"},
      {10000000, 1, 3, "] (1 ignored since the last such line)\n"},
  };
  for (const Step& step : steps) {
    clock.Advance(step.advanceMicros);
    for (int i = 0; i < step.numMessages; ++i) refuseOne();
    std::vector<std::string> lines;
    for (const orvane::testing::LogCapture::Line& line : log.GetLines())
      if (line.text.find(refusal) == 0) lines.push_back(line.text);
    ASSERT_EQ(lines.size(), step.linesAfter);
    if (step.newLineEnds != nullptr) {
      const std::string end = step.newLineEnds;
      ASSERT_GE(lines.back().size(), end.size());
      EXPECT_EQ(lines.back().substr(lines.back().size() - end.size()), end);
    }
  }
}

}  // namespace sendertest
}  // namespace audionet

#endif
