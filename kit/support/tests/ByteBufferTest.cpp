/*
 * Tests a growable byte buffer: resizing with and without zero fill, appends and sets whose source
 * lies inside the buffer itself, clearing, swapping, equality, flattening as raw bytes, and pooled
 * buffers handed out by reference. A fixture covers a process-wide store of spare large blocks,
 * which buffers give back when they let go of a block and take again on later growth. Because the
 * store is shared, the fixture empties it before and after each test. The last test forces the
 * next pool allocation to fail and checks the logged critical error, including the caller's file
 * location.
 */
#include "kit/support/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

// An empty buffer has a null pointer, as the first test checks, so the zero case avoids building a
// string from null.
std::string Contents(const ByteBuffer& buffer) {
  return buffer.GetNumBytes() == 0
             ? std::string()
             : std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetNumBytes());
}

const uint8_t* AsBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

TEST(ByteBufferTest, ResizingKeepsOrDropsTheData) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.GetNumBytes(), 0u);
  EXPECT_EQ(buffer.GetBuffer(), nullptr);

  ASSERT_EQ(buffer.SetBuffer(AsBytes("abc"), 3), StatusOK);
  ASSERT_EQ(buffer.SetNumBytes(5, true), StatusOK);
  EXPECT_EQ(Contents(buffer), std::string("abc\0\0", 5)) << "growth keeps data and adds zeros";
  ASSERT_EQ(buffer.SetNumBytes(2, true), StatusOK);
  EXPECT_EQ(Contents(buffer), "ab");
  // After shrinking to 2, this grows to 4000 without fill, so only the size and allocation are
  // checked; the new bytes need not be zero.
  ASSERT_EQ(buffer.SetNumBytes(4000, false), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 4000u);
  // The allocation may be larger than requested, hence a lower bound rather than equality.
  EXPECT_GE(buffer.GetNumAllocatedBytes(), 4000u);
}

TEST(ByteBufferTest, UnfilledGrowthKeepsTheDataAndShrinksLikeSetNumBytes) {
  ByteBuffer buffer;
  // Zero unfilled bytes on an empty buffer must still succeed before any data arrives.
  ASSERT_EQ(buffer.SetNumBytesUnfilled(0), StatusOK);
  ASSERT_EQ(buffer.SetBuffer(AsBytes("abc"), 3), StatusOK);
  ASSERT_EQ(buffer.SetNumBytesUnfilled(64 * 1024), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 64u * 1024u);
  EXPECT_EQ(Contents(buffer).substr(0, 3), "abc") << "growth keeps the data";
  ASSERT_EQ(buffer.SetNumBytesUnfilled(2), StatusOK);
  EXPECT_EQ(Contents(buffer), "ab");
}

// Blocks above the spare store's largest size come from the system's pages: growing into them,
// through them and out of them by a new SetBuffer keeps every byte of data.
TEST(ByteBufferTest, LargeBlocksKeepTheDataAsTheyGrowAndAreReplaced) {
  const uint32_t largest = ByteBuffer::kMaxSpareBlockSize;
  ByteBuffer buffer;
  // Each byte is i * 7 + 3 cut to eight bits, so a copy that lands at the wrong offset will not
  // compare equal; half the largest spare size is the starting length.
  std::vector<uint8_t> pattern(largest / 2);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(buffer.SetBuffer(pattern.data(), static_cast<uint32_t>(pattern.size())), StatusOK);
  for (const uint32_t size : {largest + 1, 3 * largest, 16 * largest}) {
    SCOPED_TRACE(size);
    // Each size is larger than the one before, so every step grows the buffer; only the first
    // pattern.size() bytes are compared, because the tail byte set in the previous step becomes
    // interior data.
    ASSERT_EQ(buffer.SetNumBytes(size, true), StatusOK);
    ASSERT_EQ(buffer.GetNumBytes(), size);
    EXPECT_EQ(std::memcmp(buffer.GetBuffer(), pattern.data(), pattern.size()), 0);
    EXPECT_EQ(buffer.GetBuffer()[size - 1], 0) << "growth adds zeros";
    buffer.GetBuffer()[size - 1] = 0x5A;  // the whole block is writable
  }
  // Twenty times the largest size is more than any size reached in the loop.
  std::vector<uint8_t> larger(20 * largest, 0xA5);
  ASSERT_EQ(buffer.SetBuffer(larger.data(), static_cast<uint32_t>(larger.size())), StatusOK);
  EXPECT_EQ(std::memcmp(buffer.GetBuffer(), larger.data(), larger.size()), 0);
  buffer.Clear(true);
  EXPECT_EQ(buffer.GetBuffer(), nullptr);
}

