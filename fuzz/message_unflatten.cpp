// Feeds arbitrary bytes to the Message reader, as a peer's frame body or datagram would arrive.
// Checks:
//   - GetMessageFromPool(bytes, n) and Unflatten into a Message that already holds fields agree
//     on the result, and on success on the Message read;
//   - a Message that reads flattens again into exactly FlattenedSize bytes, no more than a
//     quarter larger than the input (names and texts of length 0 come back with their NUL);
//   - those bytes read again into an equal Message (equal but for NaN items, which equal
//     nothing) whose byte form is the same once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzMessageEquality.h"
#include "kit/message/Message.h"
#include "kit/support/ByteWriter.h"

namespace {

using ByteVector = std::vector<uint8_t>;

// Room past the end of the buffer shows a writer that writes more than FlattenedSize.
constexpr uint32_t kGuardBytes = 8;

ByteVector Flatten(const kit::Message& message) {
  const uint64_t size = message.FlattenedSize64();
  if (size > kit::Message::MAX_FLATTENED_SIZE - kGuardBytes) std::abort();
  ByteVector bytes(static_cast<size_t>(size) + kGuardBytes, 0xEE);
  kit::ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  message.Flatten(writer);
  if (writer.GetPosition() != size) std::abort();  // size and bytes disagree
  bytes.resize(static_cast<size_t>(size));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX / 2) return 0;
  const auto numBytes = static_cast<uint32_t>(size);

  const kit::MessageRef message = kit::GetMessageFromPool(data, numBytes);
  kit::Message reused(1);
  if (reused.AddInt32("stale", 1).IsError()) std::abort();
  const kit::Status status = reused.UnflattenFromBytes(data, numBytes);
  if (message ? status.IsError() : status != message.GetStatus()) std::abort();
  if (!message) return 0;

  const ByteVector bytes = Flatten(*message);
  if (bytes.size() > static_cast<size_t>(numBytes) + numBytes / 4 + 12) std::abort();
  if (Flatten(reused) != bytes) std::abort();

  const kit::MessageRef again =
      kit::GetMessageFromPool(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!again) std::abort();  // what was written must read back
  if (!orvane::fuzz::SameUnlessNaN(*again, *message)) std::abort();
  if (Flatten(*again) != bytes) std::abort();
  return 0;
}
