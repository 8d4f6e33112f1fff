#include "kit/iogateway/MessageReuseTag.h"

#include <new>

#include "kit/message/TypeCodes.h"
#include "kit/support/Log.h"

namespace kit {

const Mutex& GetMessageReuseTagMutex() {
  static const Mutex mutex;
  return mutex;
}

Status AddMessageReuseTag(const MessageRef& msg) {
  if (!msg) return BadArgument;
  if (msg->HasName(FIELD_MESSAGE_REUSE_TAG, TYPE_TAG)) return StatusOK;
  MessageReuseTag* tag = new (std::nothrow) MessageReuseTag;
  if (tag == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return OutOfMemory;
  }
  return msg->AddTag(FIELD_MESSAGE_REUSE_TAG, RefCountableRef(tag));
}

}  // namespace kit
