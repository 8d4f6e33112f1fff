#ifndef KIT_SYSTEM_MESSAGETRANSCEIVERTHREAD_H
#define KIT_SYSTEM_MESSAGETRANSCEIVERTHREAD_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/AbstractSessionIOPolicy.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/system/DrainTag.h"
#include "kit/system/ICallbackMechanism.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/Thread.h"
#include "kit/system/ThreadSupervisorSession.h"

namespace kit {

// A ReflectServer running on an internal thread of its own, driven by command Messages from the
// thread that created it (the owner) and reporting through event Messages.
//
// Before the start the owner sets the server up directly (sessions, outgoing connections, accept
// factories attach at once, on the owner's thread); while the thread runs, the same calls queue
// commands ('mcc0' to 'mcc9', see MessageTransceiverConstants.h) that the server's first session,
// a ThreadSupervisorSession on the wake-up socket, executes in the order queued. Commands queued
// before the start run right after it. Events ('mcr0' to 'mcr9') come back through the reply
// queue: with a callback mechanism, DispatchCallbacks on its dispatch thread hands each to
// MessageReceivedFromInternalThread (which a subclass overrides); without one the owner polls
// GetNextEventFromInternalThread. The last event of every run is 'mcr9'.
//
// Runs: StartInternalThread, then ShutdownInternalThread (the loop ends, the server is cleaned
// up on the internal thread, 'mcr9', join). A new run begins with Reset, which drops the old
// server and everything still queued; the next call that needs a server builds a new one.
//
// Threads: the owner's thread calls everything except DispatchCallbacks (the mechanism's
// dispatch thread). The server is touched by the owner only while the thread is not running;
// otherwise only the kit's two mutex-guarded queues are shared. Live objects travel in the
// Messages as tags; the owner may keep references to sessions, sockets, factories and policies
// it hands over, but never to a DrainTag (it must end on the internal thread).
//
// Failures: every call returns a Status. While running only whether the command was queued:
// "Out of Memory" when it could not be built or queued, "Bad Object" once the internal thread
// has stopped taking commands. Not running, the server's own errors, and the texts named below.
// Destroying a running object is a programming error (asserted).
class MessageTransceiverThread : public Thread {
 public:
  static constexpr const char* kDefaultThreadName = "Transceiver";

  // name: the internal thread's name (Thread), for an owner that runs more than one kind.
  explicit MessageTransceiverThread(ICallbackMechanism* mechanism = nullptr,
                                    const char* name = kDefaultThreadName);
  ~MessageTransceiverThread() override;

  // EnsureServerAllocated, then the kit's start ("Bad Object" when running already).
  Status StartInternalThread() override;

  // 'mcc0': msg goes to the client of every target worker session. "Bad Argument" without msg.
  virtual Status SendMessageToSessions(const MessageRef& msg, const String& optDistPath = String());
  // A session (null: CreateDefaultWorkerSession) on socket (null: the session's default one).
  virtual Status AddNewSession(const ConstSocketRef& socket,
                               const AbstractReflectSessionRef& optSession = AbstractReflectSessionRef());
  Status AddNewSession(const AbstractReflectSessionRef& session) {
    return AddNewSession(ConstSocketRef(), session);
  }
  // An outgoing connection by host name; before the start the name is resolved at once
  // ("GetHostByName() failed"), while running on the internal thread ('mcr4' when it fails).
  virtual Status AddNewConnectSessionByName(const String& hostName, uint16_t port,
                                            const AbstractReflectSessionRef& optSession = AbstractReflectSessionRef(),
                                            bool expandLocalhost = false,
                                            uint64_t autoReconnectDelay = TIME_NEVER,
                                            uint64_t maxAsyncConnectPeriod = TIME_NEVER);
  virtual Status AddNewConnectSession(const IPAddressAndPort& target,
                                      const AbstractReflectSessionRef& optSession = AbstractReflectSessionRef(),
                                      uint64_t autoReconnectDelay = TIME_NEVER,
                                      uint64_t maxAsyncConnectPeriod = TIME_NEVER);
  // Listens on port (0: chosen by the system; reported through optRetPort only before the
  // start) for factory (null: CreateDefaultSessionFactory).
  virtual Status PutAcceptFactory(uint16_t port,
                                  const ReflectSessionFactoryRef& optFactory = ReflectSessionFactoryRef(),
                                  const IPAddress& optInterfaceAddress = INVALID_IP_ADDRESS,
                                  uint16_t* optRetPort = nullptr);
  // Port 0: every factory. Creates no server: without one there is nothing to remove.
  virtual Status RemoveAcceptFactory(uint16_t port,
                                     const IPAddress& optInterfaceAddress = INVALID_IP_ADDRESS);
  // Stops the thread (waiting for it), cleans up and drops the server, drops every queued
  // command and event. The default path and the forward-all flag stay.
  virtual void Reset();

