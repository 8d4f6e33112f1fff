/*
 * Tests of ZLibCodec: round trips at every level for both block kinds, the framed block layout,
 * how continuing 'zlib' blocks chain while independent 'zlic' blocks reset, header parsing, and
 * rejection of malformed peer blocks with the expected status and debug log line. Helpers make
 * deterministic payloads (noise that compresses badly, repetitive text that compresses well), copy
 * ByteBuffers into vectors and rewrite a block's declared size. The stepped inflation
 * (BeginInflate, then ContinueInflate until done) and the stream-to-stream variants over an
 * in-memory DataIO are checked against the one-call variants. Most tests build their own codecs,
 * because a codec's deflate and inflate history carries from one call to the next; LogCapture
 * collects the codec's log lines so each failure's reason can be checked.
 */
#include "kit/zlib/ZLibCodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kit/dataio/DataIO.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using Bytes = std::vector<uint8_t>;

// Deterministic noise: compresses badly, so deflate works at its size bound.
Bytes NoiseBytes(size_t count, uint32_t seed) {
  // A linear congruential step per byte, keeping the top eight bits of the state, so the same
  // count and seed always give the same bytes.
  Bytes bytes(count);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Repetitive text: compresses well, with long back references.
Bytes TextBytes(size_t count, uint32_t seed) {
  static const char kWords[] = "pulse node gateway session message field inflate deflate ";
  Bytes bytes(count);
  // Index (i * 7 + seed + i / 97) modulo the 57 letters (sizeof minus the terminating NUL); the i
  // / 97 term shifts the pattern every 97 bytes. With seed 1, byte 0 takes index 1 and byte 97
  // takes index 681 mod 57 = 54.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(kWords[(i * 7 + seed + i / 97) % (sizeof(kWords) - 1)]);
  return bytes;
}

// Copies only the bytes in use (GetNumBytes), not the buffer's whole allocation.
Bytes Of(const ByteBuffer& buffer) {
  return Bytes(buffer.GetBuffer(), buffer.GetBuffer() + buffer.GetNumBytes());
}

// One block as a byte vector; fails the test when Deflate fails.
Bytes DeflateBlock(ZLibCodec& codec, const Bytes& raw, bool independent) {
  // Deflate refuses a null pointer, and an empty vector's data() may be null, so an empty payload
  // passes the address of this local byte with a count of 0.
  const uint8_t none = 0;  // a null pointer is refused even for no bytes
  const ByteBufferRef block =
      codec.Deflate(raw.empty() ? &none : raw.data(), static_cast<uint32_t>(raw.size()), independent);
  // EXPECT rather than ASSERT so the helper can still return; the empty vector it then returns
  // fails any later inflation.
  EXPECT_TRUE(block) << "Deflate failed: " << block.GetStatus().GetText();
  return block ? Of(*block) : Bytes();
}

// Returns the Inflate status; raw is written only on success, so after a failure it keeps what it
// held before.
Status InflateBlock(ZLibCodec& codec, const Bytes& block, Bytes* raw = nullptr,
                    uint32_t limit = ZLibCodec::kDefaultMaxInflatedSize) {
  const ByteBufferRef result = codec.Inflate(block.data(), static_cast<uint32_t>(block.size()), limit);
  if (result && raw != nullptr) *raw = Of(*result);
  return result.GetStatus();
}

// Lowest byte first, the order the block header uses for both of its words.
void PutLittleEndian32(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The block with its declared raw size replaced.
Bytes WithDeclaredSize(Bytes block, uint32_t rawSize) {
  // Bytes 4..7 of a block hold its declared raw size; the block must have at least 8 bytes, and it
  // is taken by value so the caller's copy stays as it was.
  PutLittleEndian32(rawSize, block.data() + 4);
  return block;
}

// A blocking byte channel in memory: reads take from `input` (at most maxBytesPerCall at a
// time, nothing once it is used up), writes append to `output`. Either side can be made to fail.
class MemoryDataIO : public DataIO {
 public:
  // The default per-call limit of UINT32_MAX means reads and writes are never cut short.
  explicit MemoryDataIO(Bytes in = Bytes(), uint32_t maxPerCall = UINT32_MAX)
      : input(std::move(in)), maxBytesPerCall(maxPerCall) {}

  IoResult Read(void* buffer, uint32_t size) override {
    // The error is returned before any byte moves, so the read position stays where it was.
    if (readError.IsError()) return readError;
    // Never reads past the end: readPosition only ever advances by count. Once the input is used
    // up the read returns 0, which the codec's stream variants report as "I/O Error".
    const size_t count = std::min<size_t>({size, maxBytesPerCall, input.size() - readPosition});
    if (count > 0) std::memcpy(buffer, input.data() + readPosition, count);
    readPosition += count;
    return static_cast<int32_t>(count);
  }

  IoResult Write(const void* buffer, uint32_t size) override {
    if (writeError.IsError()) return writeError;
    // Takes at most maxBytesPerCall bytes, so the codec must loop over partial writes.
    const uint32_t count = std::min(size, maxBytesPerCall);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    output.insert(output.end(), bytes, bytes + count);
    return static_cast<int32_t>(count);
  }

  void Shutdown() override {}
  // No socket to select on: this channel is in memory and never blocks.
  const ConstSocketRef& GetReadSelectSocket() const override { return GetNullSocket(); }
  const ConstSocketRef& GetWriteSelectSocket() const override { return GetNullSocket(); }

  Bytes input;
  size_t readPosition = 0;
  Bytes output;
  uint32_t maxBytesPerCall;
  // Set to an error status to make every later read (or, below, write) fail with exactly that
  // status.
  Status readError;
  Status writeError;
};

// Levels below 0 become 0 and levels above 9 become 9; the ones in range stay.
TEST(ZLibCodecTest, CompressionLevelIsClamped) {
  const struct {
    int32_t given;
    int32_t expected;
  } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {6, 6}, {9, 9}, {12, 9}};
  for (const auto& c : cases) {
    ZLibCodec codec(c.given);
    EXPECT_EQ(codec.GetCompressionLevel(), c.expected) << "level " << c.given;
  }
}

TEST(ZLibCodecTest, RoundTripsAtEveryLevelForBothBlockKinds) {
  // Sizes around the start size of the inflate buffer and past several of its doublings.
  const std::vector<Bytes> payloads = {
      Bytes(), Bytes{42}, TextBytes(1000, 1), NoiseBytes(65536, 2), TextBytes(65537, 3),
      NoiseBytes(300000, 4), TextBytes(700000, 5)};
  // A new sender and receiver for each level and block kind, because continuing blocks tie all
  // payloads of a pair into one ordered chain.
  for (int32_t level = 0; level <= 9; ++level) {
    for (const bool independent : {false, true}) {
      ZLibCodec sender(level);
      ZLibCodec receiver(9 - level);  // the receiver's own level does not matter
      for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes block = DeflateBlock(sender, payloads[i], independent);
        // Starts at the opposite value so the check below proves GetInflatedSize really wrote it.
        bool isIndependent = !independent;
        ASSERT_EQ(ZLibCodec::GetInflatedSize(block.data(), static_cast<uint32_t>(block.size()),
                                             &isIndependent),
                  static_cast<int32_t>(payloads[i].size()));
        EXPECT_EQ(isIndependent, independent);
        Bytes raw;
        ASSERT_EQ(InflateBlock(receiver, block, &raw), StatusOK)
            << "level " << level << (independent ? " zlic" : " zlib") << " payload " << i;
        EXPECT_TRUE(raw == payloads[i]) << "level " << level << " payload " << i << " changed";
      }
    }
  }
}