TEST(ByteBufferTest, AppendGrowsAndMayAppendItsOwnBytes) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.AppendBytes(AsBytes("ab"), 2), StatusOK);
  ASSERT_EQ(buffer.AppendBytes(AsBytes("cd"), 2), StatusOK);
  ASSERT_EQ(buffer.AppendBytes(nullptr, 0), StatusOK);
  EXPECT_EQ(Contents(buffer), "abcd");
  // Each pass appends the whole buffer to itself while its source points into that same block,
  // doubling the length: 4 bytes after six doublings is 4 << 6 = 256.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(buffer.AppendBytes(buffer.GetBuffer(), buffer.GetNumBytes()), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 4u << 6);
  // The last 8 of the 256 bytes are two copies of abcd, because every doubling repeats the whole
  // content.
  EXPECT_EQ(Contents(buffer).substr(248), "abcdabcd");
  // A null source with a nonzero count appends that many zeros instead of reading anything.
  ASSERT_EQ(buffer.AppendBytes(nullptr, 2), StatusOK);
  EXPECT_EQ(Contents(buffer).substr(256), std::string(2, '\0')) << "null appends zeros";
}

TEST(ByteBufferTest, SetBufferFromItsOwnBytes) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetBuffer(AsBytes("hello"), 5), StatusOK);
  // The source overlaps the destination and starts one byte in, so the result drops the leading h.
  ASSERT_EQ(buffer.SetBuffer(buffer.GetBuffer() + 1, 4), StatusOK);
  EXPECT_EQ(Contents(buffer), "ello");
  ASSERT_EQ(buffer.SetBuffer(nullptr, 3), StatusOK);
  EXPECT_EQ(Contents(buffer), std::string(3, '\0'));
}

TEST(ByteBufferTest, ClearKeepsOrReleasesTheAllocation) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetNumBytes(100, false), StatusOK);
  // Clear() with no argument empties the contents but keeps the 100-byte allocation; Clear(true)
  // frees it and the pointer goes back to null.
  buffer.Clear();
  EXPECT_EQ(buffer.GetNumBytes(), 0u);
  EXPECT_EQ(buffer.GetNumAllocatedBytes(), 100u);
  buffer.Clear(true);
  EXPECT_EQ(buffer.GetNumAllocatedBytes(), 0u);
  EXPECT_EQ(buffer.GetBuffer(), nullptr);
}

TEST(ByteBufferTest, SwapContentsExchangesBytesAndAllocations) {
  ByteBuffer left;
  ByteBuffer right;
  ASSERT_EQ(left.SetBuffer(AsBytes("left"), 4), StatusOK);
  ASSERT_EQ(right.SetNumBytes(20000, true), StatusOK);
  const uint8_t* rightBytes = right.GetBuffer();
  // Swapping exchanges the blocks themselves, so left ends up with right's old pointer rather than
  // a copy of its bytes.
  left.SwapContents(right);
  EXPECT_EQ(left.GetBuffer(), rightBytes);
  EXPECT_EQ(left.GetNumBytes(), 20000u);
  EXPECT_EQ(left.GetNumAllocatedBytes(), 20000u);
  EXPECT_EQ(Contents(right), "left");
}

TEST(ByteBufferTest, EqualityComparesLengthAndBytes) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  // Empty against empty is equal, and a shorter prefix is not, so length is compared as well as
  // bytes.
  const Case cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false},
  };
  for (const Case& c : cases) {
    ByteBuffer left;
    ByteBuffer right;
    ASSERT_EQ(left.SetBuffer(AsBytes(c.left), static_cast<uint32_t>(std::strlen(c.left))), StatusOK);
    ASSERT_EQ(right.SetBuffer(AsBytes(c.right), static_cast<uint32_t>(std::strlen(c.right))), StatusOK);
    EXPECT_EQ(left == right, c.equal) << c.left << " vs " << c.right;
    EXPECT_EQ(left != right, !c.equal) << c.left << " vs " << c.right;
  }
}

