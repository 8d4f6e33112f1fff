#ifndef KIT_SYSTEM_THREADWORKERSESSION_H
#define KIT_SYSTEM_THREADWORKERSESSION_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/system/DrainTag.h"

namespace kit {

class ThreadSupervisorSession;

// The default session of a MessageTransceiverThread: a node-database session whose life and
// traffic become events for the owner. It reports being accepted ('mcr1', with the local address
// and port), attached ('mcr2'), connected ('mcr3'), disconnected ('mcr4') and detached ('mcr5'),
// and, while its forward-all flag is set (the default), every Message of its client ('mcr0')
// instead of executing it; with the flag clear its client works on the node database. It
// executes the commands the supervisor hands on: 'mcc0' sends "mssg" to its client, 'mcc5'
// holds the drain tag until its output is written, 'mcc6'/'mcc7' set its I/O policies, 'mcc8'
// ends it, 'mcc9' sets its gateway's outgoing encoding.
//
// Events reach the owner through the server's ThreadSupervisorSession; without one the reports
// fail with "Bad Object" (so attaching fails) and are otherwise dropped. Threads: the server's
// loop thread only. Ownership: the supervisor link is a non-owning cache, cleared when either
// side detaches; held drain tags are released when output drains, the connection closes or the
// session detaches.
class ThreadWorkerSession : public StorageReflectSession {
 public:
  ThreadWorkerSession() = default;
  ~ThreadWorkerSession() override = default;

  // The storage attach, then 'mcr1' (accepted sessions) and 'mcr2'; an event that cannot be
  // passed on fails the attach.
  Status AttachedToServer() override;
  // 'mcr5', the held drain tags released, then the storage detach.
  void AboutToDetachFromServer() override;
  void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                  void* userData) override;
  // 'mcr4', the held drain tags released, then the base's answer.
  bool ClientConnectionClosed() override;
  // The base's completion, then 'mcr3'.
  void AsyncConnectCompleted() override;
  // The base's output; the held drain tags are released once nothing is left to write.
  IoResult DoOutput(uint32_t maxBytes) override;
  // 'mcr0' with the forward-all flag set, the node database's handling otherwise.
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;

  // Takes the value only the first time it is called.
  void SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(bool forwardAll);
  bool IsForwardAllIncomingMessagesToSupervisor() const { return forwardAll_; }

  // Hands msg to the server's supervisor (found once, then cached); "Bad Object" without one.
  Status SendMessageToSupervisorSession(const MessageRef& msg, void* userData = nullptr);

  // Where an accepting factory took the connection (local address and port); the invalid
  // address with port 0 for a session that was not accepted.
  void SetAcceptedOnLocation(const IPAddressAndPort& location) { acceptedOn_ = location; }
  const IPAddressAndPort& GetAcceptedOnLocation() const { return acceptedOn_; }

  // The supervisor is going: forget it (called by the supervisor's detach).
  void ForgetSupervisor(const ThreadSupervisorSession* supervisor);
  uint32_t GetNumHeldDrainTags() const { return heldDrainTags_.GetNumItems(); }

 private:
  void HoldDrainTag(const Message& command);
  void ReleaseDrainTags() { heldDrainTags_.Clear(); }

  Queue<DrainTagRef> heldDrainTags_;
  IPAddressAndPort acceptedOn_;
  bool forwardAll_ = true;
  bool forwardAllSet_ = false;
  ThreadSupervisorSession* cachedSupervisor_ = nullptr;
};

using ThreadWorkerSessionRef = Ref<ThreadWorkerSession>;

}  // namespace kit

#endif
