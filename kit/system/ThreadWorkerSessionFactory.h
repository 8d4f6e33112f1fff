#ifndef KIT_SYSTEM_THREADWORKERSESSIONFACTORY_H
#define KIT_SYSTEM_THREADWORKERSESSIONFACTORY_H

#include "kit/message/Message.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/system/ThreadWorkerSession.h"

namespace kit {

// The default accept factory of a MessageTransceiverThread: a ThreadWorkerSession for every
// connection (with the factory's message-size limit and forward-all flag, and the local address
// and port it arrived on), and the events 'mcr6' when it attaches and 'mcr7' when it leaves.
//
// Without a ThreadSupervisorSession in the server its reports fail with "Bad Object", so it
// cannot attach. Threads: the server's loop thread only. Failures: "Out of Memory" (logged) when
// no session can be made, which refuses the connection.
class ThreadWorkerSessionFactory : public StorageReflectSessionFactory {
 public:
  ThreadWorkerSessionFactory() = default;
  ~ThreadWorkerSessionFactory() override = default;

  Status AttachedToServer() override;
  void AboutToDetachFromServer() override;
  AbstractReflectSessionRef CreateSession(const String& clientAddress,
                                          const IPAddressAndPort& factoryInfo) override;
  // A new ThreadWorkerSession; subclasses make their own kind here.
  virtual ThreadWorkerSessionRef CreateThreadWorkerSession(const String& clientAddress,
                                                           const IPAddressAndPort& factoryInfo);

  // Takes the value only the first time it is called; handed to every session made.
  void SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(bool forwardAll);
  bool IsForwardAllIncomingMessagesToSupervisor() const { return forwardAll_; }

  // Hands msg to the server's supervisor (not cached); "Bad Object" without one.
  Status SendMessageToSupervisorSession(const MessageRef& msg, void* userData = nullptr);

 private:
  bool forwardAll_ = true;
  bool forwardAllSet_ = false;
};

}  // namespace kit

#endif