TEST(ZLibCodecTest, CompressesRepetitiveData) {
  ZLibCodec codec(6);
  const Bytes raw = TextBytes(100000, 7);
  const Bytes block = DeflateBlock(codec, raw, true);
  // 100000 bytes of repetitive text must shrink to under 10000.
  EXPECT_LT(block.size(), raw.size() / 10);
}

TEST(ZLibCodecTest, BlockLayoutLeavesTheCallersRooms) {
  const Bytes raw = TextBytes(500, 9);
  for (const bool independent : {false, true}) {
    ZLibCodec codec(5);
    // Header room 8, no footer room: bytes 0..7 are the caller's room, 8..11 the magic word,
    // 12..15 the raw size.
    const ByteBufferRef block = codec.Deflate(raw.data(), 500, independent, 8, 0);
    ASSERT_TRUE(block);
    const uint8_t* bytes = block->GetBuffer();
    // The lowest byte of the magic word comes first; an independent block's magic is one higher,
    // so only that byte differs.
    const uint8_t magic[4] = {independent ? uint8_t{0x63} : uint8_t{0x62}, 0x69, 0x6C, 0x7A};
    EXPECT_EQ(std::memcmp(bytes + 8, magic, 4), 0) << "magic word, little-endian";
    // 500 is 0x000001F4, written lowest byte first.
    const uint8_t rawSize[4] = {0xF4, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes + 12, rawSize, 4), 0) << "raw size 500, little-endian";
    EXPECT_EQ(std::memcmp(bytes, "\0\0\0\0\0\0\0\0", 8), 0) << "header room is zero-filled";

    // The same block made with rooms on both sides: the rooms wrap an identical block.
    ZLibCodec twin(5);
    const ByteBufferRef roomy = twin.Deflate(raw.data(), 500, independent, 3, 5);
    ASSERT_TRUE(roomy);
    // The block without its 8-byte room, plus 3 bytes in front and 5 behind.
    ASSERT_EQ(roomy->GetNumBytes(), block->GetNumBytes() - 8 + 3 + 5);
    // A fresh codec at the same level deflating the same bytes gives the same output, so the part
    // past the rooms matches byte for byte.
    EXPECT_EQ(std::memcmp(roomy->GetBuffer() + 3, bytes + 8, block->GetNumBytes() - 8), 0);
    EXPECT_EQ(std::memcmp(roomy->GetBuffer() + roomy->GetNumBytes() - 5, "\0\0\0\0\0", 5), 0);

    // Header room 8: bytes 8..15 are the block header, the rest is deflate output.
    ZLibCodec reader(0);
    Bytes decoded;
    // The room is stripped first, since Inflate expects the block header at offset 0.
    EXPECT_EQ(InflateBlock(reader, Bytes(bytes + 8, bytes + block->GetNumBytes()), &decoded), StatusOK);
    EXPECT_TRUE(decoded == raw);
  }
}

