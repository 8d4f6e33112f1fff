/*
 * Makes a ThreadWorkerSession for each accepted connection and reports its own attach and detach
 * to the server's ThreadSupervisorSession. CreateSession calls the virtual
 * CreateThreadWorkerSession, applies the factory's message-size limit, then passes the forward-all
 * flag and the arrival location on to the new session. Unlike the session, it does not cache the
 * supervisor.
 */
#include "kit/system/ThreadWorkerSessionFactory.h"

#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/ThreadSupervisorSession.h"

namespace kit {

void ThreadWorkerSessionFactory::SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(
    bool forwardAll) {
  // The first call wins, as in the session's own setter.
  if (forwardAllSet_) return;
  forwardAll_ = forwardAll;
  forwardAllSet_ = true;
}

Status ThreadWorkerSessionFactory::SendMessageToSupervisorSession(const MessageRef& msg,
                                                                  void* userData) {
  // The search runs on every report, so there is no pointer to clear when the supervisor leaves.
  const Ref<ThreadSupervisorSession> supervisor = FindFirstSessionOfType<ThreadSupervisorSession>();
  if (!supervisor) return BadObject;
  supervisor->MessageReceivedFromFactory(*this, msg, userData);
  return StatusOK;
}

Status ThreadWorkerSessionFactory::AttachedToServer() {
  const Status status = StorageReflectSessionFactory::AttachedToServer();
  if (status.IsError()) return status;
  // A failed report fails the attach.
  return SendMessageToSupervisorSession(GetMessageFromPool(MTT_EVENT_FACTORY_ATTACHED));
}

void ThreadWorkerSessionFactory::AboutToDetachFromServer() {
  (void)SendMessageToSupervisorSession(GetMessageFromPool(MTT_EVENT_FACTORY_DETACHED));
  StorageReflectSessionFactory::AboutToDetachFromServer();
}

AbstractReflectSessionRef ThreadWorkerSessionFactory::CreateSession(
    const String& clientAddress, const IPAddressAndPort& factoryInfo) {
  const ThreadWorkerSessionRef session = CreateThreadWorkerSession(clientAddress, factoryInfo);
  if (!session) {
    KIT_WARN_OUT_OF_MEMORY();
    // Returning an error reference instead of a session refuses the connection.
    return AbstractReflectSessionRef(OutOfMemory);
  }
  const Status status = ApplyMaxIncomingMessageSize(*session);
  if (status.IsError()) return AbstractReflectSessionRef(status);
  // The session's setter also lets the first call win, so a session a subclass has already set
  // keeps its own value.
  session->SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(forwardAll_);
  // With a valid address and nonzero port this makes the session report being accepted when it
  // attaches.
  session->SetAcceptedOnLocation(factoryInfo);
  return session;
}

ThreadWorkerSessionRef ThreadWorkerSessionFactory::CreateThreadWorkerSession(
    const String& /*clientAddress*/, const IPAddressAndPort& /*factoryInfo*/) {
  // The default ignores both arguments.
  return KIT_NEW_REF(ThreadWorkerSession)();
}

}  // namespace kit
