#include "audionet/realtime/RecordingRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace audionet {
namespace {

// Bytes whose value is their position (mod 251, a prime, so it never lines up with the ring).
std::vector<uint8_t> CountingBytes(uint64_t from, uint32_t numBytes) {
  std::vector<uint8_t> bytes(numBytes);
  for (uint32_t i = 0; i < numBytes; ++i) bytes[i] = static_cast<uint8_t>((from + i) % 251);
  return bytes;
}

TEST(RecordingRingTest, ReadsBackWhatWasWrittenAcrossTheWrap) {
  RecordingRing ring;
  ASSERT_TRUE(ring.Allocate(100).IsOK());
  uint64_t written = 0;
  uint64_t read = 0;
  // Writes of 37 and reads of 40 bytes walk across the ring's end many times.
  for (int round = 0; round < 50; ++round) {
    const std::vector<uint8_t> bytes = CountingBytes(written, 37);
    ring.Write(bytes.data(), 37);
    written += 37;
    ASSERT_EQ(ring.GetWrittenEnd(), written);
    while (ring.GetWrittenEnd() - read >= 40) {
      uint8_t out[40];
      ASSERT_TRUE(ring.ReadIntact(read, out, 40)) << "round " << round;
      ASSERT_EQ(std::memcmp(out, CountingBytes(read, 40).data(), 40), 0) << "at " << read;
      read += 40;
    }
  }
}

TEST(RecordingRingTest, OverwrittenBytesAreRefused) {
  RecordingRing ring;
  ASSERT_TRUE(ring.Allocate(100).IsOK());
  const std::vector<uint8_t> bytes = CountingBytes(0, 150);
  ring.Write(bytes.data(), 150);
  uint8_t out[10];
  EXPECT_FALSE(ring.ReadIntact(0, out, 10)) << "position 0 was overwritten by position 100";
  EXPECT_FALSE(ring.ReadIntact(49, out, 10)) << "position 49 was overwritten by position 149";
  ASSERT_TRUE(ring.ReadIntact(50, out, 10)) << "position 50 is the oldest byte still there";
  EXPECT_EQ(std::memcmp(out, CountingBytes(50, 10).data(), 10), 0);
}

TEST(RecordingRingTest, AWriteLargerThanTheRingKeepsItsLastBytes) {
  RecordingRing ring;
  ASSERT_TRUE(ring.Allocate(100).IsOK());
  const std::vector<uint8_t> bytes = CountingBytes(0, 330);
  ring.Write(bytes.data(), 330);
  EXPECT_EQ(ring.GetWrittenEnd(), 330u);
  uint8_t out[100];
  ASSERT_TRUE(ring.ReadIntact(230, out, 100));
  EXPECT_EQ(std::memcmp(out, bytes.data() + 230, 100), 0);
  EXPECT_FALSE(ring.ReadIntact(229, out, 1));
}

TEST(RecordingRingTest, AReleasedRingIgnoresWritesAndRefusesReads) {
  RecordingRing ring;
  EXPECT_EQ(ring.Allocate(0), kit::BadArgument);
  ASSERT_TRUE(ring.Allocate(64).IsOK());
  ring.Release();
  EXPECT_FALSE(ring.IsAllocated());
  const uint8_t byte = 1;
  ring.Write(&byte, 1);
  EXPECT_EQ(ring.GetWrittenEnd(), 0u);
  uint8_t out = 0;
  EXPECT_FALSE(ring.ReadIntact(0, &out, 1));
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(RecordingRingTest, AReaderOutrunByTheWriterNeverAcceptsATornCopy) {
  // The writer laps the reader on purpose, so bytes are copied while they are overwritten:
  // exactly the race the ring detects, and one ThreadSanitizer would rightly report.
  if (kUnderThreadSanitizer) GTEST_SKIP() << "races by design";
  constexpr uint32_t kRingBytes = 4096;
  constexpr uint32_t kChunk = 1024;
  constexpr uint32_t kWrite = 512;
  RecordingRing ring;
  ASSERT_TRUE(ring.Allocate(kRingBytes).IsOK());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each 4-byte word holds its own position, so a torn copy shows as a break in the count.
    std::vector<uint32_t> words(kWrite / 4);
    for (uint32_t position = 0; position < 64u * 1024 * 1024; position += kWrite) {
      for (uint32_t i = 0; i < words.size(); ++i) words[i] = position + i * 4;
      ring.Write(words.data(), kWrite);
    }
    done = true;
  });
  uint64_t accepted = 0;
  uint64_t refused = 0;
  std::vector<uint32_t> out(kChunk / 4);
  while (!done) {
    const uint64_t end = ring.GetWrittenEnd();
    if (end < kRingBytes) continue;
    // Near the oldest bytes: the ones the writer's next write is about to overwrite.
    const uint64_t position = end - kRingBytes + 64;
    if (!ring.ReadIntact(position, out.data(), kChunk)) {
      ++refused;
      continue;
    }
    ++accepted;
    for (uint32_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], static_cast<uint32_t>(position + i * 4)) << "a torn chunk was accepted";
    }
  }
  writer.join();
  RecordProperty("accepted", static_cast<int>(accepted));
  RecordProperty("refused", static_cast<int>(refused));
}

}  // namespace
}  // namespace audionet