TEST(ZLibCodecTest, ChainedBlocksDecodeInOrderOnly) {
  ZLibCodec sender(6);
  const Bytes first = TextBytes(20000, 1);
  const Bytes second = TextBytes(20000, 1);  // the same text: the second block refers back
  const Bytes firstBlock = DeflateBlock(sender, first, false);
  const Bytes secondBlock = DeflateBlock(sender, second, false);
  // The second block's deflate data can point back into the first block's text, which the sender's
  // stream still holds.
  EXPECT_LT(secondBlock.size(), firstBlock.size()) << "the second block should lean on the first";

  ZLibCodec inOrder(6);
  Bytes raw;
  ASSERT_EQ(InflateBlock(inOrder, firstBlock, &raw), StatusOK);
  EXPECT_TRUE(raw == first);
  ASSERT_EQ(InflateBlock(inOrder, secondBlock, &raw), StatusOK);
  EXPECT_TRUE(raw == second);

  LogCapture log;
  ZLibCodec fresh(6);
  // A fresh codec lacks the history the block points into, so inflation fails with a debug line
  // naming the codec.
  EXPECT_EQ(InflateBlock(fresh, secondBlock), ZLibError) << "a continuing block alone must fail";
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "ZLibCodec")) << log.Dump();

  ZLibCodec swapped(6);
  EXPECT_EQ(InflateBlock(swapped, secondBlock), ZLibError);
  // The failed block left this inflate stream out of step, so even the block that should have come
  // first is refused.
  EXPECT_EQ(InflateBlock(swapped, firstBlock), ZLibError) << "the stream is out of step for good";
}

TEST(ZLibCodecTest, IndependentBlockRestartsTheChain) {
  ZLibCodec sender(3);
  const std::vector<Bytes> payloads = {TextBytes(3000, 1), TextBytes(3000, 2), TextBytes(3000, 3),
                                       TextBytes(3000, 4)};
  // Block 2 resets the sender's stream; block 3 continues from block 2 only.
  const std::vector<bool> independent = {false, false, true, false};
  std::vector<Bytes> blocks;
  for (size_t i = 0; i < payloads.size(); ++i) {
    blocks.push_back(DeflateBlock(sender, payloads[i], independent[i]));
  }
  // A receiver that joins at the independent block decodes it and what continues from it.
  ZLibCodec lateJoiner(3);
  Bytes raw;
  // This receiver never saw blocks 0 and 1, and does not need them.
  ASSERT_EQ(InflateBlock(lateJoiner, blocks[2], &raw), StatusOK);
  EXPECT_TRUE(raw == payloads[2]);
  ASSERT_EQ(InflateBlock(lateJoiner, blocks[3], &raw), StatusOK);
  EXPECT_TRUE(raw == payloads[3]);
}

TEST(ZLibCodecTest, IndependentBlocksDecodeInAnyOrderAndAnyStreamState) {
  ZLibCodec sender(9);
  std::vector<Bytes> payloads;
  std::vector<Bytes> blocks;
  for (uint32_t i = 0; i < 4; ++i) {
    payloads.push_back(TextBytes(5000 + i, i));
    blocks.push_back(DeflateBlock(sender, payloads.back(), true));
  }
  ZLibCodec receiver(9);
  // Out of order and with a repeat: each independent block resets the receiver's stream before
  // decoding, so earlier blocks do not matter.
  for (const size_t i : {3u, 1u, 0u, 2u, 2u}) {
    Bytes raw;
    ASSERT_EQ(InflateBlock(receiver, blocks[i], &raw), StatusOK) << "block " << i;
    EXPECT_TRUE(raw == payloads[i]) << "block " << i;
  }

  // A receiver whose stream broke on garbage still takes an independent block.
  LogCapture log;
  Bytes garbage = blocks[0];
  // Turns the first magic byte into the continuing form, so no reset happens.
  garbage[0] = 0x62;  // now a continuing block...
  // XOR from byte 8 on keeps the header valid, so the failure comes from inflating the data.
  for (size_t i = 8; i < garbage.size(); ++i) garbage[i] ^= 0x5A;  // ...of nonsense
  ASSERT_TRUE(InflateBlock(receiver, garbage).IsError());
  Bytes raw;
  // The independent block resets the broken stream and decodes.
  ASSERT_EQ(InflateBlock(receiver, blocks[1], &raw), StatusOK);
  EXPECT_TRUE(raw == payloads[1]);
}