TEST(ByteBufferTest, FlattensToItsBytesAndBack) {
  ByteBuffer source;
  // The NUL at index 3 checks that no string handling cuts the data short. Raw data flattens to
  // exactly its bytes with no length prefix, so the flattened size equals the byte count.
  ASSERT_EQ(source.SetBuffer(AsBytes("raw\0bytes"), 9), StatusOK);
  EXPECT_EQ(source.TypeCode(), TYPE_RAW_DATA_CODE);
  EXPECT_FALSE(source.IsFixedSize());
  ASSERT_EQ(source.FlattenedSize(), 9u);

  std::vector<uint8_t> flat(source.FlattenedSize());
  source.FlattenToBytes(flat.data(), static_cast<uint32_t>(flat.size()));
  EXPECT_EQ(std::string(flat.begin(), flat.end()), std::string("raw\0bytes", 9));

  ByteBuffer restored;
  // Filling restored first shows that unflattening replaces the existing content rather than
  // appending to it.
  ASSERT_EQ(restored.SetBuffer(AsBytes("old content"), 11), StatusOK);
  ASSERT_EQ(restored.UnflattenFromBytes(flat.data(), static_cast<uint32_t>(flat.size())), StatusOK);
  EXPECT_TRUE(restored == source);
}

TEST(ByteBufferTest, UnflattenTakesEveryRemainingByte) {
  const uint8_t input[] = {7, 'a', 'b', 'c'};
  ByteReader reader(input, sizeof(input));
  // Reading one byte first shows that Unflatten takes only what remains from the reader's position
  // and leaves nothing available.
  EXPECT_EQ(reader.ReadUint8(), 7u);
  ByteBuffer buffer;
  ASSERT_EQ(buffer.Unflatten(reader), StatusOK);
  EXPECT_EQ(Contents(buffer), "abc");
  EXPECT_EQ(reader.GetNumBytesAvailable(), 0u);

  // A reader over zero bytes unflattens to an empty buffer, replacing the earlier abc.
  ByteReader empty(input, 0);
  ASSERT_EQ(buffer.Unflatten(empty), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 0u);
}

TEST(ByteBufferTest, FlattenWritesThroughAChildWriter) {
  ByteBuffer item;
  ASSERT_EQ(item.SetBuffer(AsBytes("xy"), 2), StatusOK);
  uint8_t out[6] = {};
  ByteWriter writer(out, sizeof(out));
  // The caller writes the length word itself, and the buffer fills a child of exactly
  // FlattenedSize bytes; the output is 2 as a little-endian word, then x and y.
  writer.WriteUint32(item.FlattenedSize());
  ByteWriter child = writer.BeginChild(item.FlattenedSize());
  item.Flatten(child);
  writer.EndChild(child);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof(out)), std::string("\x02\0\0\0xy", 6));
}

TEST(ByteBufferTest, CopyFromAcceptsRawDataOnly) {
  ByteBuffer source;
  ASSERT_EQ(source.SetBuffer(AsBytes("copy me"), 7), StatusOK);
  ByteBuffer destination;
  ASSERT_EQ(destination.CopyFrom(source), StatusOK);
  EXPECT_TRUE(destination == source);
  EXPECT_NE(destination.GetBuffer(), source.GetBuffer()) << "a copy has its own bytes";
  // Copying from itself must succeed and leave the contents intact.
  EXPECT_EQ(destination.CopyFrom(destination), StatusOK);
  EXPECT_EQ(Contents(destination), "copy me");
}

