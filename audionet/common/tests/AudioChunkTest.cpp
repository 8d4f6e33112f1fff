/*
 * Tests AudioChunk: its type code and flattened byte form, round trips through ByteWriter and
 * ByteReader, clearing on short input, failed allocations, text form, the pool factory overloads
 * and pool copy, reset on return to the pool, travel in a Message by reference, CopyFrom, and
 * 64-bit data coverage. Allocation failures are forced with ObjectPoolFailureInjection scopes, and
 * the resulting log lines are caught with LogCapture. Chunks are built with MakeRawChunk, and
 * their data is read back with BytesOf.
 */
#include "audionet/common/AudioChunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audionet/common/AudioNetNames.h"
#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::BytesOf;
using audionet_testing::MakeRawChunk;

// One frame of this format is two 4-byte floats, which is 8 bytes.
const AudioNetFormat kStereoFloat(48000, 2, kit::TYPE_FLOAT);

// Sizes the buffer with FlattenedSize and checks that Flatten writes exactly that many bytes.
std::vector<uint8_t> Flattened(const AudioChunk& chunk) {
  std::vector<uint8_t> bytes(chunk.FlattenedSize());
  kit::ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  chunk.Flatten(writer);
  EXPECT_EQ(writer.GetPosition(), bytes.size());
  return bytes;
}

TEST(AudioChunkTest, IsAnAchkFlattenableOfVariableSize) {
  AudioChunkRef chunk = GetAudioChunkFromPool();
  ASSERT_TRUE(chunk);
  // The chunk's code and TYPE_AUDIO_CHUNK are both pinned to the same literal.
  EXPECT_EQ(chunk->TypeCode(), 0x6163686Bu);
  EXPECT_EQ(TYPE_AUDIO_CHUNK, 0x6163686Bu);
  EXPECT_FALSE(chunk->IsFixedSize());
  EXPECT_TRUE(chunk->AllowsTypeCode(TYPE_AUDIO_CHUNK));
  EXPECT_TRUE(chunk->AllowsTypeCode(kit::TYPE_RAW_DATA));
  EXPECT_FALSE(chunk->AllowsTypeCode(kit::TYPE_MESSAGE));
}

TEST(AudioChunkTest, FlattenedFormIsHeaderThenData) {
  AudioChunkRef chunk = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 200);
  const std::vector<uint8_t> expected = {0x80, 0xBB, 0x00, 0x00, 0x54, 0x4F, 0x4C, 0x46, 0x02,  // format
                                         0x01, 0x00, 0x00, 0x00,                                // frames
                                         200,                                                   // burst
                                         1,    2,    3,    4,    5,    6,    7,    8};
  // 22 bytes is a 14-byte header (9 format, 4 frame count, 1 burst counter) plus 8 data bytes.
  EXPECT_EQ(chunk->FlattenedSize(), 22u);
  EXPECT_EQ(Flattened(*chunk), expected);
}

TEST(AudioChunkTest, RoundTripsThroughItsByteForm) {
  struct Case {
    const char* name;
    AudioNetFormat format;
    uint32_t numFrames;
    std::vector<uint8_t> data;
    uint8_t burstCounter;
  };
  // The cases show that the byte form does not check frames against data: 512 raw frames carry 3
  // bytes, and 0xFFFFFFFF frames carry none.
  const Case cases[] = {
      {"stereo float frame", kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 7},
      {"no data", kStereoFloat, 0, {}, 255},
      {"unstructured bytes", AudioNetFormat(44100, 2, kit::TYPE_RAW_DATA), 512, {9, 8, 7}, 0},
      {"frame count without data", AudioNetFormat(8000, 1, kit::TYPE_INT16), 0xFFFFFFFF, {}, 1},
  };
  for (const Case& c : cases) {
    AudioChunkRef original = MakeRawChunk(c.format, c.numFrames, c.data, c.burstCounter);
    const std::vector<uint8_t> bytes = Flattened(*original);
    // The header is 14 bytes whatever the data, so the size grows only with the data.
    EXPECT_EQ(bytes.size(), 14 + c.data.size()) << c.name;

    AudioChunkRef restored = GetAudioChunkFromPool();
    kit::ByteReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(restored->Unflatten(reader), kit::StatusOK) << c.name;
    EXPECT_EQ(restored->GetFormat(), c.format) << c.name;
    EXPECT_EQ(restored->GetNumAudioFrames(), c.numFrames) << c.name;
    EXPECT_EQ(restored->GetBurstCounter(), c.burstCounter) << c.name;
    EXPECT_EQ(BytesOf(*restored), c.data) << c.name;
    // Empty data comes back as no buffer at all, not as an empty buffer.
    EXPECT_EQ(static_cast<bool>(restored->GetData()), !c.data.empty()) << c.name;
  }
}

