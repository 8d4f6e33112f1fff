// Feeds arbitrary bytes to ZLibCodec::Inflate as peer blocks.
//
// The input is cut into blocks wherever a block magic word ('zlib' or 'zlic', little-endian)
// begins, so a seed made of several valid blocks in a row is a chain of blocks. Checks:
//   - the whole input as one block, in a fresh codec;
//   - the blocks in order in one codec (a chained stream), and in reverse order in another:
//     an independent block resets the stream, so it must decode the same way in both;
//   - a successful result never exceeds the limit and always has the declared size;
//   - the stream-to-stream Inflate of the whole input writes at most the declared size, and
//     exactly what the one-piece Inflate gives whenever that one succeeds;
//   - Deflate of the input (one independent, then one chained block) inflates back to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/dataio/DataIO.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Ref.h"
#include "kit/zlib/ZLibCodec.h"

namespace {

// Far below the gateways' default, so that every input stays quick; the limit logic is the same.
constexpr uint32_t kMaxInflatedSize = 1024 * 1024;

struct Block {
  const uint8_t* bytes;
  uint32_t size;
};

// Reads from the fuzz input in small pieces; keeps what is written.
class MemoryDataIO : public kit::DataIO {
 public:
  MemoryDataIO(const uint8_t* bytes, uint32_t numBytes) : bytes_(bytes), numBytes_(numBytes) {}

  kit::IoResult Read(void* buffer, uint32_t size) override {
    const uint32_t count = std::min({size, numBytes_ - position_, 1000u});
    if (count > 0) std::memcpy(buffer, bytes_ + position_, count);
    position_ += count;
    return static_cast<int32_t>(count);
  }
  kit::IoResult Write(const void* buffer, uint32_t size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    written.insert(written.end(), bytes, bytes + size);
    return static_cast<int32_t>(size);
  }
  void Shutdown() override {}
  const kit::ConstSocketRef& GetReadSelectSocket() const override { return kit::GetNullSocket(); }
  const kit::ConstSocketRef& GetWriteSelectSocket() const override { return kit::GetNullSocket(); }

  std::vector<uint8_t> written;

 private:
  const uint8_t* bytes_;
  uint32_t numBytes_;
  uint32_t position_ = 0;
};

bool StartsWithMagic(const uint8_t* bytes, size_t available) {
  if (available < 4) return false;
  const uint32_t word = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                        (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return word == kit::ZLIB_BLOCK_MAGIC || word == kit::ZLibCodec::kIndependentBlockMagic;
}

std::vector<Block> SplitIntoBlocks(const uint8_t* data, uint32_t size) {
  std::vector<Block> blocks;
  uint32_t start = 0;
  for (uint32_t i = 1; i < size; ++i) {
    if (StartsWithMagic(data + i, size - i)) {
      blocks.push_back(Block{data + start, i - start});
      start = i;
    }
  }
  if (size > 0) blocks.push_back(Block{data + start, size - start});
  return blocks;
}

bool SameBytes(const kit::ByteBufferRef& a, const kit::ByteBufferRef& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Aborts (a finding) when a successful result breaks the codec's promises.
void CheckResult(const kit::ByteBufferRef& raw, const Block& block) {
  if (!raw) return;
  const int32_t declared = kit::ZLibCodec::GetInflatedSize(block.bytes, block.size);
  if (declared < 0 || raw->GetNumBytes() != static_cast<uint32_t>(declared) ||
      raw->GetNumBytes() > kMaxInflatedSize) {
    std::abort();
  }
}

void CheckRoundTrip(const uint8_t* data, uint32_t size) {
  const uint8_t none = 0;
  const uint8_t* raw = size > 0 ? data : &none;
  kit::ZLibCodec sender(size > 0 ? data[0] % 10 : 6);
  kit::ZLibCodec receiver(0);
  for (const bool independent : {true, false}) {
    // zlib makes no second flush without new input, so an empty chained block is refused.
    if (size == 0 && !independent) break;
    const kit::ByteBufferRef block = sender.Deflate(raw, size, independent);
    if (!block) std::abort();
    const kit::ByteBufferRef back = receiver.Inflate(block->GetBuffer(), block->GetNumBytes());
    if (!back || back->GetNumBytes() != size) std::abort();
    if (size > 0 && std::memcmp(back->GetBuffer(), data, size) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX / 2) return 0;
  const uint32_t numBytes = static_cast<uint32_t>(size);

  {
    kit::ZLibCodec fresh(6);
    const Block whole{data, numBytes};
    const kit::ByteBufferRef raw = fresh.Inflate(data, numBytes, kMaxInflatedSize);
    CheckResult(raw, whole);

    kit::ZLibCodec streaming(6);
    MemoryDataIO source(data, numBytes);
    MemoryDataIO destination(nullptr, 0);
    const kit::Status status = streaming.Inflate(source, destination, kMaxInflatedSize);
    const int32_t declared = kit::ZLibCodec::GetInflatedSize(data, numBytes);
    if (destination.written.size() > static_cast<size_t>(std::max(declared, 0))) std::abort();
    if (status.IsOK() && destination.written.size() != static_cast<size_t>(declared)) std::abort();
    if (raw && (status.IsError() || raw->GetNumBytes() != destination.written.size() ||
                (raw->GetNumBytes() > 0 &&
                 std::memcmp(raw->GetBuffer(), destination.written.data(), raw->GetNumBytes()) != 0))) {
      std::abort();  // the two ways of reading one block disagree
    }
  }

  const std::vector<Block> blocks = SplitIntoBlocks(data, numBytes);
  std::vector<kit::ByteBufferRef> inOrder;
  {
    kit::ZLibCodec chained(6);
    for (const Block& block : blocks) {
      inOrder.push_back(chained.Inflate(block.bytes, block.size, kMaxInflatedSize));
      CheckResult(inOrder.back(), block);
    }
  }
  {
    kit::ZLibCodec reversed(6);
    for (size_t i = blocks.size(); i-- > 0;) {
      const kit::ByteBufferRef raw = reversed.Inflate(blocks[i].bytes, blocks[i].size, kMaxInflatedSize);
      CheckResult(raw, blocks[i]);
      bool independent = false;
      if (kit::ZLibCodec::GetInflatedSize(blocks[i].bytes, blocks[i].size, &independent) >= 0 &&
          independent && !SameBytes(raw, inOrder[i])) {
        std::abort();  // an independent block decoded differently depending on history
      }
    }
  }

  CheckRoundTrip(data, numBytes);
  return 0;
}
