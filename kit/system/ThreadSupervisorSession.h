#ifndef KIT_SYSTEM_THREADSUPERVISORSESSION_H
#define KIT_SYSTEM_THREADSUPERVISORSESSION_H

#include <cstdint>

#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Clock.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class DrainTag;
class MessageTransceiverThread;

// The first session of a MessageTransceiverThread's server. It sits on the internal thread's
// wake-up socket: every burst of wake-up bytes makes it take every queued command of the owner
// and execute it (MessageReceivedFromOwner): the commands 'mcc1' to 'mcc5' itself, the others of
// 'mcc0' to 'mcc<' by handing them on to the sessions their path selects, and every other what
// code as a node-database request of its own, whose replies go to the owner. Every Message that
// another session or a factory passes to it is an event for the owner: it adds where the event
// comes from ("sfrm" or "fcid") and queues it for the owner.
//
// It also files the owner's output-drained requests (DrainTag) and sends their replies.
//
// Threads: everything runs on the thread that runs the server's loop. Ownership: the owner
// pointer is a non-owning link set before the attachment (the transceiver outlives its server).
// Failures: commands without the objects they need are logged at the error level and skipped;
// nothing about an executed command is returned to the owner except through events.
class ThreadSupervisorSession : public StorageReflectSession {
 public:
  ThreadSupervisorSession() = default;
  // Forgets the pending drain tags (their supervisor links were cleared when it detached).
  ~ThreadSupervisorSession() override;

  void AboutToDetachFromServer() override;
  // Queues for the owner a copy of msg with "sfrm" = the sender's root path added (a null msg
  // as it is); msg itself is never changed, since other sessions may hold it queued.
  void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                  void* userData) override;
  // Adds "fcid" = the factory's ID to msg and queues it for the owner.
  void MessageReceivedFromFactory(ReflectSessionFactory& from, const MessageRef& msg,
                                  void* userData) override;
  // The wake-up connection closed: ends the server's loop.
  bool ClientConnectionClosed() override;
  // A signal gateway without a signal Message: each read of wake-up bytes hands over a null one.
  AbstractMessageIOGatewayRef CreateGateway() override;
  // Takes every queued command (see above) until the queue is empty or the stop request comes.
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;

  // Executes one command; "Bad Argument" for a null one, success otherwise (what happened is
  // reported by events and logs). A subclass handles codes of its own and passes the rest here.
  virtual Status MessageReceivedFromOwner(const MessageRef& msg, uint32_t numLeft);

  // Starts an outgoing connection for session to location; "Bad Argument" for an invalid
  // location, or the server's error. On failure the owner also gets 'mcr4' with "sfrm" =
  // "/<address>/<session ID>".
  Status AddNewWorkerConnectSession(const AbstractReflectSessionRef& session,
                                    const IPAddressAndPort& location, uint64_t autoReconnectDelay,
                                    uint64_t maxAsyncConnectPeriod);
  // Hands msg to the sessions that its "path" (or the default distribution path) selects.
  void DistributeMessageToSessions(const MessageRef& msg);
  // Called by a filed tag as it ends: sends its reply to the owner when it is still pending.
  void DrainTagIsBeingDeleted(DrainTag* tag);

  void SetOwnerThread(MessageTransceiverThread* owner) { owner_ = owner; }
  MessageTransceiverThread* GetOwnerThread() const { return owner_; }
  void SetDefaultDistributionPath(const String& path) { defaultDistributionPath_ = path; }
  const String& GetDefaultDistributionPath() const { return defaultDistributionPath_; }

 private:
  void AddNewSessionFromCommand(const Message& command);
  void PutAcceptFactoryFromCommand(const Message& command);
  void RemoveAcceptFactoryFromCommand(const Message& command);
  void FileDrainRequest(const MessageRef& command);
  void SendToOwner(const MessageRef& msg);

  Hashtable<DrainTag*, bool> pendingDrainTags_;
  String defaultDistributionPath_;
  MessageTransceiverThread* owner_ = nullptr;
};

using ThreadSupervisorSessionRef = Ref<ThreadSupervisorSession>;

}  // namespace kit

#endif
