#include "kit/support/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;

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
  ASSERT_EQ(buffer.SetNumBytes(4000, false), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 4000u);
  EXPECT_GE(buffer.GetNumAllocatedBytes(), 4000u);
}

TEST(ByteBufferTest, UnfilledGrowthKeepsTheDataAndShrinksLikeSetNumBytes) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetNumBytesUnfilled(0), StatusOK);
  ASSERT_EQ(buffer.SetBuffer(AsBytes("abc"), 3), StatusOK);
  ASSERT_EQ(buffer.SetNumBytesUnfilled(64 * 1024), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 64u * 1024u);
  EXPECT_EQ(Contents(buffer).substr(0, 3), "abc") << "growth keeps the data";
  ASSERT_EQ(buffer.SetNumBytesUnfilled(2), StatusOK);
  EXPECT_EQ(Contents(buffer), "ab");
}

TEST(ByteBufferTest, AppendGrowsAndMayAppendItsOwnBytes) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.AppendBytes(AsBytes("ab"), 2), StatusOK);
  ASSERT_EQ(buffer.AppendBytes(AsBytes("cd"), 2), StatusOK);
  ASSERT_EQ(buffer.AppendBytes(nullptr, 0), StatusOK);
  EXPECT_EQ(Contents(buffer), "abcd");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(buffer.AppendBytes(buffer.GetBuffer(), buffer.GetNumBytes()), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 4u << 6);
  EXPECT_EQ(Contents(buffer).substr(248), "abcdabcd");
  ASSERT_EQ(buffer.AppendBytes(nullptr, 2), StatusOK);
  EXPECT_EQ(Contents(buffer).substr(256), std::string(2, '\0')) << "null appends zeros";
}

TEST(ByteBufferTest, SetBufferFromItsOwnBytes) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetBuffer(AsBytes("hello"), 5), StatusOK);
  ASSERT_EQ(buffer.SetBuffer(buffer.GetBuffer() + 1, 4), StatusOK);
  EXPECT_EQ(Contents(buffer), "ello");
  ASSERT_EQ(buffer.SetBuffer(nullptr, 3), StatusOK);
  EXPECT_EQ(Contents(buffer), std::string(3, '\0'));
}

TEST(ByteBufferTest, ClearKeepsOrReleasesTheAllocation) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.SetNumBytes(100, false), StatusOK);
  buffer.Clear();
  EXPECT_EQ(buffer.GetNumBytes(), 0u);
  EXPECT_EQ(buffer.GetNumAllocatedBytes(), 100u);
  buffer.Clear(true);
  EXPECT_EQ(buffer.GetNumAllocatedBytes(), 0u);
  EXPECT_EQ(buffer.GetBuffer(), nullptr);
}

TEST(ByteBufferTest, EqualityComparesLengthAndBytes) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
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
  ASSERT_EQ(source.SetBuffer(AsBytes("raw\0bytes"), 9), StatusOK);
  EXPECT_EQ(source.TypeCode(), TYPE_RAW_DATA_CODE);
  EXPECT_FALSE(source.IsFixedSize());
  ASSERT_EQ(source.FlattenedSize(), 9u);

  std::vector<uint8_t> flat(source.FlattenedSize());
  source.FlattenToBytes(flat.data(), static_cast<uint32_t>(flat.size()));
  EXPECT_EQ(std::string(flat.begin(), flat.end()), std::string("raw\0bytes", 9));

  ByteBuffer restored;
  ASSERT_EQ(restored.SetBuffer(AsBytes("old content"), 11), StatusOK);
  ASSERT_EQ(restored.UnflattenFromBytes(flat.data(), static_cast<uint32_t>(flat.size())), StatusOK);
  EXPECT_TRUE(restored == source);
}

TEST(ByteBufferTest, UnflattenTakesEveryRemainingByte) {
  const uint8_t input[] = {7, 'a', 'b', 'c'};
  ByteReader reader(input, sizeof(input));
  EXPECT_EQ(reader.ReadUint8(), 7u);
  ByteBuffer buffer;
  ASSERT_EQ(buffer.Unflatten(reader), StatusOK);
  EXPECT_EQ(Contents(buffer), "abc");
  EXPECT_EQ(reader.GetNumBytesAvailable(), 0u);

  ByteReader empty(input, 0);
  ASSERT_EQ(buffer.Unflatten(empty), StatusOK);
  EXPECT_EQ(buffer.GetNumBytes(), 0u);
}

TEST(ByteBufferTest, FlattenWritesThroughAChildWriter) {
  ByteBuffer item;
  ASSERT_EQ(item.SetBuffer(AsBytes("xy"), 2), StatusOK);
  uint8_t out[6] = {};
  ByteWriter writer(out, sizeof(out));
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
  EXPECT_EQ(destination.CopyFrom(destination), StatusOK);
  EXPECT_EQ(Contents(destination), "copy me");
}

TEST(ByteBufferTest, PooledBufferHoldsTheGivenBytesOrZeros) {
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
    smallAddress = small.get();
  }
  {
    ByteBufferRef again = GetPooledByteBuffer(0);
    ASSERT_EQ(again.get(), smallAddress);
    EXPECT_EQ(again->GetNumBytes(), 0u) << "returned buffers come back empty";
    EXPECT_EQ(again->GetNumAllocatedBytes(), 100u) << "small allocations are kept for reuse";
    ASSERT_EQ(again->SetNumBytes(ByteBuffer::kMaxBytesKeptWhenPooled + 1, false), StatusOK);
  }
  ByteBufferRef third = GetPooledByteBuffer(0);
  ASSERT_EQ(third.get(), smallAddress);
  EXPECT_EQ(third->GetNumAllocatedBytes(), 0u) << "large allocations are released on return";
}

TEST(ByteBufferTest, PoolFailureGivesAnEmptyReferenceWithOutOfMemory) {
  LogCapture log;
  log.SilenceConsole();
  ObjectPoolFailureInjection::Scope failNext(1);
  ByteBufferRef buffer = GetPooledByteBuffer(10);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.GetStatus(), OutOfMemory);
  EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ERROR--MEMORY ALLOCATION FAILURE!  (")) << log.Dump();
  EXPECT_TRUE(log.Contains(LogLevel::CriticalError, "ByteBufferTest.cpp:")) << "the caller's location";
}

}  // namespace
}  // namespace kit
