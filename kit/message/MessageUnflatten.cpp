// Reading a Message from its 'PM00' byte form. The bytes come from peers: every length and
// count is checked against the bytes present before it is used, and nothing is sized from a
// number the input declares beyond what the input can hold.

#include <algorithm>
#include <cstdint>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/message/UnflattenAllocationLimit.h"
#include "kit/message/detail/FlattenedItems.h"
#include "kit/support/ByteReader.h"
#include "kit/support/Log.h"

namespace kit {

using kit_private::MessageField;

namespace {

constexpr const char* kLocation = "kit::Message::Unflatten";

// The smallest entry: an empty name's length word (the name holding no bytes), the type code
// and the data length. No input can hold more entries than its bytes have room for.
constexpr uint32_t kSmallestEntrySize = 12;

// How many Unflatten calls are running on this thread, one inside the other. A thread-local
// counter because sub-Messages are read through the Flattenable interface and
// GetMessageFromPool, which have no room for a depth argument.
thread_local uint32_t tNestingDepth = 0;

class NestingLevel {
 public:
  NestingLevel() { ++tNestingDepth; }
  ~NestingLevel() { --tNestingDepth; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

  bool IsTooDeep() const { return tNestingDepth > Message::MAX_UNFLATTEN_NESTING_DEPTH; }
};

const void* Address(const Message& message) { return static_cast<const void*>(&message); }

// Reads one entry (name, type code, data length, data) into its field. On a failure that the
// field's data caused, the Message is left without fields.
Status UnflattenEntry(Message& message, ByteReader& reader, uint32_t index, uint32_t numEntries) {
  Status named;
  const String name = kit_private::ReadFlattenedText(reader, named);
  if (named.IsError()) return named;
  const uint32_t typeCode = reader.ReadUint32();
  const uint32_t dataLength = reader.ReadUint32();
  if (!reader.IsOK()) return BadData;
  // The field, the array behind it, its name and its data; a sub-Message's data is charged by
  // its own entries.
  const uint64_t dataCost =
      typeCode == TYPE_MESSAGE ? 0 : std::min(dataLength, reader.GetNumBytesAvailable());
  const Status charged = UnflattenAllocationLimit::Charge(
      sizeof(MessageField) + 2 * UnflattenAllocationLimit::kObjectOverheadBytes + name.Length() +
      dataCost);
  if (charged.IsError()) return charged;

  // An existing field of the same name and type is read again in place; TYPE_ANY matches the
  // field of that name whatever its type.
  MessageField* field = message.GetOrCreateMessageField(name, typeCode);
  if (field == nullptr) {
    LogMessage(LogLevel::Debug, kLocation, __LINE__,
               "Message %p:  Unable to create data field object!  (maxBytes=%u, what=%u i=%u/%u "
               "tc=%u entryName=[%s])\n",
               Address(message), reader.GetLimit(), message.what, index, numEntries, typeCode,
               name.Cstr());
    return BadData;
  }

  // A data length beyond the end is not an error in itself: the field reads what is left.
  ByteReader data = reader.Narrow(std::min(dataLength, reader.GetNumBytesAvailable()));
  Status status = field->Unflatten(data);
  status |= data.GetStatus();
  reader.AdvancePast(data);
  if (status.IsError()) {
    LogMessage(LogLevel::Debug, kLocation, __LINE__,
               "Message %p:  Unable to unflatten data field object!  (maxBytes=%u, what=%u i=%u/%u "
               "tc=%u entryName=[%s] eLength=%u) ret=[%s]\n",
               Address(message), data.GetLimit(), message.what, index, numEntries, typeCode,
               name.Cstr(), dataLength, status.GetText());
    message.Clear(false);
    return status;
  }
  return StatusOK;
}

}  // namespace

Status Message::Unflatten(ByteReader& reader) {
  const NestingLevel level;
  const uint32_t maxBytes = reader.GetLimit();
  if (level.IsTooDeep()) {
    LogMessage(LogLevel::Debug, kLocation, __LINE__,
               "Message %p:  Sub-messages nested deeper than %u levels (maxBytes=%u)\n",
               Address(*this), MAX_UNFLATTEN_NESTING_DEPTH, maxBytes);
    return BadData;
  }

  const Status charged = UnflattenAllocationLimit::ChargeObject(sizeof(Message));
  if (charged.IsError()) return charged;

  const uint32_t protocolVersion = reader.ReadUint32();
  if (protocolVersion != MESSAGE_PROTOCOL_VERSION) {
    LogMessage(LogLevel::Debug, kLocation, __LINE__,
               "Message %p:  Unexpected message protocol version %u (maxBytes=%u)\n",
               Address(*this), protocolVersion, maxBytes);
    return BadData;
  }
  const uint32_t newWhat = reader.ReadUint32();
  const uint32_t numEntries = reader.ReadUint32();
  if (!reader.IsOK()) return BadData;

  const uint32_t maxPossibleEntries = reader.GetNumBytesAvailable() / kSmallestEntrySize;
  if (numEntries > maxPossibleEntries) {
    LogMessage(LogLevel::Debug, kLocation, __LINE__,
               "Message %p:  Entries-count is larger than the input buffer could possibly "
               "represent! (maxBytes=%u, what=%u numEntries=%u, maxPossibleEntries=%u)\n",
               Address(*this), maxBytes, what, numEntries, maxPossibleEntries);
    return BadData;
  }

  // Up to here the Message is unchanged. The table keeps its buckets: a pooled Message read
  // again and again reuses them instead of building them anew each time.
  Clear(false);
  const Status sized = fields_.EnsureSize(numEntries);
  if (sized.IsError()) return sized;
  what = newWhat;

  for (uint32_t i = 0; i < numEntries; ++i) {
    const Status status = UnflattenEntry(*this, reader, i, numEntries);
    if (status.IsError()) return status;
  }
  // Bytes after the last entry are not looked at.
  return StatusOK;
}

}  // namespace kit