TEST(AudioChunkTest, ShortInputGivesBadDataWithUnreadMembersZero) {
  AudioChunkRef original = MakeRawChunk(kStereoFloat, 0x01020304, {1, 2}, 99);
  const std::vector<uint8_t> bytes = Flattened(*original);
  struct Case {
    uint32_t numBytes;
    uint32_t numFrames;
  };
  // 13 bytes: format and frame count read, the burst counter missing.
  const Case cases[] = {{13, 0x01020304}, {12, 0}, {9, 0}, {8, 0}, {0, 0}};
  for (const Case& c : cases) {
    // The target starts with 5 frames, one data byte and burst counter 5, so the test shows that
    // Unflatten clears the old state before reading.
    AudioChunkRef restored = MakeRawChunk(kStereoFloat, 5, {1}, 5);
    kit::ByteReader reader(bytes.data(), c.numBytes);
    EXPECT_EQ(restored->Unflatten(reader), kit::BadData) << c.numBytes;
    EXPECT_EQ(restored->GetNumAudioFrames(), c.numFrames) << c.numBytes;
    EXPECT_EQ(restored->GetBurstCounter(), 0u) << c.numBytes;
    EXPECT_FALSE(restored->GetData()) << c.numBytes;
  }
}

TEST(AudioChunkTest, UnflattenReportsAMissingDataBuffer) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  AudioChunkRef original = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<uint8_t> bytes = Flattened(*original);
  AudioChunkRef restored = GetAudioChunkFromPool();
  // Armed after restored is taken, so the one failing allocation happens inside Unflatten.
  kit::ObjectPoolFailureInjection::Scope failNext(1);
  kit::ByteReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(restored->Unflatten(reader), kit::OutOfMemory);
  EXPECT_FALSE(restored->GetData());
  EXPECT_TRUE(log.Contains("MEMORY ALLOCATION FAILURE"));
}

TEST(AudioChunkTest, TextNamesFormatFramesBurstAndBytes) {
  AudioChunkRef chunk = MakeRawChunk(kStereoFloat, 3, std::vector<uint8_t>(24), 17);
  EXPECT_EQ(chunk->ToString(),
            "AudioChunk: NumChannels=2 SampleType=FLOT FramesPerSecond=48000 NumAudioFrames=3 "
            "BurstCounter=17 NumBytes=24");
  EXPECT_EQ(GetAudioChunkFromPool()->ToString(),
            "AudioChunk: NumChannels=0 SampleType=???? FramesPerSecond=0 NumAudioFrames=0 "
            "BurstCounter=0 NumBytes=0");
}

TEST(AudioChunkTest, FactoryFormsBuildTheirChunks) {
  AudioChunkRef empty = GetAudioChunkFromPool();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetFormat(), AudioNetFormat());
  EXPECT_EQ(empty->GetNumAudioFrames(), 0u);
  EXPECT_FALSE(empty->GetData());

  AudioChunkRef sized = GetAudioChunkFromPool(kStereoFloat, 10);
  ASSERT_TRUE(sized);
  // 10 frames of 8 bytes each give 80 bytes.
  EXPECT_EQ(sized->GetNumDataBytes(), 80u);
  EXPECT_EQ(sized->GetNumAudioFrames(), 10u);
  EXPECT_EQ(sized->GetBurstCounter(), 0u);
  // The third argument sets the byte count directly, ignoring frames times frame size.
  AudioChunkRef explicitSize = GetAudioChunkFromPool(kStereoFloat, 10, 3);
  EXPECT_EQ(explicitSize->GetNumDataBytes(), 3u);

  kit::ByteBufferRef buffer = kit::GetPooledByteBuffer(16);
  // The buffer overload shares the given buffer instead of copying it.
  AudioChunkRef sharing = GetAudioChunkFromPool(kStereoFloat, 2, buffer);
  EXPECT_EQ(sharing->GetData().get(), buffer.get());
  EXPECT_EQ(sharing->GetNumAudioFrames(), 2u);
}

