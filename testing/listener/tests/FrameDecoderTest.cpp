/*
 * Checks FrameDecoder. Encode wraps a flattened message in a frame. A decoder fed bytes through
 * Append hands out whole messages from Next and asks for more while a frame is incomplete. A frame
 * that breaks the format makes Next report an error, and after that the decoder stays failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/listener/FrameDecoder.h"

namespace orvane::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// A keep-alive as the sender frames it: body size 12, 'Enc0', then a Message '!Pr8' without
// fields.
const Bytes kKeepAliveFrame = {0x0C, 0x00, 0x00, 0x00, 0x30, 0x63, 0x6E, 0x45, 0x30, 0x30,
                               0x4D, 0x50, 0x38, 0x72, 0x50, 0x21, 0x00, 0x00, 0x00, 0x00};

TEST(FrameDecoderTest, EncodesAPlainFrame) {
  // A message with no fields encodes to exactly the keep-alive frame above, header and body.
  EXPECT_EQ(FrameDecoder::Encode(WireMessage(0x21507238)), kKeepAliveFrame);
}

TEST(FrameDecoderTest, AFrameArrivingByteByByteGivesOneMessage) {
  FrameDecoder decoder;
  WireMessage message;
  std::string error;
  // Every prefix shorter than the whole frame, including a partial header, must give kNeedMore.
  for (size_t i = 0; i + 1 < kKeepAliveFrame.size(); ++i) {
    decoder.Append(&kKeepAliveFrame[i], 1);
    ASSERT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kNeedMore) << i;
  }
  decoder.Append(&kKeepAliveFrame.back(), 1);
  ASSERT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kMessage) << error;
  EXPECT_EQ(message.What(), 0x21507238u);
  EXPECT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kNeedMore);
  // Returning a message consumes its frame, so nothing stays buffered.
  EXPECT_EQ(decoder.BufferedBytes(), 0u);
}

TEST(FrameDecoderTest, SeveralFramesInOneReadComeOutInOrder) {
  WireMessage first(1);
  ASSERT_TRUE(first.AddString("s", "first"));
  Bytes stream = FrameDecoder::Encode(first);
  const Bytes second = FrameDecoder::Encode(WireMessage(2));
  stream.insert(stream.end(), second.begin(), second.end());
  // Five bytes of a third frame follow the two whole frames: its 4-byte size plus one more.
  stream.insert(stream.end(), kKeepAliveFrame.begin(), kKeepAliveFrame.begin() + 5);
  FrameDecoder decoder;
  decoder.Append(stream.data(), stream.size());
  WireMessage message;
  std::string error;
  ASSERT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kMessage);
  EXPECT_EQ(message.What(), 1u);
  ASSERT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kMessage);
  EXPECT_EQ(message.What(), 2u);
  EXPECT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kNeedMore);
  // The two whole frames come out in order, and all five bytes of the partial third stay buffered.
  EXPECT_EQ(decoder.BufferedBytes(), 5u);
}

TEST(FrameDecoderTest, BrokenFramesAreErrorsAndTheDecoderStaysFailed) {
  struct Case {
    const char* name;
    Bytes input;
    const char* expectedText;
  };
  // Most inputs here are only the 8-byte header, so each must be refused from the header alone
  // rather than wait for a body; 0x80000000 is 2^31 bytes, and 0x0D announces 13 bytes, one more
  // than the 12-byte message.
  const Case cases[] = {
      {"compressed frame ('Enc5')", {0x0C, 0, 0, 0, 0x35, 0x63, 0x6E, 0x45}, "compressed"},
      {"encoding word after 'Enc9'", {0x0C, 0, 0, 0, 0x3A, 0x63, 0x6E, 0x45}, "unknown frame"},
      {"encoding word 'XXXX'", {0x0C, 0, 0, 0, 'X', 'X', 'X', 'X'}, "unknown frame"},
      {"body size of 2 GB", {0x00, 0x00, 0x00, 0x80, 0x30, 0x63, 0x6E, 0x45}, "beyond the limit"},
      {"empty body", {0, 0, 0, 0, 0x30, 0x63, 0x6E, 0x45}, "not a flattened Message"},
      {"body with a byte too many",
       {0x0D, 0,    0,    0,    0x30, 0x63, 0x6E, 0x45, 0x30, 0x30, 0x4D,
        0x50, 0x38, 0x72, 0x50, 0x21, 0,    0,    0,    0,    0},
       "left over"},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    decoder.Append(c.input.data(), c.input.size());
    WireMessage message;
    std::string error;
    EXPECT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kError) << c.name;
    EXPECT_NE(error.find(c.expectedText), std::string::npos) << c.name << ": " << error;
    // A valid frame appended after the error must still be refused: the decoder does not recover
    // after an error.
    decoder.Append(kKeepAliveFrame.data(), kKeepAliveFrame.size());
    EXPECT_EQ(decoder.Next(&message, &error), FrameDecoder::Result::kError) << c.name;
    EXPECT_TRUE(decoder.Failed());
  }
}

}  // namespace
}  // namespace orvane::wire