TEST(ByteBufferTest, PooledBufferHoldsTheGivenBytesOrZeros) {
  // With a source pointer the pooled buffer copies the three bytes; without one it is zero-filled;
  // a size of zero still gives a valid reference.
  ByteBufferRef copied = GetPooledByteBuffer(3, AsBytes("xyz"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(Contents(*copied), "xyz");
  ByteBufferRef zeroed = GetPooledByteBuffer(4);
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(Contents(*zeroed), std::string(4, '\0'));
  ByteBufferRef empty = GetPooledByteBuffer(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetNumBytes(), 0u);
}

TEST(ByteBufferTest, PooledBufferIsReusedClearedAndLargeAllocationsReleased) {
  const ByteBuffer* smallAddress = nullptr;
  {
    ByteBufferRef small = GetPooledByteBuffer(100);
    ASSERT_TRUE(small);
    // The address is compared later to prove that the pool hands this same buffer back once the
    // reference goes out of scope.
    smallAddress = small.get();
  }
  {
    // Asking for zero bytes shows the returned buffer was emptied, while its 100-byte allocation
    // stayed with it.
    ByteBufferRef again = GetPooledByteBuffer(0);
    ASSERT_EQ(again.get(), smallAddress);
    EXPECT_EQ(again->GetNumBytes(), 0u) << "returned buffers come back empty";
    EXPECT_EQ(again->GetNumAllocatedBytes(), 100u) << "small allocations are kept for reuse";
    // Grows the allocation one byte past the limit the pool keeps, so the return at the end of
    // this scope triggers the release checked below.
    ASSERT_EQ(again->SetNumBytes(ByteBuffer::kMaxBytesKeptWhenPooled + 1, false), StatusOK);
  }
  ByteBufferRef third = GetPooledByteBuffer(0);
  ASSERT_EQ(third.get(), smallAddress);
  EXPECT_EQ(third->GetNumAllocatedBytes(), 0u) << "large allocations are released on return";
}

// ---- the spare store of large blocks ----

class ByteBufferSpareBlockTest : public ::testing::Test {
 protected:
  // The spare store is shared by every buffer in the process, so each test starts and ends with it
  // empty to keep its counts independent of other tests.
  ByteBufferSpareBlockTest() { ByteBuffer::ReleaseSpareBlocks(); }
  ~ByteBufferSpareBlockTest() override { ByteBuffer::ReleaseSpareBlocks(); }

  // Gives a block of numBytes to the store, full of `fill`; returns its address.
  static const uint8_t* GiveBlock(uint32_t numBytes, uint8_t fill) {
    ByteBuffer buffer;
    EXPECT_EQ(buffer.SetNumBytes(numBytes, false), StatusOK);
    std::memset(buffer.GetBuffer(), fill, numBytes);
    const uint8_t* address = buffer.GetBuffer();
    // Releasing the allocation lets go of the block; a block in the store's size range lands
    // there, so its address can be matched when it is taken again.
    buffer.Clear(true);
    return address;
  }

  // Gives count distinct blocks (all held at once first, so that none reuses another).
  static void GiveBlocks(uint32_t numBytes, uint32_t count) {
    std::vector<ByteBuffer> buffers(count);
    // All buffers are destroyed together when the vector goes out of scope at return, letting
    // every block go at once.
    for (ByteBuffer& buffer : buffers) EXPECT_EQ(buffer.SetNumBytes(numBytes, false), StatusOK);
  }
};

TEST_F(ByteBufferSpareBlockTest, ALargeBlockLetGoIsReusedWithoutItsOldBytesShowing) {
  const uint8_t* address = GiveBlock(64 * 1024, 0xAB);
  EXPECT_EQ(ByteBuffer::GetNumSpareBlocks(), 1u);
  EXPECT_EQ(ByteBuffer::GetNumSpareBlockBytes(), 64u * 1024u);

  // The 65536-byte block is within a quarter above 60000 (the bound would be 75000), so the spare
  // block qualifies.
  ByteBufferRef zeroed = GetPooledByteBuffer(60000);
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(zeroed->GetBuffer(), address) << "the spare block is taken";
  EXPECT_EQ(ByteBuffer::GetNumSpareBlocks(), 0u);
  EXPECT_EQ(zeroed->GetNumAllocatedBytes(), 60000u) << "what was asked for, however large the block";
  EXPECT_EQ(Contents(*zeroed), std::string(60000, '\0')) << "a pooled buffer's new bytes are zeros";
  // Shrinking to 10 and then regrowing to the full block checks that the regrown part holds zeros,
  // not the 0xAB fill from GiveBlock.
  ASSERT_EQ(zeroed->SetNumBytes(10, true), StatusOK);
  ASSERT_EQ(zeroed->SetNumBytes(65536, true), StatusOK);
  EXPECT_EQ(zeroed->GetBuffer(), address) << "growth within the block stays in place";
  EXPECT_EQ(Contents(*zeroed), std::string(65536, '\0')) << "grown bytes are zeros, not the old ones";

  zeroed.Reset();  // back to the pool: the block goes back to the store
  EXPECT_EQ(ByteBuffer::GetNumSpareBlocks(), 1u);
  // 65536 is far above 5000 * 1.25 = 6250, so the store keeps its block and this buffer gets
  // another one.
  ByteBufferRef copied = GetPooledByteBuffer(5000);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->GetBuffer(), address) << "a block of more than a quarter again is not handed out";
  EXPECT_EQ(ByteBuffer::GetNumSpareBlocks(), 1u);
}

TEST_F(ByteBufferSpareBlockTest, GrowingWithDataKeepsTheDataInASpareBlock) {
  // Growing keep me to 36000 unfilled takes this 40000-byte block, since 40000 is within 36000 *
  // 1.25 = 45000.
  const uint8_t* address = GiveBlock(40000, 0x5A);
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetBuffer(AsBytes("keep me"), 7), StatusOK);
  ASSERT_EQ(buffer.SetNumBytesUnfilled(36000), StatusOK);
  EXPECT_EQ(buffer.GetBuffer(), address);
  EXPECT_EQ(Contents(buffer).substr(0, 7), "keep me");
  // 39000 still fits the 40000-byte block, and the 3000 bytes added from 36000 on must be zeros,
  // not the 0x5A fill.
  ASSERT_EQ(buffer.SetNumBytes(39000, true), StatusOK);
  EXPECT_EQ(buffer.GetBuffer(), address) << "room left in the block";
  EXPECT_EQ(Contents(buffer).substr(0, 7), "keep me");
  EXPECT_EQ(Contents(buffer).substr(36000), std::string(3000, '\0'));
}