TEST(ZLibCodecTest, GetInflatedSizeReadsOnlyValidHeaders) {
  // Declared sizes: 0x10 = 16 for 'zlic', 0x100 = 256 for 'zlib'; 0x64 in the next row matches
  // neither magic word.
  const uint8_t zlic[8] = {0x63, 0x69, 0x6C, 0x7A, 0x10, 0x00, 0x00, 0x00};
  const uint8_t zlib[8] = {0x62, 0x69, 0x6C, 0x7A, 0x00, 0x01, 0x00, 0x00};
  const uint8_t badMagic[8] = {0x64, 0x69, 0x6C, 0x7A, 0x10, 0x00, 0x00, 0x00};
  // 0x80000000 (2^31) is the first size refused; the row below holds 0x7FFFFFFF, the largest
  // accepted.
  const uint8_t huge[8] = {0x62, 0x69, 0x6C, 0x7A, 0x00, 0x00, 0x00, 0x80};
  const uint8_t largest[8] = {0x62, 0x69, 0x6C, 0x7A, 0xFF, 0xFF, 0xFF, 0x7F};
  const struct {
    const char* name;
    const uint8_t* block;
    uint32_t size;
    int32_t expected;
    bool independent;
  } cases[] = {
      {"null", nullptr, 8, -1, false},
      {"seven bytes", zlic, 7, -1, false},
      {"zlic", zlic, 8, 16, true},
      {"zlib", zlib, 8, 256, false},
      {"bad magic", badMagic, 8, -1, false},
      {"2^31", huge, 8, -1, false},
      {"2^31 - 1", largest, 8, 0x7FFFFFFF, false},
  };
  for (const auto& c : cases) {
    // Each case is checked both with and without optIndependent, which must read false whenever -1
    // is returned.
    bool independent = !c.independent;
    EXPECT_EQ(ZLibCodec::GetInflatedSize(c.block, c.size, &independent), c.expected) << c.name;
    EXPECT_EQ(independent, c.independent) << c.name;
    EXPECT_EQ(ZLibCodec::GetInflatedSize(c.block, c.size), c.expected) << c.name;
  }
}

TEST(ZLibCodecTest, MalformedBlocksFailWithALogLine) {
  const Bytes raw = TextBytes(4000, 11);
  ZLibCodec sender(6);
  const Bytes good = DeflateBlock(sender, raw, true);
  ASSERT_GT(good.size(), 20u);
  const uint32_t rawSize = static_cast<uint32_t>(raw.size());

  Bytes badMagic = good;
  // Changes the last magic byte, so neither magic word matches.
  badMagic[3] = 0x7B;
  Bytes corrupt = good;
  // Inverts every third byte from offset 10, leaving the header and the first two data bytes
  // alone.
  for (size_t i = 10; i < corrupt.size(); i += 3) corrupt[i] = static_cast<uint8_t>(~corrupt[i]);
  Bytes trailing = good;
  // Three bytes after the block's last flush, which must make the block fail.
  trailing.insert(trailing.end(), {0x01, 0x02, 0x03});

  const struct {
    const char* name;
    Bytes block;
    uint32_t limit;
    Status expected;
    const char* logFragment;
  } cases[] = {
      {"bad magic", badMagic, ZLibCodec::kDefaultMaxInflatedSize, BadArgument, "not a valid block header"},
      {"header cut short", Bytes(good.begin(), good.begin() + 7), ZLibCodec::kDefaultMaxInflatedSize,
       BadArgument, "7 bytes are not a valid block header"},
      {"header only", Bytes(good.begin(), good.begin() + 8), ZLibCodec::kDefaultMaxInflatedSize,
       ZLibError, "inflate() failed"},
      {"data cut short", Bytes(good.begin(), good.end() - 10), ZLibCodec::kDefaultMaxInflatedSize,
       ZLibError, "its header declares 4000"},
      {"flush marker missing", Bytes(good.begin(), good.end() - 4),
       ZLibCodec::kDefaultMaxInflatedSize, ZLibError, "does not end at a flush point"},
      {"declared size 2^31", WithDeclaredSize(good, 0x80000000u), ZLibCodec::kDefaultMaxInflatedSize,
       BadArgument, "not a valid block header"},
      {"declared size above the limit", good, rawSize - 1, BadData, "more than the limit of 3999"},
      {"declared size above the default limit", WithDeclaredSize(good, 16 * 1024 * 1024 + 1),
       ZLibCodec::kDefaultMaxInflatedSize, BadData, "more than the limit of 16777216"},
      {"declared one byte more", WithDeclaredSize(good, rawSize + 1),
       ZLibCodec::kDefaultMaxInflatedSize, ZLibError, "gave 4000 raw bytes, its header declares 4001"},
      {"declared one byte less", WithDeclaredSize(good, rawSize - 1),
       ZLibCodec::kDefaultMaxInflatedSize, ZLibError, "left over after 3999 raw bytes"},
      {"declared zero", WithDeclaredSize(good, 0), ZLibCodec::kDefaultMaxInflatedSize, ZLibError,
       "left over after 0 raw bytes"},
      {"corrupt data", corrupt, ZLibCodec::kDefaultMaxInflatedSize, ZLibError, "inflate() failed"},
      {"trailing garbage", trailing, ZLibCodec::kDefaultMaxInflatedSize, ZLibError,
       "does not end at a flush point"},
  };
  // A fresh capture and codec per case, so the log line found belongs to that case.
  for (const auto& c : cases) {
    LogCapture log;
    ZLibCodec receiver(6);
    EXPECT_EQ(InflateBlock(receiver, c.block, nullptr, c.limit), c.expected) << c.name;
    EXPECT_TRUE(log.Contains(LogLevel::Debug, c.logFragment)) << c.name << ": " << log.Dump();
  }

  // The untouched block passes, also at a limit of exactly its size.
  ZLibCodec receiver(6);
  // The limit is inclusive: a block declaring exactly 4000 bytes passes a limit of 4000.
  EXPECT_EQ(InflateBlock(receiver, good, nullptr, rawSize), StatusOK);
  LogCapture log;
  // A null block with a non-zero size fails the header check just like a short one.
  EXPECT_TRUE(receiver.Inflate(nullptr, 100).GetStatus() == BadArgument);
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "not a valid block header")) << log.Dump();
}

