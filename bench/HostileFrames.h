#ifndef BENCH_HOSTILEFRAMES_H
#define BENCH_HOSTILEFRAMES_H

#include <cstdint>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/zlib/ZLibCodec.h"

namespace orvane::bench {

inline void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t word) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (8 * i));
}

// One 'Enc9' frame (about 16 KB on the wire) whose body inflates to a Message of one raw field
// with millions of empty items, just within the default 16 MiB limit.
inline std::vector<uint8_t> MakeBombFrame() {
  // 'PM00', what, one entry; name "e"; type, data length; item count, then every item's size 0.
  constexpr uint32_t kItemsOffset = 30;
  const uint32_t numItems = (16 * 1024 * 1024 - 64 - kItemsOffset) / 4;
  std::vector<uint8_t> body(kItemsOffset + static_cast<size_t>(numItems) * 4, 0);
  PutWord(body, 0, kit::MESSAGE_PROTOCOL_VERSION);
  PutWord(body, 4, 1);
  PutWord(body, 8, 1);
  PutWord(body, 12, 2);
  body[16] = 'e';
  PutWord(body, 18, kit::TYPE_RAW_DATA);
  PutWord(body, 22, 4 + numItems * 4);
  PutWord(body, 26, numItems);
  kit::ZLibCodec codec(9);
  const kit::ByteBufferRef block =
      codec.Deflate(body.data(), static_cast<uint32_t>(body.size()), true, 8);
  if (!block) return {};
  std::vector<uint8_t> frame(block->GetBuffer(), block->GetBuffer() + block->GetNumBytes());
  PutWord(frame, 0, static_cast<uint32_t>(frame.size() - 8));
  PutWord(frame, 4, kit::MESSAGE_ENCODING_ZLIB_9);
  return frame;
}

}  // namespace orvane::bench

#endif
