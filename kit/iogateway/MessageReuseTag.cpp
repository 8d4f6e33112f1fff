/*
 * Provides the process-wide mutex guarding reuse-tag frames, and gives a Message at most one
 * MessageReuseTag so every gateway sending it shares one built frame.
 */
#include "kit/iogateway/MessageReuseTag.h"

#include "kit/message/TypeCodes.h"
#include "kit/support/NewObject.h"

namespace kit {

const Mutex& GetMessageReuseTagMutex() {
  // A function-local static is built once, thread-safely, on first call.
  static const Mutex mutex;
  return mutex;
}

Status AddMessageReuseTag(const MessageRef& msg) {
  if (!msg) return BadArgument;
  // An existing tag is kept, so a frame it already holds stays shared.
  if (msg->HasName(FIELD_MESSAGE_REUSE_TAG, TYPE_TAG)) return StatusOK;
  const RefCountableRef tag = KIT_NEW_REF(MessageReuseTag)();
  if (!tag) return tag.GetStatus();
  return msg->AddTag(FIELD_MESSAGE_REUSE_TAG, tag);
}

}  // namespace kit