TEST(AudioChunkTest, PoolCopyTakesHeaderAndTheFirstBytes) {
  AudioChunkRef source = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 42);
  struct Case {
    const char* name;
    int64_t numBytes;
    std::vector<uint8_t> expected;
    bool shares;
  };
  // A size of -1 copies all bytes, a smaller size truncates, a larger size zero-fills, and 0
  // shares the source's buffer.
  const Case cases[] = {
      {"whole copy", -1, {1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"shorter", 3, {1, 2, 3}, false},
      {"longer, zero-filled", 10, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}, false},
      {"size 0 shares", 0, {1, 2, 3, 4, 5, 6, 7, 8}, true},
  };
  for (const Case& c : cases) {
    AudioChunkRef copy = GetAudioChunkFromPool(*source, c.numBytes);
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(copy->GetFormat(), kStereoFloat) << c.name;
    EXPECT_EQ(copy->GetNumAudioFrames(), 1u) << c.name;
    EXPECT_EQ(copy->GetBurstCounter(), 42u) << c.name;
    EXPECT_EQ(BytesOf(*copy), c.expected) << c.name;
    EXPECT_EQ(copy->GetData().get() == source->GetData().get(), c.shares) << c.name;
  }
  // A source without data yields a copy without a buffer.
  AudioChunkRef withoutData = MakeRawChunk(kStereoFloat, 0, {});
  AudioChunkRef copy = GetAudioChunkFromPool(*withoutData);
  EXPECT_FALSE(copy->GetData());
}

TEST(AudioChunkTest, ExhaustedPoolsGiveEmptyReferences) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  AudioChunkRef source = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  {
    kit::ObjectPoolFailureInjection::Scope failNext(1);
    AudioChunkRef chunk = GetAudioChunkFromPool();
    EXPECT_FALSE(chunk);
    EXPECT_EQ(chunk.GetStatus(), kit::OutOfMemory);
  }
  {
    kit::ObjectPoolFailureInjection::Scope failBuffer(1, 1);  // the chunk comes, its buffer not
    EXPECT_FALSE(GetAudioChunkFromPool(kStereoFloat, 4));
  }
  {
    kit::ObjectPoolFailureInjection::Scope failBuffer(1, 1);
    EXPECT_FALSE(GetAudioChunkFromPool(*source, -1));
  }
  // Each failed call has returned its chunk to the pool.
  EXPECT_EQ(GetAudioChunkPool().GetNumObjectsInUse(), 1u);  // only the source is out
  EXPECT_GE(log.Count("MEMORY ALLOCATION FAILURE"), 3u);
  // A frame count too large for any buffer is refused, not wrapped.
  EXPECT_FALSE(GetAudioChunkFromPool(AudioNetFormat(48000, 255, kit::TYPE_INT64), 0xFFFFFFFF));
}

TEST(AudioChunkTest, ChunkReturnedToThePoolComesBackReset) {
  AudioChunk* first = nullptr;
  {
    AudioChunkRef chunk = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 9);
    first = chunk.get();
  }
  AudioChunkRef again = GetAudioChunkFromPool();
  EXPECT_EQ(again.get(), first);  // the pool hands out the most recently returned chunk
  EXPECT_EQ(again->GetFormat(), AudioNetFormat());
  EXPECT_EQ(again->GetNumAudioFrames(), 0u);
  EXPECT_EQ(again->GetBurstCounter(), 0u);
  EXPECT_FALSE(again->GetData());
}

