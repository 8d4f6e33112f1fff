#ifndef KIT_IOGATEWAY_MESSAGEREUSETAG_H
#define KIT_IOGATEWAY_MESSAGEREUSETAG_H

#include "kit/message/Message.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Mutex.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// The tag field under which a Message carries its MessageReuseTag (tags are never flattened).
inline constexpr char FIELD_MESSAGE_REUSE_TAG[] = "_mrutag";

// Lets every gateway that sends one Message (a broadcast to many sessions) send the frame that
// the first of them built instead of flattening it again. Only frames that do not depend on one
// connection's compression stream are kept for sharing.
//
// Gateways on several threads may send the same Message: the frame is read and filled only under
// GetMessageReuseTagMutex().
class MessageReuseTag : public RefCountable {
 public:
  const ByteBufferRef& GetFrame() const { return frame_; }
  void SetFrame(const ByteBufferRef& frame) { frame_ = frame; }

 private:
  ByteBufferRef frame_;
};

using MessageReuseTagRef = Ref<MessageReuseTag>;

// The one process-wide (recursive) mutex around every reuse tag's frame.
const Mutex& GetMessageReuseTagMutex();

// Gives msg a reuse tag: "Bad Argument" for a null Message; success without change when it has
// one already; "Out of Memory" (logged) when no tag can be made.
Status AddMessageReuseTag(const MessageRef& msg);

}  // namespace kit

#endif