TEST(ZLibCodecTest, DataThatDecodesPastTheDeclaredSizeFails) {
  // Long runs end in long back references, so many cut points fall inside a match; every
  // declared size short of the truth must be refused, however the data ends.
  const Bytes raw(3000, 'a');
  ZLibCodec sender(9);
  const Bytes good = DeflateBlock(sender, raw, true);
  size_t stoppedShortOfAFlushPoint = 0;
  // 300 short declarations times 5 cut lengths: 1500 inflations, each on a fresh codec.
  for (uint32_t shortBy = 1; shortBy <= 300; ++shortBy) {
    for (size_t cut = 0; cut <= 4; ++cut) {
      const Bytes block(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut));
      LogCapture log;
      ZLibCodec receiver(9);
      EXPECT_EQ(InflateBlock(receiver, WithDeclaredSize(block, 3000 - shortBy)), ZLibError)
          << "short by " << shortBy << ", " << cut << " bytes cut";
      // Each failure logs exactly one debug line.
      EXPECT_EQ(log.Count(LogLevel::Debug, "ZLibCodec "), 1u) << log.Dump();
      // Counts the failures reported as ending before a flush point; the check after the loops
      // requires at least one, so that path is reached as well as the others.
      stoppedShortOfAFlushPoint += log.Count("does not end at a flush point");
    }
  }
  EXPECT_GT(stoppedShortOfAFlushPoint, 0u) << "no case ran out of data before its flush point";
}

TEST(ZLibCodecTest, ADeclaredSizeAloneNeverSizesTheOutput) {
  // A tiny block that claims 16 MiB: the output holds only what the data really produced.
  const Bytes raw = TextBytes(100, 1);
  ZLibCodec sender(6);
  // Declares 16777216 bytes, which the limit test above shows is the default limit itself, so the
  // header passes and only the data can refute the claim.
  const Bytes liar = WithDeclaredSize(DeflateBlock(sender, raw, true), 16 * 1024 * 1024);
  ByteBuffer out;
  ZLibCodec receiver(6);
  LogCapture log;
  EXPECT_EQ(receiver.Inflate(liar.data(), static_cast<uint32_t>(liar.size()), out), ZLibError);
  // Allocating at most 64 KiB shows the buffer grew with the roughly 100 bytes produced, not with
  // the 16 MiB claimed.
  EXPECT_LE(out.GetNumAllocatedBytes(), 64u * 1024u) << "the claim decided the allocation";
  EXPECT_TRUE(log.Contains("header declares 16777216")) << log.Dump();
}