  // Running: only the supervisor's path changes ('mcc4'). Not running: only the owner-side copy,
  // which each new supervisor starts with.
  Status SetDefaultDistributionPath(const String& path);
  const String& GetDefaultDistributionPath() const { return defaultDistributionPath_; }
  // 'mcc5': optNotificationMsg comes back inside 'mcr8' once every target session has written
  // out what it had queued. The request takes optTag over (the caller keeps no reference).
  Status RequestOutputQueuesDrainedNotification(const MessageRef& optNotificationMsg,
                                                const String& optDistPath = String(),
                                                DrainTag* optTag = nullptr);
  // 'mcc6' / 'mcc7': a null policy removes the targets' policy.
  Status SetNewInputPolicy(const AbstractSessionIOPolicyRef& policy,
                           const String& optDistPath = String());
  Status SetNewOutputPolicy(const AbstractSessionIOPolicyRef& policy,
                            const String& optDistPath = String());
  // 'mcc8': the target sessions end.
  Status RemoveSessions(const String& optDistPath = String());
  // 'mcc9': a MessageIOGateway encoding word, 'Enc0' to 'Enc9'.
  Status SetOutgoingMessageEncoding(int32_t encoding, const String& optDistPath = String());

  // Takes the next event without waiting. The out-parameters given are cleared first; then
  // "Timed Out" when none is queued, "Bad Data" for a null event. msg gets the event's "mssg"
  // (else the event itself), the others its "sfrm", "fcid" and "iap".
  Status GetNextEventFromInternalThread(uint32_t& retEventCode, MessageRef* optRetMsg = nullptr,
                                        String* optRetFromSession = nullptr,
                                        uint32_t* optRetFromFactoryID = nullptr,
                                        IPAddressAndPort* optRetLocation = nullptr);

  bool IsForwardAllIncomingMessagesToSupervisor() const { return forwardAllIncomingMessages_; }
  // The server; null until first needed (owner's thread, while the thread is not running).
  const ReflectServerRef& GetServer() const { return server_; }

 protected:
  // The loop, the clean-up (every session and factory detaches on this thread), then 'mcr9'.
  void InternalThreadEntry() override;

  virtual ThreadSupervisorSessionRef CreateSupervisorSession();
  virtual AbstractReflectSessionRef CreateDefaultWorkerSession();
  virtual ReflectSessionFactoryRef CreateDefaultSessionFactory();
  // A ReflectServer with its informational logging off.
  virtual ReflectServerRef CreateReflectServer();

  // Builds the server with its supervisor on the wake-up socket when there is none yet;
  // "CreateReflectServer() failed", the wake-up socket pair's error (the system's reason) or
  // the server's error (nothing is kept then).
  Status EnsureServerAllocated();
  // Queues one 'mcc1'; "Bad Argument" without a session.
  Status SendAddNewSessionCommand(const AbstractReflectSessionRef& session,
                                  const ConstSocketRef& socket, const String& hostName,
                                  const IPAddressAndPort& location, bool expandLocalhost,
                                  uint64_t autoReconnectDelay, uint64_t maxAsyncConnectPeriod);

 private:
  // The common first steps of the session calls: a server, a session, its forward-all flag.
  Status PrepareSession(AbstractReflectSessionRef& session);
  // A command with "path" when distPath is not empty; null (with its status) when the pool
  // or the field failed.
  static MessageRef MakeCommand(uint32_t what, const String& distPath);
  Status SendPolicyCommand(uint32_t what, const AbstractSessionIOPolicyRef& policy,
                           const String& distPath);
  void DropQueuedMessages();

  ReflectServerRef server_;
  String defaultDistributionPath_;
  bool forwardAllIncomingMessages_ = true;
};

}  // namespace kit

#endif
