// The byte form of a Message. Not written yet: a Message has no bytes of its own, and reading one
// reports "Unimplemented", so nothing can pass for a successfully restored Message meanwhile.

#include "kit/message/Message.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace kit {

uint32_t Message::FlattenedSize() const { return 0; }

void Message::Flatten(ByteWriter& /*writer*/) const {}

Status Message::Unflatten(ByteReader& /*reader*/) { return Unimplemented; }

}  // namespace kit
