/*
 * Runs a reflect server on an internal thread and lets its owner drive it through command
 * Messages. EnsureServerAllocated builds the server and attaches a supervisor session on the
 * thread's wake-up socket. Before the thread runs, the add, factory and path calls change that
 * server directly; once it runs, they become MTT_COMMAND_* Messages queued with
 * SendMessageToThread. Events come back as Messages read with GetNextEventFromInternalThread, the
 * last being MTT_EVENT_SERVER_EXITED. Reset and the destructor expect the thread stopped, and
 * after Reset the next start builds a fresh server.
 */
#include "kit/system/MessageTransceiverThread.h"

#include <utility>

#include "kit/net/HostNames.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/system/ThreadWorkerSession.h"
#include "kit/system/ThreadWorkerSessionFactory.h"
#include "kit/system/detail/TransceiverFields.h"

namespace kit {

namespace {

// Returned by each server-setup failure that has no more specific status of its own.
const Status kCreateServerFailed("CreateReflectServer() failed");

// Wraps the socket as a generic tag so that it can travel in a command Message. The second
// argument keeps the original ref's reference-counting choice.
RefCountableRef AsTag(const ConstSocketRef& socket) {
  // Tags are stored writable; the socket is only ever used through ConstSocketRef again.
  return RefCountableRef(const_cast<Socket*>(socket.get()), socket.IsRefCounting());
}

}  // namespace

MessageTransceiverThread::MessageTransceiverThread(ICallbackMechanism* mechanism,
                                                   const char* name)
    : Thread(name, mechanism) {}

// The order matters: unregistering waits out any callback that is running, and only then is the
// server cleaned up and released on this thread.
MessageTransceiverThread::~MessageTransceiverThread() {
  // No event may reach MessageReceivedFromInternalThread while this object goes.
  (void)SetCallbackMechanism(nullptr);
  KIT_ASSERT(!IsInternalThreadRunning(),
             "You must call ShutdownInternalThread() on a MessageTransceiverThread before deleting it!");
  if (server_) {
    server_->Cleanup();
    server_.Reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Factories of the parts

ThreadSupervisorSessionRef MessageTransceiverThread::CreateSupervisorSession() {
  // Each of these four factories returns a null ref on allocation failure, and its caller turns
  // that into a failure status.
  return KIT_NEW_REF(ThreadSupervisorSession)();
}

AbstractReflectSessionRef MessageTransceiverThread::CreateDefaultWorkerSession() {
  return KIT_NEW_REF(ThreadWorkerSession)();
}

ReflectSessionFactoryRef MessageTransceiverThread::CreateDefaultSessionFactory() {
  return KIT_NEW_REF(ThreadWorkerSessionFactory)();
}

ReflectServerRef MessageTransceiverThread::CreateReflectServer() {
  ReflectServerRef server = KIT_NEW_REF(ReflectServer)();
  // Logging is turned off only on a server that was actually allocated.
  if (server) server->SetLoggingEnabled(false);
  return server;
}

// Returns OK at once when server_ is already set. server_ is assigned only at the end, so a
// failure at any step leaves it empty and the next call starts over. Each failure path cleans up
// the half-built server first.
Status MessageTransceiverThread::EnsureServerAllocated() {
  if (server_) return StatusOK;
  const ReflectServerRef server = CreateReflectServer();
  if (!server) return kCreateServerFailed;

  // The supervisor is attached to the internal thread's wake-up socket rather than to a network
  // connection.
  const ConstSocketRef wakeupSocket = GetInternalThreadWakeupSocket();
  if (!wakeupSocket) {
    server->Cleanup();
    // The socket pair's own reason ("Too many open files") says more than ours.
    return wakeupSocket.GetStatus().IsError() ? wakeupSocket.GetStatus() : kCreateServerFailed;
  }
  ThreadSupervisorSessionRef supervisor = CreateSupervisorSession();
  if (!supervisor) {
    // Once the wake-up socket exists, the failure paths also call CloseSockets before cleaning up
    // the server.
    CloseSockets();
    server->Cleanup();
    return kCreateServerFailed;
  }
  // The supervisor learns its owner and starts with the path that SetDefaultDistributionPath
  // stored while the thread was not running.
  supervisor->SetOwnerThread(this);
  supervisor->SetDefaultDistributionPath(defaultDistributionPath_);
  const Status status = server->AddNewSession(supervisor, wakeupSocket);
  if (status.IsError()) {
    CloseSockets();
    supervisor.Reset();
    server->Cleanup();
    return status;
  }
  server_ = server;
  return StatusOK;
}

// ---------------------------------------------------------------------------------------------
// Running

Status MessageTransceiverThread::StartInternalThread() {
  // The server is built here on the owner's thread before the internal thread exists, so
  // InternalThreadEntry finds server_ already set. A failure leaves the thread unstarted.
  const Status status = EnsureServerAllocated();
  if (status.IsError()) return status;
  return Thread::StartInternalThread();
}

// Runs on the internal thread. With no server, it only reports the exit. The loop's result is
// ignored, so however the loop ended, the owner receives MTT_EVENT_SERVER_EXITED as the final
// event.
void MessageTransceiverThread::InternalThreadEntry() {
  if (server_) {
    (void)server_->ServerProcessLoop();
    // The supervisor takes no more commands: refuse them rather than let them wait in vain.
    StopAcceptingCommands();
    server_->Cleanup();
  }
  (void)SendMessageToOwner(GetMessageFromPool(MTT_EVENT_SERVER_EXITED));
}

// The internal thread is stopped before server_ is touched, since that thread uses the server.
// Afterwards no server exists, so the next start or add call builds a new one with a new
// supervisor.
void MessageTransceiverThread::Reset() {
  ShutdownInternalThread(true);
  if (server_) {
    server_->Cleanup();
    server_.Reset();
  }
  DropQueuedMessages();
}

// Each loop takes messages with a zero wait until a read fails or reports nothing left. It empties
// the owner-to-thread queue first and then the thread-to-owner queue, discarding every message.
void MessageTransceiverThread::DropQueuedMessages() {
  MessageRef msg;
  uint32_t numLeft = 0;
  while (WaitForNextMessageFromOwner(msg, 0, &numLeft).IsOK() && numLeft > 0) {}
  while (GetNextReplyFromInternalThread(msg, 0, &numLeft).IsOK() && numLeft > 0) {}
}

// ---------------------------------------------------------------------------------------------
// Commands

MessageRef MessageTransceiverThread::MakeCommand(uint32_t what, const String& distPath) {
  // A pool failure returns the null ref as it is, and a failed AddString returns a ref carrying
  // the error, so callers test the ref and return GetStatus either way. An empty path adds no
  // field.
  MessageRef command = GetMessageFromPool(what);
  if (!command) return command;
  if (distPath.HasChars()) {
    const Status status = command->AddString(MTT_NAME_PATH, distPath);
    if (status.IsError()) return MessageRef(status);
  }
  return command;
}

Status MessageTransceiverThread::SendMessageToSessions(const MessageRef& msg,
                                                       const String& optDistPath) {
  // The user's Message is nested under MTT_NAME_MESSAGE. This always goes through the queue,
  // whether or not the internal thread runs.
  MessageRef command = GetMessageFromPool(MTT_COMMAND_SEND_USER_MESSAGE);
  if (!command) return command.GetStatus();
  Status status = command->AddMessage(MTT_NAME_MESSAGE, msg);
  if (status.IsOK() && optDistPath.HasChars()) {
    status = command->AddString(MTT_NAME_PATH, optDistPath);
  }
  if (status.IsError()) return status;
  return SendMessageToThread(std::move(command));
}

// Shared by the three add calls. It makes sure a server exists and replaces a null session in
// place with the default worker session. It then hands a ThreadWorkerSession the thread's
// forwardAllIncomingMessages_ setting; sessions of other types pass unchanged.
Status MessageTransceiverThread::PrepareSession(AbstractReflectSessionRef& session) {
  const Status status = EnsureServerAllocated();
  if (status.IsError()) return status;
  if (!session) {
    session = CreateDefaultWorkerSession();
    if (!session) return Status("CreateDefaultWorkerSession() failed");
  }
  if (auto* worker = dynamic_cast<ThreadWorkerSession*>(session.get())) {
    worker->SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(forwardAllIncomingMessages_);
  }
  return StatusOK;
}

Status MessageTransceiverThread::AddNewSession(const ConstSocketRef& socket,
                                               const AbstractReflectSessionRef& optSession) {
  AbstractReflectSessionRef session = optSession;
  const Status status = PrepareSession(session);
  if (status.IsError()) return status;
  // While the thread runs, the session travels in a command whose empty host, invalid location and
  // TIME_NEVER periods add no fields. Before the thread starts, the session goes straight to the
  // server.
  if (IsInternalThreadRunning()) {
    return SendAddNewSessionCommand(session, socket, String(), IPAddressAndPort(), false,
                                    TIME_NEVER, TIME_NEVER);
  }
  return server_->AddNewSession(session, socket);
}

Status MessageTransceiverThread::AddNewConnectSession(const IPAddressAndPort& target,
                                                      const AbstractReflectSessionRef& optSession,
                                                      uint64_t autoReconnectDelay,
                                                      uint64_t maxAsyncConnectPeriod) {
  AbstractReflectSessionRef session = optSession;
  const Status status = PrepareSession(session);
  if (status.IsError()) return status;
  // The same split applies here: a command with the target and both periods while the thread runs,
  // otherwise a direct connect on the server.
  if (IsInternalThreadRunning()) {
    return SendAddNewSessionCommand(session, ConstSocketRef(), String(), target, false,
                                    autoReconnectDelay, maxAsyncConnectPeriod);
  }
  return server_->AddNewConnectSession(session, target, autoReconnectDelay,
                                       maxAsyncConnectPeriod);
}

Status MessageTransceiverThread::AddNewConnectSessionByName(
    const String& hostName, uint16_t port, const AbstractReflectSessionRef& optSession,
    bool expandLocalhost, uint64_t autoReconnectDelay, uint64_t maxAsyncConnectPeriod) {
  AbstractReflectSessionRef session = optSession;
  const Status status = PrepareSession(session);
  if (status.IsError()) return status;
  // While the thread runs, the name travels unresolved. The port goes in an address-less location,
  // so only the MTT_NAME_PORT field is written.
  if (IsInternalThreadRunning()) {
    return SendAddNewSessionCommand(session, ConstSocketRef(), hostName,
                                    IPAddressAndPort(INVALID_IP_ADDRESS, port), expandLocalhost,
                                    autoReconnectDelay, maxAsyncConnectPeriod);
  }
  // Before the thread starts, the name is resolved here, synchronously. An invalid result fails
  // the call before the server is touched.
  const IPAddress address = ResolveHostName(hostName, expandLocalhost, true);
  if (!address.IsValid()) return Status("GetHostByName() failed");
  return server_->AddNewConnectSession(session, IPAddressAndPort(address, port),
                                       autoReconnectDelay, maxAsyncConnectPeriod);
}

// Each Add runs only while status is OK, so the first failure skips the rest and is returned
// without anything being queued.
Status MessageTransceiverThread::SendAddNewSessionCommand(
    const AbstractReflectSessionRef& session, const ConstSocketRef& socket,
    const String& hostName, const IPAddressAndPort& location, bool expandLocalhost,
    uint64_t autoReconnectDelay, uint64_t maxAsyncConnectPeriod) {
  if (!session) return BadArgument;
  MessageRef command = GetMessageFromPool(MTT_COMMAND_ADD_NEW_SESSION);
  if (!command) return command.GetStatus();
  Message& c = *command;
  Status status;
  // When the address is valid and the port nonzero, the flattened pair is written; a port alone
  // writes MTT_NAME_PORT; port 0 writes neither. The port is stored bit for bit as int16, so 40000
  // becomes -25536 and must be cast back to uint16 when read.
  if (location.GetIPAddress().IsValid() && location.GetPort() != 0) {
    status = c.AddFlat(MTT_NAME_IP_ADDRESS_AND_PORT, location);
  } else if (location.GetPort() != 0) {
    status = c.AddInt16(MTT_NAME_PORT, static_cast<int16_t>(location.GetPort()));
  }
  // The tag holds a reference, so the session stays alive while the command waits in the queue.
  if (status.IsOK()) status = c.AddTag(MTT_NAME_SESSION, RefCountableRef(session));
  if (status.IsOK() && hostName.HasChars()) status = c.AddString(MTT_NAME_HOSTNAME, hostName);
  if (status.IsOK() && expandLocalhost) status = c.AddBool(MTT_NAME_EXPAND_LOCALHOST, true);
  if (status.IsOK() && socket) status = c.AddTag(MTT_NAME_SOCKET, AsTag(socket));
  // TIME_NEVER stands for "not given" and is left out; any other period is written as an int64.
  if (status.IsOK() && autoReconnectDelay != TIME_NEVER) {
    status = c.AddInt64(MTT_NAME_AUTO_RECONNECT_DELAY, static_cast<int64_t>(autoReconnectDelay));
  }
  if (status.IsOK() && maxAsyncConnectPeriod != TIME_NEVER) {
    status = c.AddInt64(MTT_NAME_MAX_ASYNC_CONNECT_PERIOD,
                        static_cast<int64_t>(maxAsyncConnectPeriod));
  }
  if (status.IsError()) return status;
  return SendMessageToThread(std::move(command));
}

// Ensures a server and a factory, using the default factory when none is given. It passes
// forwardAllIncomingMessages_ to a ThreadWorkerSessionFactory, then either installs the factory
// directly or sends it as a command.
Status MessageTransceiverThread::PutAcceptFactory(uint16_t port,
                                                  const ReflectSessionFactoryRef& optFactory,
                                                  const IPAddress& optInterfaceAddress,
                                                  uint16_t* optRetPort) {
  Status status = EnsureServerAllocated();
  if (status.IsError()) return status;
  ReflectSessionFactoryRef factory = optFactory;
  if (!factory) {
    factory = CreateDefaultSessionFactory();
    if (!factory) return Status("CreateDefaultSessionFactory() failed");
  }
  if (auto* worker = dynamic_cast<ThreadWorkerSessionFactory*>(factory.get())) {
    worker->SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(forwardAllIncomingMessages_);
  }
  if (!IsInternalThreadRunning()) {
    // Only this direct path can fill optRetPort; the command path below leaves it untouched.
    return server_->PutAcceptFactory(port, factory, optInterfaceAddress, optRetPort);
  }

  MessageRef command = GetMessageFromPool(MTT_COMMAND_PUT_ACCEPT_FACTORY);
  if (!command) return command.GetStatus();
  // status still holds EnsureServerAllocated's OK here, so with port 0 no field is written and the
  // chain goes on.
  if (port != 0) status = command->AddInt16(MTT_NAME_PORT, static_cast<int16_t>(port));
  if (status.IsOK()) status = command->AddTag(MTT_NAME_FACTORY, RefCountableRef(factory));
  if (status.IsOK() && optInterfaceAddress.IsValid()) {
    status = command->AddFlat(MTT_NAME_IP_ADDRESS, optInterfaceAddress);
  }
  if (status.IsError()) return status;
  return SendMessageToThread(std::move(command));
}

Status MessageTransceiverThread::RemoveAcceptFactory(uint16_t port,
                                                     const IPAddress& optInterfaceAddress) {
  // Without a server no factory can be installed, so there is nothing to remove.
  if (!server_) return StatusOK;
  if (!IsInternalThreadRunning()) return server_->RemoveAcceptFactory(port, optInterfaceAddress);

  MessageRef command = GetMessageFromPool(MTT_COMMAND_REMOVE_ACCEPT_FACTORY);
  if (!command) return command.GetStatus();
  // Unlike PutAcceptFactory, this always writes the port, even when it is 0.
  Status status = command->AddInt16(MTT_NAME_PORT, static_cast<int16_t>(port));
  if (status.IsOK() && optInterfaceAddress.IsValid()) {
    status = command->AddFlat(MTT_NAME_IP_ADDRESS, optInterfaceAddress);
  }
  if (status.IsError()) return status;
  return SendMessageToThread(std::move(command));
}

Status MessageTransceiverThread::SetDefaultDistributionPath(const String& path) {
  // Before the thread runs, the path is only stored, and EnsureServerAllocated gives it to a
  // supervisor when it creates one. While the thread runs, the field is always written, even for
  // an empty path.
  if (!IsInternalThreadRunning()) {
    defaultDistributionPath_ = path;
    return StatusOK;
  }
  MessageRef command = GetMessageFromPool(MTT_COMMAND_SET_DEFAULT_PATH);
  if (!command) return command.GetStatus();
  const Status status = command->AddString(MTT_NAME_PATH, path);
  if (status.IsError()) return status;
  return SendMessageToThread(std::move(command));
}

// Packs the reply, MTT_EVENT_OUTPUT_QUEUES_DRAINED with the caller's Message nested when given,
// into the tag, and the tag into the command. Any early return drops the local reference, and a
// tag whose supervisor link is unset only drops its reply when it ends.
Status MessageTransceiverThread::RequestOutputQueuesDrainedNotification(
    const MessageRef& optNotificationMsg, const String& optDistPath, DrainTag* optTag) {
  // The request owns the tag from here on, whatever happens.
  DrainTagRef tag(optTag);
  MessageRef command = GetMessageFromPool(MTT_COMMAND_NOTIFY_ON_OUTPUT_DRAIN);
  MessageRef reply = GetMessageFromPool(MTT_EVENT_OUTPUT_QUEUES_DRAINED);
  if (!command || !reply) {
    KIT_WARN_OUT_OF_MEMORY();
    return OutOfMemory;
  }
  if (optNotificationMsg) {
    const Status status = reply->AddMessage(MTT_NAME_MESSAGE, optNotificationMsg);
    if (status.IsError()) return status;
  }
  if (!tag) {
    tag = KIT_NEW_REF(DrainTag)();
    if (!tag) return OutOfMemory;
  }
  // After reply.Reset, the tag holds this function's only reference to the reply.
  tag->SetReplyMessage(reply);
  reply.Reset();

  Status status;
  if (optDistPath.HasChars()) status = command->AddString(MTT_NAME_PATH, optDistPath);
  if (status.IsOK()) status = command->AddTag(MTT_NAME_DRAIN_TAG, RefCountableRef(tag));
  if (status.IsError()) return status;
  // The command holds the only reference now, so the tag ends where the command ends: on the
  // internal thread once the request is executed (or here, if it cannot be queued).
  tag.Reset();
  return SendMessageToThread(std::move(command));
}

Status MessageTransceiverThread::SendPolicyCommand(uint32_t what,
                                                   const AbstractSessionIOPolicyRef& policy,
                                                   const String& distPath) {
  // Shared by both policy setters. A null policy adds no tag field, and MakeCommand adds the path
  // only when it is non-empty.
  MessageRef command = MakeCommand(what, distPath);
  if (!command) return command.GetStatus();
  if (policy) {
    const Status status = command->AddTag(MTT_NAME_POLICY_TAG, RefCountableRef(policy));
    if (status.IsError()) return status;
  }
  return SendMessageToThread(std::move(command));
}

Status MessageTransceiverThread::SetNewInputPolicy(const AbstractSessionIOPolicyRef& policy,
                                                   const String& optDistPath) {
  return SendPolicyCommand(MTT_COMMAND_SET_INPUT_POLICY, policy, optDistPath);
}

Status MessageTransceiverThread::SetNewOutputPolicy(const AbstractSessionIOPolicyRef& policy,
                                                    const String& optDistPath) {
  return SendPolicyCommand(MTT_COMMAND_SET_OUTPUT_POLICY, policy, optDistPath);
}

Status MessageTransceiverThread::RemoveSessions(const String& optDistPath) {
  // Always queued as a command, even before the internal thread runs.
  MessageRef command = MakeCommand(MTT_COMMAND_REMOVE_SESSIONS, optDistPath);
  if (!command) return command.GetStatus();
  return SendMessageToThread(std::move(command));
}

Status MessageTransceiverThread::SetOutgoingMessageEncoding(int32_t encoding,
                                                            const String& optDistPath) {
  MessageRef command = MakeCommand(MTT_COMMAND_SET_OUTGOING_ENCODING, optDistPath);
  if (!command) return command.GetStatus();
  // The encoding goes out as given, without a range check here.
  const Status status = command->AddInt32(MTT_NAME_ENCODING, encoding);
  if (status.IsError()) return status;
  return SendMessageToThread(std::move(command));
}

// ---------------------------------------------------------------------------------------------
// Events

Status MessageTransceiverThread::GetNextEventFromInternalThread(uint32_t& retEventCode,
                                                                MessageRef* optRetMsg,
                                                                String* optRetFromSession,
                                                                uint32_t* optRetFromFactoryID,
                                                                IPAddressAndPort* optRetLocation) {
  // The optional outputs are cleared first, so a failed read leaves them empty. optRetLocation is
  // written only once an event has arrived.
  if (optRetMsg != nullptr) optRetMsg->Reset();
  if (optRetFromSession != nullptr) optRetFromSession->Clear();
  if (optRetFromFactoryID != nullptr) *optRetFromFactoryID = 0;

  MessageRef event;
  const Status status = GetNextReplyFromInternalThread(event, 0);
  if (status.IsError()) return status;
  // A queue entry without a Message counts as BadData.
  if (!event) return BadData;

  retEventCode = event->what;
  if (optRetMsg != nullptr) {
    MessageRef inner;
    *optRetMsg = event->FindMessage(MTT_NAME_MESSAGE, 0, inner).IsOK() ? inner : event;
  }
  if (optRetFromSession != nullptr) {
    (void)event->FindString(MTT_NAME_FROM_SESSION, 0, *optRetFromSession);
  }
  if (optRetFromFactoryID != nullptr) {
    // The ID travels as an int32 and is cast back bit for bit; without the field it stays 0.
    int32_t factoryID = 0;
    if (event->FindInt32(MTT_NAME_FROM_FACTORY, 0, factoryID).IsOK()) {
      *optRetFromFactoryID = static_cast<uint32_t>(factoryID);
    }
  }
  if (optRetLocation != nullptr) {
    // A missing or unreadable location yields a default IPAddressAndPort.
    IPAddressAndPort location;
    *optRetLocation =
        kit_private::ReadFlattenedField(*event, MTT_NAME_IP_ADDRESS_AND_PORT, location)
            ? location
            : IPAddressAndPort();
  }
  return StatusOK;
}

}  // namespace kit