TEST(ZLibCodecTest, ABlockEndingItsStreamStillDecodes) {
  // A peer may finish its stream instead of flushing it; such a block decodes, but nothing may
  // follow the stream's end.
  const Bytes raw = TextBytes(2000, 5);
  // compressBound gives compress2's worst-case output size; the vector is cut down to the real
  // size once it is known.
  Bytes data(compressBound(static_cast<uLong>(raw.size())));
  uLongf dataSize = static_cast<uLongf>(data.size());
  // compress2 writes a complete zlib stream that ends the stream rather than flushing it.
  ASSERT_EQ(compress2(data.data(), &dataSize, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  data.resize(dataSize);
  // The independent magic word and a zero size, which the next line replaces with 2000.
  Bytes block = {0x63, 0x69, 0x6C, 0x7A, 0, 0, 0, 0};
  PutLittleEndian32(static_cast<uint32_t>(raw.size()), block.data() + 4);
  block.insert(block.end(), data.begin(), data.end());

  ZLibCodec receiver(6);
  Bytes decoded;
  ASSERT_EQ(InflateBlock(receiver, block, &decoded), StatusOK);
  EXPECT_TRUE(decoded == raw);
  // One byte after the stream's end, which must make the block fail.
  block.push_back(0x00);
  LogCapture log;
  EXPECT_EQ(InflateBlock(receiver, block), ZLibError);
}

TEST(ZLibCodecTest, CallerBufferVariants) {
  const Bytes raw = NoiseBytes(70000, 3);
  ZLibCodec sender(2);
  ZLibCodec receiver(2);
  ByteBuffer block;
  ByteBuffer decoded;
  // One independent block, then two that continue it: the receiver sees them in order, and both
  // caller buffers are reused and resized each time.
  for (const bool independent : {true, false, false}) {
    // Header room 2 and footer room 1, so the block starts at offset 2 and is 3 bytes shorter than
    // the buffer.
    ASSERT_EQ(sender.Deflate(raw.data(), 70000, independent, block, 2, 1), StatusOK);
    EXPECT_EQ(block.GetBuffer()[2], independent ? 0x63 : 0x62);
    ASSERT_EQ(receiver.Inflate(block.GetBuffer() + 2, block.GetNumBytes() - 3, decoded), StatusOK);
    EXPECT_TRUE(Of(decoded) == raw);
  }
  // A null pointer is refused even with zero bytes, by both Deflate variants.
  EXPECT_EQ(sender.Deflate(nullptr, 0, true, block), BadArgument);
  EXPECT_FALSE(sender.Deflate(nullptr, 0, true));
  EXPECT_EQ(sender.Deflate(nullptr, 0, true).GetStatus(), BadArgument);
}

// Inflates block in steps of at most `step` raw bytes after `room` bytes for the caller; the
// number of ContinueInflate calls it took, or -1 on failure (status in retStatus).
int InflateInSteps(ZLibCodec& codec, const Bytes& block, uint32_t step, uint32_t room, Bytes& raw,
                   Status& retStatus) {
  ByteBuffer out;
  retStatus = codec.BeginInflate(block.data(), static_cast<uint32_t>(block.size()), out,
                                 ZLibCodec::kDefaultMaxInflatedSize, room);
  // A failed BeginInflate means no ContinueInflate is made.
  if (retStatus.IsError()) return -1;
  int calls = 0;
  for (bool done = false; !done;) {
    EXPECT_TRUE(codec.IsInflating());
    retStatus = codec.ContinueInflate(out, step, done);
    ++calls;
    if (retStatus.IsError()) return -1;
    // Done and still inflating must never both hold after a call.
    EXPECT_FALSE(codec.IsInflating() && done);
  }
  // The first room bytes have unspecified content; only the raw bytes after them are compared.
  raw.assign(out.GetBuffer() + room, out.GetBuffer() + out.GetNumBytes());
  return calls;
}

TEST(ZLibCodecTest, InflatingInStepsGivesTheSameBytesAsInOneGo) {
  struct Case {
    const char* name;
    Bytes raw;
    uint32_t step;
    uint32_t room;
    int calls;
  };
  // Expected calls: 300000 / 65536 is about 4.6, so 5; 300000 / 100000 is 3; 70000 fits one 1 MiB
  // step; 3145733 / 1048576 is just over 3, so 4.
  const Case cases[] = {
      {"text, 64 KiB steps", TextBytes(300000, 2), 64 * 1024, 0, 5},
      {"text, header room", TextBytes(300000, 2), 100000, 8, 3},
      {"noise, one step", NoiseBytes(70000, 4), 1 << 20, 8, 1},
      {"zeros, 1 MiB steps", Bytes(3 * 1024 * 1024 + 5, 0), 1 << 20, 8, 4},
  };
  for (const Case& c : cases) {
    ZLibCodec sender(9);
    ZLibCodec receiver(9);
    // Chained blocks too: the stream's history carries across a stepped inflation.
    for (const bool independent : {true, false}) {
      const Bytes block = DeflateBlock(sender, c.raw, independent);
      Bytes decoded;
      Status status;
      EXPECT_EQ(InflateInSteps(receiver, block, c.step, c.room, decoded, status), c.calls) << c.name;
      EXPECT_EQ(status, StatusOK) << c.name;
      EXPECT_TRUE(decoded == c.raw) << c.name;
      EXPECT_FALSE(receiver.IsInflating()) << c.name;
    }
  }
}

TEST(ZLibCodecTest, InflatingInStepsKeepsEveryCheckOfAWholeBlock) {
  const Bytes raw(200000, 'a');
  ZLibCodec sender(9);
  const Bytes good = DeflateBlock(sender, raw, true);
  struct Case {
    const char* name;
    Bytes block;
    Status expected;
    const char* logged;
  };
  Bytes trailing = good;
  trailing.push_back(0x00);
  const Case cases[] = {
      {"declares less than its data", WithDeclaredSize(good, 150000), ZLibError, "ZLibCodec "},
      {"declares more than its data", WithDeclaredSize(good, 250000), ZLibError, "header declares 250000"},
      {"bytes after the block", trailing, ZLibError, "ZLibCodec "},
      {"over the limit", WithDeclaredSize(good, ZLibCodec::kDefaultMaxInflatedSize + 1), BadData, "more than the limit"},
      {"not a block", Bytes(4, 0), BadArgument, "not a valid block header"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ZLibCodec receiver(9);
    Bytes decoded;
    Status status;
    EXPECT_EQ(InflateInSteps(receiver, c.block, 16 * 1024, 8, decoded, status), -1) << c.name;
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name << log.Dump();
    // Every failure ends the inflation.
    EXPECT_FALSE(receiver.IsInflating()) << c.name;
  }
  ZLibCodec idle(9);
  ByteBuffer out;
  bool done = true;
  // ContinueInflate with no inflation begun gives BadObject and clears retDone.
  EXPECT_EQ(idle.ContinueInflate(out, 1024, done), BadObject) << "no inflation was begun";
  EXPECT_FALSE(done);
}

TEST(ZLibCodecTest, SteppedInflationGrowsItsOutputWithWhatIsProduced) {
  // A step's output room follows the bytes produced, not the block's declared size.
  const Bytes raw(5 * 1024 * 1024, 0);
  ZLibCodec sender(9);
  const Bytes block = DeflateBlock(sender, raw, true);
  ZLibCodec receiver(9);
  ByteBuffer out;
  ASSERT_EQ(receiver.BeginInflate(block.data(), static_cast<uint32_t>(block.size()), out), StatusOK);
  // With the default header room of 0, the output starts empty.
  EXPECT_EQ(out.GetNumBytes(), 0u);
  bool done = false;
  ASSERT_EQ(receiver.ContinueInflate(out, 100 * 1000, done), StatusOK);
  EXPECT_FALSE(done);
  // After a 100000-byte step of a 5 MiB block, at most 128 KiB are allocated: growth follows the
  // bytes produced.
  EXPECT_LE(out.GetNumAllocatedBytes(), 128u * 1024u) << "grown past what was produced";
  while (!done) ASSERT_EQ(receiver.ContinueInflate(out, 1 << 20, done), StatusOK);
  EXPECT_EQ(out.GetNumBytes(), raw.size());
  EXPECT_TRUE(Of(out) == raw);
}

TEST(ZLibCodecTest, EmptyPayloadMakesAValidBlock) {
  ZLibCodec sender(4);
  const uint8_t none = 0;
  const ByteBufferRef block = sender.Deflate(&none, 0, false);
  ASSERT_TRUE(block);
  // Even with no input, the block holds deflate output after its header.
  EXPECT_GT(block->GetNumBytes(), 8u);
  ZLibCodec receiver(4);
  const ByteBufferRef raw = receiver.Inflate(block->GetBuffer(), block->GetNumBytes());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->GetNumBytes(), 0u);

  // zlib will not flush twice with no input in between, so a continuing empty block right
  // after another block fails; nothing was sent, so both streams stay in step.
  {
    LogCapture log;
    // A continuing empty block right after another block fails; no bytes were sent, so the next
    // block below still decodes.
    EXPECT_EQ(sender.Deflate(&none, 0, false).GetStatus(), ZLibError);
  }
  const Bytes next = TextBytes(300, 4);
  Bytes decoded;
  ASSERT_EQ(InflateBlock(receiver, DeflateBlock(sender, next, false), &decoded), StatusOK);
  EXPECT_TRUE(decoded == next);
  // An independent block resets the stream first, so an empty one succeeds even here.
  const ByteBufferRef freshStart = sender.Deflate(&none, 0, true);
  ASSERT_TRUE(freshStart) << "an independent empty block is fine";
}

TEST(ZLibCodecTest, SizesBeyondTheBlockFormatAreRefusedWhenDeflating) {
  ZLibCodec sender(1);
  const uint8_t one = 1;
  LogCapture log;
  // Both sizes are checked before a single raw byte is read.
  EXPECT_EQ(sender.Deflate(&one, 0x80000000u, true).GetStatus(), BadArgument)
      << "readers refuse raw sizes of 2^31 and more";
  // An error line is for the user: it names the codec, not its memory address.
  EXPECT_TRUE(log.Contains(LogLevel::Error,
                           "ZLibCodec: 2147483648 raw bytes are too many for one block\n"))
      << log.Dump();
  // Room this large plus the header and data would not fit in 32 bits, so the sizes are refused
  // before any work.
  EXPECT_EQ(sender.Deflate(&one, 1, true, UINT32_MAX - 20, 0).GetStatus(), BadArgument)
      << "a block that cannot fit in a buffer must not wrap around";
  // The codec is unharmed.
  EXPECT_TRUE(sender.Deflate(&one, 1, true));
}

TEST(ZLibCodecTest, UnavailableBuffersFailCleanly) {
  const Bytes raw = TextBytes(1000, 2);
  ZLibCodec sender(5);
  ZLibCodec receiver(5);
  const Bytes block = DeflateBlock(sender, raw, true);
  {
    LogCapture log;
    // The injection scope makes the buffer pool fail, so Deflate reports OutOfMemory with a
    // critical log line.
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(sender.Deflate(raw.data(), 1000, true).GetStatus(), OutOfMemory);
    EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "MEMORY ALLOCATION FAILURE")) << log.Dump();
  }
  {
    LogCapture log;
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(InflateBlock(receiver, block), OutOfMemory);
  }
  // Both codecs carry on once buffers are back.
  Bytes decoded;
  // Once the scopes end both codecs work again; the independent block also resets both streams.
  ASSERT_EQ(InflateBlock(receiver, DeflateBlock(sender, raw, true), &decoded), StatusOK);
  EXPECT_TRUE(decoded == raw);
}

