#ifndef KIT_SYSTEM_DRAINTAG_H
#define KIT_SYSTEM_DRAINTAG_H

#include "kit/message/Message.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"

namespace kit {

class ThreadSupervisorSession;

// The token of one output-queues-drained request of a MessageTransceiverThread's owner. The
// request carries it to the supervisor, which files it; every target session that still has
// output queued keeps a reference until its output is written (or its connection ends). When
// the last reference goes, the destructor tells the supervisor, which sends the reply Message
// to the owner: so the reply comes exactly when every target has drained.
//
// Threads: created on the owner's thread and handed over in the request, after which the owner
// keeps no reference; it must end on the server's thread, since its destructor changes the
// supervisor's set of pending tags. Ownership: shared by Ref; the supervisor link is not owning
// and is cleared when the supervisor detaches, after which the tag ends without a reply.
class DrainTag : public RefCountable {
 public:
  DrainTag() = default;
  // Tells the supervisor (when it filed the tag and is still attached), then drops the reply.
  ~DrainTag() override;

  void SetSupervisor(ThreadSupervisorSession* supervisor) { supervisor_ = supervisor; }
  ThreadSupervisorSession* GetSupervisor() const { return supervisor_; }
  void SetReplyMessage(const MessageRef& reply) { reply_ = reply; }
  const MessageRef& GetReplyMessage() const { return reply_; }

 private:
  ThreadSupervisorSession* supervisor_ = nullptr;
  MessageRef reply_;
};

using DrainTagRef = Ref<DrainTag>;

}  // namespace kit

#endif