TEST(AudioChunkTest, TravelsInAMessageByReference) {
  AudioChunkRef chunk = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  kit::MessageRef message = kit::GetMessageFromPool(0x1234);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->AddFlat(AUDIONET_NAME_AUDIO_CHUNK, chunk), kit::StatusOK);
  EXPECT_TRUE(message->HasName(AUDIONET_NAME_AUDIO_CHUNK, TYPE_AUDIO_CHUNK));
  ConstAudioChunkRef found;
  ASSERT_EQ(message->FindFlat(AUDIONET_NAME_AUDIO_CHUNK, 0, found), kit::StatusOK);
  // The same pointer comes back, so the message holds a reference to the chunk, not a copy.
  EXPECT_EQ(found.get(), chunk.get());
  // Only index 0 exists under that name.
  EXPECT_NE(message->FindFlat(AUDIONET_NAME_AUDIO_CHUNK, 1, found), kit::StatusOK);
}

TEST(AudioChunkTest, CopyFromGoesThroughTheByteForm) {
  AudioChunkRef source = MakeRawChunk(kStereoFloat, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 3);
  AudioChunkRef target = GetAudioChunkFromPool();
  ASSERT_EQ(target->CopyFrom(*source), kit::StatusOK);
  EXPECT_EQ(target->GetFormat(), kStereoFloat);
  EXPECT_EQ(target->GetBurstCounter(), 3u);
  EXPECT_EQ(BytesOf(*target), BytesOf(*source));
  // CopyFrom gives the target its own buffer holding equal bytes.
  EXPECT_NE(target->GetData().get(), source->GetData().get());
}

TEST(AudioChunkTest, DataCoverageIsMeasuredInSixtyFourBits) {
  // 9 bytes also pass, because extra data beyond the frames is allowed, while 7 bytes fall one
  // short.
  EXPECT_TRUE(MakeRawChunk(kStereoFloat, 1, std::vector<uint8_t>(8))->HasDataForAllFrames());
  EXPECT_TRUE(MakeRawChunk(kStereoFloat, 1, std::vector<uint8_t>(9))->HasDataForAllFrames());
  EXPECT_FALSE(MakeRawChunk(kStereoFloat, 1, std::vector<uint8_t>(7))->HasDataForAllFrames());
  // Raw data has zero bytes per frame, so 100 frames need no data.
  EXPECT_TRUE(MakeRawChunk(AudioNetFormat(1, 2, kit::TYPE_RAW_DATA), 100, {})->HasDataForAllFrames());
  // 2^29 stereo float frames would wrap a 32-bit byte count to 0.
  AudioChunkRef wrapping = MakeRawChunk(kStereoFloat, 0x20000000, {});
  // 0x20000000 frames * 2 channels * 4 bytes = 2^32, one past the 32-bit range.
  EXPECT_EQ(wrapping->GetNumFrameBytes(), 0x100000000ull);
  EXPECT_FALSE(wrapping->HasDataForAllFrames());
}

TEST(AudioChunkTest, NameConstantsHaveTheirTexts) {
  struct Case {
    const kit::String& constant;
    const char* text;
  };
  const Case cases[] = {
      {AUDIONET_NAME_STREAM_ID, "sid"},         {AUDIONET_NAME_AUDIO_CHUNK, "ac"},
      {AUDIONET_NAME_FIRST_FRAME_INDEX, "fi"},  {AUDIONET_NAME_UDP_UNICAST_PORT, "uuport"},
      {AUDIONET_NAME_NODE_PATH, "np"},          {AUDIONET_NAME_FILTER, "flt"},
      {AUDIONET_NODE_BASE, "ansbase"},          {AUDIONET_NODE_SERVER_DATA, "serverdata"},
      {AUDIONET_NODE_STREAMS, "streams"},       {AUDIONET_NODE_SUBSCRIBERS, "subs"},
  };
  // Each constant is compared against its literal text.
  for (const Case& c : cases) EXPECT_EQ(c.constant, c.text);
}

}  // namespace
}  // namespace audionet