TEST(ZLibCodecTest, StreamVariantsMakeAndReadTheSameBlocks) {
  // 100000 bytes of text followed by 50000 of noise: 150000 raw bytes.
  Bytes raw = TextBytes(100000, 6);
  const Bytes noise = NoiseBytes(50000, 6);
  raw.insert(raw.end(), noise.begin(), noise.end());
  const uint32_t rawSize = static_cast<uint32_t>(raw.size());

  ZLibCodec streamSender(6);
  ZLibCodec bufferReceiver(6);
  ZLibCodec streamReceiver(6);
  for (const bool independent : {true, false, false}) {
    // Odd piece sizes: partial reads and writes on both sides.
    MemoryDataIO source(raw, 1000);
    MemoryDataIO block;
    ASSERT_EQ(streamSender.Deflate(source, block, independent, rawSize), StatusOK);
    // Every raw byte was read from the source.
    EXPECT_EQ(source.readPosition, raw.size());
    bool isIndependent = !independent;
    ASSERT_EQ(ZLibCodec::GetInflatedSize(block.output.data(), static_cast<uint32_t>(block.output.size()),
                                         &isIndependent),
              static_cast<int32_t>(rawSize));
    EXPECT_EQ(isIndependent, independent);

    Bytes decoded;
    // A block made by the stream variant decodes in the buffer variant: the two share one format.
    ASSERT_EQ(InflateBlock(bufferReceiver, block.output, &decoded), StatusOK);
    EXPECT_TRUE(decoded == raw);

    // Reads of 777 and writes of 5000 bytes force partial transfers on both sides of the stream
    // inflater.
    MemoryDataIO blockSource(block.output, 777);
    MemoryDataIO rawDestination(Bytes(), 5000);
    // streamReceiver lives across the loop, so the two continuing blocks find the history of the
    // block before them.
    ASSERT_EQ(streamReceiver.Inflate(blockSource, rawDestination), StatusOK);
    EXPECT_TRUE(rawDestination.output == raw);
  }

  // And a block made in one piece reads back through a stream.
  ZLibCodec bufferSender(2);
  // An independent block from another codec, so streamReceiver's earlier history does not matter.
  MemoryDataIO blockSource(DeflateBlock(bufferSender, raw, true));
  MemoryDataIO rawDestination;
  ASSERT_EQ(streamReceiver.Inflate(blockSource, rawDestination), StatusOK);
  EXPECT_TRUE(rawDestination.output == raw);
}