TEST_F(ByteBufferSpareBlockTest, TheStoreIsBoundedAndGivesBackItsOldestBlocksFirst) {
  struct Case {
    const char* name;
    uint32_t blockBytes;
    uint32_t numBlocks;
    uint32_t expectedBlocks;
  };
  const Case cases[] = {
      {"small blocks are freed", ByteBuffer::kMinSpareBlockSize - 1, 3, 0},
      {"blocks a pooled buffer would keep are kept when let go of", ByteBuffer::kMaxBytesKeptWhenPooled, 3, 3},
      {"blocks above the largest kept size are freed", ByteBuffer::kMaxSpareBlockSize + 1, 2, 0},
      {"the byte bound", ByteBuffer::kMaxSpareBlockSize, 9, ByteBuffer::kMaxSpareBlockBytes / ByteBuffer::kMaxSpareBlockSize},
      {"the block count bound", 8192, ByteBuffer::kMaxSpareBlocks + 5, ByteBuffer::kMaxSpareBlocks},
  };
  for (const Case& c : cases) {
    ByteBuffer::ReleaseSpareBlocks();
    // Each case starts from an empty store. Blocks below the minimum or above the largest kept
    // size are freed, and the byte and count bounds cap how many are kept; for example, nine
    // largest-size blocks leave kMaxSpareBlockBytes / kMaxSpareBlockSize of them.
    GiveBlocks(c.blockBytes, c.numBlocks);
    EXPECT_EQ(ByteBuffer::GetNumSpareBlocks(), c.expectedBlocks) << c.name;
    EXPECT_LE(ByteBuffer::GetNumSpareBlockBytes(), ByteBuffer::kMaxSpareBlockBytes) << c.name;
  }

  ByteBuffer::ReleaseSpareBlocks();
  (void)GiveBlock(100000, 1);  // the oldest
  // The count bound drops the oldest block when these arrive, and none of the 5000-byte blocks can
  // serve a 100000-byte request, so the count stays at the bound.
  GiveBlocks(5000, ByteBuffer::kMaxSpareBlocks);
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetNumBytes(100000, false), StatusOK);
  EXPECT_EQ(ByteBuffer::GetNumSpareBlocks(), ByteBuffer::kMaxSpareBlocks) << "not taken: it was pushed out";
}

TEST(ByteBufferTest, PoolFailureGivesAnEmptyReferenceWithOutOfMemory) {
  LogCapture log;
  log.SilenceConsole();
  // The scope makes the next pool allocation fail. The reference is then empty but carries
  // OutOfMemory, and the console is silenced so the expected critical log does not clutter test
  // output.
  ObjectPoolFailureInjection::Scope failNext(1);
  ByteBufferRef buffer = GetPooledByteBuffer(10);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.GetStatus(), OutOfMemory);
  EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!  (")) << log.Dump();
  EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ByteBufferTest.cpp:")) << "the caller's location";
}

}  // namespace
}  // namespace kit
