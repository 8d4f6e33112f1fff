// Drives kit::ByteReader, the bounded reader under every parser of peer input, with a sequence
// of reads, skips and narrowings that the input chooses. The input is split in two: a script
// (one byte per operation, plus its argument bytes) and the bytes being read, held in a heap
// copy of exactly their size so that AddressSanitizer sees any read outside them. Checks, after
// every operation, that no reader stands outside its limit, that a narrowed reader stays within
// its parent, that a failed read moves nothing and reads as 0, and that the first error sticks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/support/ByteReader.h"
#include "kit/support/Status.h"

namespace {

// Deep enough for any nesting the parsers use.
constexpr size_t kMaxNesting = 16;

struct Level {
  kit::ByteReader reader;
  uint32_t start;  // where the parent stood when this reader was narrowed from it
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every byte the reader says it may read is read, so that a wrong limit shows as a bad access.
uint32_t TouchAvailable(const kit::ByteReader& reader) {
  const uint8_t* bytes = reader.PeekPointer();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < reader.GetNumBytesAvailable(); ++i) sum += bytes[i];
  return sum;
}

// A read of `width` bytes: the value must be 0 and nothing may move when the bytes are missing.
template <class ReadFunction>
void CheckedRead(kit::ByteReader& reader, uint32_t width, ReadFunction read) {
  const uint32_t before = reader.GetPosition();
  const bool fits = width <= reader.GetNumBytesAvailable();
  const bool wasOK = reader.IsOK();
  const bool isZero = read(reader);
  if (fits) {
    Check(reader.GetPosition() == before + width);
    Check(reader.IsOK() == wasOK);
  } else {
    Check(reader.GetPosition() == before);
    Check(isZero);
    Check(!reader.IsOK());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const size_t scriptLength = provider.ConsumeIntegralInRange<size_t>(0, size / 2);
  const std::vector<uint8_t> script = provider.ConsumeBytes<uint8_t>(scriptLength);
  const std::vector<uint8_t> rest = provider.ConsumeRemainingBytes<uint8_t>();
  const auto numBytes = static_cast<uint32_t>(rest.size());
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[rest.size() + 1]);  // +1: never a zero-size array
  if (!rest.empty()) std::memcpy(bytes.get(), rest.data(), rest.size());

  // Reserved once, so that references into the stack survive the pushes below.
  std::vector<Level> stack;
  stack.reserve(kMaxNesting);
  stack.push_back({kit::ByteReader(bytes.get(), numBytes), 0});
  size_t pc = 0;
  const auto argument = [&]() -> uint32_t {
    uint32_t value = 0;
    for (int i = 0; i < 2 && pc < script.size(); ++i) value = (value << 8) | script[pc++];
    return value;
  };

  while (pc < script.size()) {
    Level& level = stack.back();
    kit::ByteReader& reader = level.reader;
    const bool hadError = !reader.IsOK();
    const kit::Status firstError = reader.GetStatus();
    switch (script[pc++] % 12) {
      case 0:
        CheckedRead(reader, 1, [](kit::ByteReader& r) { return r.ReadUint8() == 0; });
        break;
      case 1:
        CheckedRead(reader, 2, [](kit::ByteReader& r) { return r.ReadInt16() == 0; });
        break;
      case 2:
        CheckedRead(reader, 4, [](kit::ByteReader& r) { return r.ReadUint32() == 0; });
        break;
      case 3:
        CheckedRead(reader, 8, [](kit::ByteReader& r) { return r.ReadUint64() == 0; });
        break;
      case 4:
        CheckedRead(reader, 4, [](kit::ByteReader& r) { return r.ReadFloat() == 0.0f; });
        break;
      case 5:
        CheckedRead(reader, 8, [](kit::ByteReader& r) { return r.ReadDouble() == 0.0; });
        break;
      case 6: {
        const uint32_t count = argument();
        std::vector<uint8_t> out(count, 0xEE);
        CheckedRead(reader, count, [&](kit::ByteReader& r) {
          const kit::Status status = r.ReadBytes(out.data(), count);
          for (const uint8_t byte : out) {
            if (status.IsError() && byte != 0) return false;
          }
          return status.IsError();
        });
        break;
      }
      case 7: {
        const uint32_t count = argument();
        CheckedRead(reader, count, [&](kit::ByteReader& r) { return r.SkipBytes(count).IsError(); });
        break;
      }
      case 8:
        (void)TouchAvailable(reader);
        break;
      case 9: {
        if (stack.size() >= kMaxNesting) break;
        const uint32_t length = argument();
        const uint32_t start = reader.GetPosition();
        const bool fits = length <= reader.GetNumBytesAvailable();
        kit::ByteReader nested = reader.Narrow(length);
        Check(nested.GetPosition() == start);
        if (fits) {
          Check(nested.GetLimit() == start + length);
          Check(nested.IsOK());
        } else {
          Check(nested.GetNumBytesAvailable() == 0);
          Check(!nested.IsOK());
          Check(!reader.IsOK());
        }
        stack.push_back({nested, start});
        break;
      }
      case 10:
      case 11: {
        if (stack.size() == 1) break;
        const Level nested = stack.back();
        stack.pop_back();
        kit::ByteReader& parent = stack.back().reader;
        const bool parentHadError = !parent.IsOK();
        parent.AdvancePast(nested.reader);
        Check(parent.GetPosition() == nested.reader.GetPosition());
        Check(parent.IsOK() == (!parentHadError && nested.reader.IsOK()));
        continue;  // the checks below are for the reader that ran the operation
      }
    }
    Check(reader.GetPosition() <= reader.GetLimit());
    Check(reader.GetLimit() <= numBytes);
    Check(level.start <= reader.GetPosition());
    if (hadError) Check(reader.GetStatus() == firstError);  // the first error sticks
  }

  // Every reader on the stack stays within its parent.
  for (size_t i = 1; i < stack.size(); ++i) {
    Check(stack[i].reader.GetLimit() <= stack[i - 1].reader.GetLimit());
    Check(stack[i].reader.GetPosition() <= stack[i].reader.GetLimit());
  }
  return 0;
}