TEST(ZLibCodecTest, StreamVariantsReportEveryFailure) {
  const Bytes raw = TextBytes(5000, 8);
  ZLibCodec sender(6);
  const Bytes good = DeflateBlock(sender, raw, true);
  const Status peerGone("Peer gone");

  {  // deflating
    LogCapture log;
    ZLibCodec codec(6);
    MemoryDataIO shortSource(raw);
    MemoryDataIO sink;
    // The source holds 5000 bytes but 6000 are asked for; the read that finds nothing left gives
    // IOError.
    EXPECT_EQ(codec.Deflate(shortSource, sink, true, 6000), IOError) << "the source ran dry";
    MemoryDataIO failingSource(raw);
    failingSource.readError = peerGone;
    EXPECT_EQ(codec.Deflate(failingSource, sink, true, 5000), peerGone);
    MemoryDataIO source(raw);
    MemoryDataIO failingSink;
    failingSink.writeError = peerGone;
    EXPECT_EQ(codec.Deflate(source, failingSink, true, 5000), peerGone);
    // 2^31 raw bytes are refused as BadArgument.
    EXPECT_EQ(codec.Deflate(source, sink, true, 0x80000000u), BadArgument);
  }

  Bytes badMagic = good;
  badMagic[0] = 0x00;
  Bytes corrupt = good;
  for (size_t i = 10; i < corrupt.size(); i += 3) corrupt[i] = static_cast<uint8_t>(~corrupt[i]);
  const struct {
    const char* name;
    Bytes block;
    uint32_t limit;
    Status readError;
    Status expected;
  } cases[] = {
      {"header cut short", Bytes(good.begin(), good.begin() + 5), 1 << 20, StatusOK, IOError},
      {"bad magic", badMagic, 1 << 20, StatusOK, BadData},
      {"above the limit", good, 4999, StatusOK, BadData},
      {"data cut short", Bytes(good.begin(), good.end() - 10), 1 << 20, StatusOK, IOError},
      {"declared one byte less", WithDeclaredSize(good, 4999), 1 << 20, StatusOK, ZLibError},
      {"declared one byte more", WithDeclaredSize(good, 5001), 1 << 20, StatusOK, IOError},
      {"corrupt data", corrupt, 1 << 20, StatusOK, ZLibError},
      {"read error", good, 1 << 20, peerGone, peerGone},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ZLibCodec receiver(6);
    MemoryDataIO source(c.block);
    source.readError = c.readError;
    MemoryDataIO sink;
    EXPECT_EQ(receiver.Inflate(source, sink, c.limit), c.expected) << c.name;
    EXPECT_TRUE(log.Contains(LogLevel::Debug, "ZLibCodec ")) << c.name << ": no log line";
    // However a case fails, no more raw bytes than the data really holds reach the sink.
    EXPECT_LE(sink.output.size(), 5000u) << c.name;
  }

  LogCapture log;
  ZLibCodec receiver(6);
  MemoryDataIO source(good);
  MemoryDataIO failingSink;
  failingSink.writeError = peerGone;
  // A write error reaches the caller unchanged.
  EXPECT_EQ(receiver.Inflate(source, failingSink), peerGone);
}

TEST(ZLibCodecTest, CodecsAreReferenceCounted) {
  ZLibCodecRef codec(new ZLibCodec(3));
  ZLibCodecRef other = codec;
  // Two references to one codec.
  EXPECT_EQ(codec->GetRefCount(), 2u);
  // Dropping one reference leaves the codec alive for the other.
  other.Reset();
  EXPECT_EQ(codec->GetCompressionLevel(), 3);
}

}  // namespace
}  // namespace kit
