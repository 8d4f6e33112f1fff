/*
 * Carries traffic between a MessageTransceiverThread's owner and its server's sessions.
 * MessageReceivedFromGateway, woken by the signal gateway, drains the owner's command queue and
 * runs each command through MessageReceivedFromOwner. Messages from other sessions and factories
 * are marked with their source and queued back to the owner through SendToOwner. Commands either
 * act on the server itself (new sessions, accept factories, the default path, drain requests) or
 * are distributed to sessions by path. A filed drain tag stays in pendingDrainTags_ until it ends,
 * and AboutToDetachFromServer cuts the tags' and the workers' links to this session so that
 * neither calls into it afterwards.
 */
#include "kit/system/ThreadSupervisorSession.h"

#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/net/HostNames.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/support/Queue.h"
#include "kit/system/DrainTag.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/MessageTransceiverThread.h"
#include "kit/system/ThreadWorkerSession.h"
#include "kit/system/detail/TransceiverFields.h"

namespace kit {

namespace {

// The command codes the supervisor handles or hands on: 'mcc0' to 'mcc<'.
bool IsTransceiverCommand(uint32_t what) {
  // One unsigned comparison checks both bounds: a code below MTT_COMMAND_SEND_USER_MESSAGE wraps
  // around to a huge value and so fails the test.
  return what - MTT_COMMAND_SEND_USER_MESSAGE <=
         MTT_LAST_DISTRIBUTED_COMMAND - MTT_COMMAND_SEND_USER_MESSAGE;
}

uint64_t GetTimeField(const Message& command, const char* name) {
  int64_t value = 0;
  // A missing field gives TIME_NEVER.
  return command.FindInt64(name, 0, value).IsOK() ? static_cast<uint64_t>(value) : TIME_NEVER;
}

uint16_t GetPortField(const Message& command) {
  // The port is stored as int16, so a value of -1 comes back as 65535.
  return static_cast<uint16_t>(command.GetInt16(MTT_NAME_PORT));
}

IPAddress GetInterfaceAddressField(const Message& command) {
  IPAddress address;
  // A missing or unreadable field gives INVALID_IP_ADDRESS.
  return kit_private::ReadFlattenedField(command, MTT_NAME_IP_ADDRESS, address) ? address
                                                                                 : INVALID_IP_ADDRESS;
}

}  // namespace

ThreadSupervisorSession::~ThreadSupervisorSession() { pendingDrainTags_.Clear(); }

void ThreadSupervisorSession::SendToOwner(const MessageRef& msg) {
  // Without an owner the Message is dropped; a queuing failure is ignored.
  if (owner_ != nullptr) (void)owner_->SendMessageToOwner(msg);
}

// ---------------------------------------------------------------------------------------------
// Server callbacks

void ThreadSupervisorSession::AboutToDetachFromServer() {
  // Tags that end from now on find no supervisor and send nothing.
  for (auto it = pendingDrainTags_.GetIterator(); it.HasData(); ++it) {
    // Once the link is cleared, a tag that ends later cannot call DrainTagIsBeingDeleted on a
    // session that has left the server.
    it.GetKey()->SetSupervisor(nullptr);
  }
  // Worker sessions also keep a link to this supervisor, and each must drop it before the
  // detachment goes on.
  Queue<AbstractReflectSessionRef> workers;
  if (FindSessionsOfType<ThreadWorkerSession>(workers).IsOK()) {
    for (const AbstractReflectSessionRef& session : workers) {
      static_cast<ThreadWorkerSession*>(session.get())->ForgetSupervisor(this);
    }
  }
  // The base class detaches only after both kinds of link are gone.
  StorageReflectSession::AboutToDetachFromServer();
}

void ThreadSupervisorSession::MessageReceivedFromSession(AbstractReflectSession& from,
                                                         const MessageRef& msg,
                                                         void* /*userData*/) {
  // A null Message cannot be copied or marked, so it goes to the owner as it is.
  if (!msg) {
    SendToOwner(msg);
    return;
  }
  // The same Message may still wait in other sessions' gateways (a reflected client Message) and
  // is flattened there while the owner's thread reads it: the sender's path goes on a copy, so a
  // queued Message is never changed.
  const MessageRef copy = GetMessageFromPool(*msg);
  if (!copy) return;  // no memory: dropped, like an event that cannot be built
  (void)copy->AddString(MTT_NAME_FROM_SESSION, from.GetSessionRootPath());
  SendToOwner(copy);
}

void ThreadSupervisorSession::MessageReceivedFromFactory(ReflectSessionFactory& from,
                                                         const MessageRef& msg,
                                                         void* /*userData*/) {
  // Unlike the session path, the factory's Message itself is changed here.
  if (msg) (void)msg->AddInt32(MTT_NAME_FROM_FACTORY, static_cast<int32_t>(from.GetFactoryID()));
  SendToOwner(msg);
}

bool ThreadSupervisorSession::ClientConnectionClosed() {
  // Without its wake-up connection the owner can no longer reach the server.
  EndServer();
  return StorageReflectSession::ClientConnectionClosed();
}

AbstractMessageIOGatewayRef ThreadSupervisorSession::CreateGateway() {
  return KIT_NEW_REF(SignalMessageIOGateway)();
}

void ThreadSupervisorSession::MessageReceivedFromGateway(const MessageRef& /*msg*/,
                                                         void* /*userData*/) {
  // The gateway's Message carries nothing and is ignored; it only means that wake-up bytes
  // arrived.
  if (owner_ == nullptr) return;
  while (true) {
    MessageRef command;
    uint32_t numLeft = 0;
    // With a wake-up time of 0 an empty queue returns at once, and that error ends the loop.
    if (owner_->WaitForNextMessageFromOwner(command, 0, &numLeft).IsError()) return;
    if (!command) {
      // The stop request; what is queued behind it stays for the owner's Reset.
      EndServer();
      return;
    }
    (void)MessageReceivedFromOwner(command, numLeft);
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

Status ThreadSupervisorSession::MessageReceivedFromOwner(const MessageRef& msg,
                                                         uint32_t /*numLeft*/) {
  // Even a null command never comes here from MessageReceivedFromGateway, which handles it as the
  // stop request.
  if (!msg) return BadArgument;
  if (!IsTransceiverCommand(msg->what)) {
    // A node-database request, as if this session's own client had sent it; the replies come
    // back through MessageReceivedFromSession and so to the owner.
    StorageReflectSession::MessageReceivedFromGateway(msg, nullptr);
    return StatusOK;
  }
  switch (msg->what) {
    case MTT_COMMAND_ADD_NEW_SESSION:
      AddNewSessionFromCommand(*msg);
      break;
    case MTT_COMMAND_PUT_ACCEPT_FACTORY:
      PutAcceptFactoryFromCommand(*msg);
      break;
    case MTT_COMMAND_REMOVE_ACCEPT_FACTORY:
      RemoveAcceptFactoryFromCommand(*msg);
      break;
    case MTT_COMMAND_SET_DEFAULT_PATH: {
      String path;
      // A command without a path clears the default distribution path.
      defaultDistributionPath_ = msg->FindString(MTT_NAME_PATH, 0, path).IsOK() ? path : String();
      break;
    }
    case MTT_COMMAND_NOTIFY_ON_OUTPUT_DRAIN:
      FileDrainRequest(msg);
      break;
    default:
      // Transceiver codes without a case of their own are handed on to the sessions their path
      // selects.
      DistributeMessageToSessions(msg);
      break;
  }
  return StatusOK;
}

// The target is chosen in this order: a flattened address and port, then a host name with a
// separate port, and otherwise the socket tagged on the command.
void ThreadSupervisorSession::AddNewSessionFromCommand(const Message& command) {
  const Ref<AbstractReflectSession> session = command.GetTag<AbstractReflectSession>(MTT_NAME_SESSION);
  if (!session) {
    KIT_LOG(LogLevel::Error, "MTT_COMMAND_ADD_NEW_SESSION:  Could not get sessionRef!\n");
    return;
  }
  const uint64_t autoReconnectDelay = GetTimeField(command, MTT_NAME_AUTO_RECONNECT_DELAY);
  const uint64_t maxAsyncConnectPeriod = GetTimeField(command, MTT_NAME_MAX_ASYNC_CONNECT_PERIOD);

  IPAddressAndPort location;
  String hostName;
  if (kit_private::ReadFlattenedField(command, MTT_NAME_IP_ADDRESS_AND_PORT, location)) {
    (void)AddNewWorkerConnectSession(session, location, autoReconnectDelay,
                                     maxAsyncConnectPeriod);
  } else if (command.FindString(MTT_NAME_HOSTNAME, 0, hostName).IsOK()) {
    const bool expandLocalhost = command.GetBool(MTT_NAME_EXPAND_LOCALHOST, false);
    // When the name cannot be resolved, AddNewWorkerConnectSession rejects the address and reports
    // the failure to the owner.
    const IPAddress address = ResolveHostName(hostName, expandLocalhost, true);
    (void)AddNewWorkerConnectSession(session, IPAddressAndPort(address, GetPortField(command)),
                                     autoReconnectDelay, maxAsyncConnectPeriod);
  } else {
    const Ref<Socket> socket = command.GetTag<Socket>(MTT_NAME_SOCKET);
    (void)AddNewSession(session, ConstSocketRef(socket));
  }
}

void ThreadSupervisorSession::PutAcceptFactoryFromCommand(const Message& command) {
  const Ref<ReflectSessionFactory> factory = command.GetTag<ReflectSessionFactory>(MTT_NAME_FACTORY);
  if (!factory) {
    KIT_LOG(LogLevel::Error, "MTT_COMMAND_PUT_ACCEPT_FACTORY:  Could not get factoryRef!\n");
    return;
  }
  (void)PutAcceptFactory(GetPortField(command), factory, GetInterfaceAddressField(command));
}

void ThreadSupervisorSession::RemoveAcceptFactoryFromCommand(const Message& command) {
  (void)RemoveAcceptFactory(GetPortField(command), GetInterfaceAddressField(command));
}

Status ThreadSupervisorSession::AddNewWorkerConnectSession(const AbstractReflectSessionRef& session,
                                                           const IPAddressAndPort& location,
                                                           uint64_t autoReconnectDelay,
                                                           uint64_t maxAsyncConnectPeriod) {
  // The status stays "Bad Argument" when the address is invalid or the port is 0, and the connect
  // step is then skipped.
  Status status = BadArgument;
  if (location.GetIPAddress().IsValid() && location.GetPort() != 0) {
    status = AddNewConnectSession(session, location, autoReconnectDelay, maxAsyncConnectPeriod);
    if (status.IsOK()) return StatusOK;
  }
  // The owner learns of the failure the way it learns of any lost connection.
  MessageRef event = GetMessageFromPool(MTT_EVENT_SESSION_DISCONNECTED);
  if (event) {
    const String from = String("/") + location.GetIPAddress().ToString(true, false) + "/" +
                        String::Format("%u", session ? session->GetSessionID() : 0u);
    // The event is sent only when its source field could be added.
    if (event->AddString(MTT_NAME_FROM_SESSION, from).IsOK()) SendToOwner(event);
  }
  return status;
}

void ThreadSupervisorSession::DistributeMessageToSessions(const MessageRef& msg) {
  String path;
  // A command without a path goes to the sessions under defaultDistributionPath_.
  if (msg->FindString(MTT_NAME_PATH, 0, path).IsError()) path = defaultDistributionPath_;
  (void)SendMessageToMatchingSessions(msg, path, ConstQueryFilterRef(), false);
}

// ---------------------------------------------------------------------------------------------
// Output-drained requests

void ThreadSupervisorSession::FileDrainRequest(const MessageRef& command) {
  DrainTagRef tag = command->GetTag<DrainTag>(MTT_NAME_DRAIN_TAG);
  if (!tag) return;
  // When the tag cannot be recorded, its supervisor link is never set, so its end is never
  // reported to the owner.
  if (pendingDrainTags_.Put(tag.get(), true).IsError()) return;  // ends without a reply
  // The link is set before the distribution, while the local reference still keeps the tag alive,
  // so a tag released by the sessions at any later point reports its end here.
  tag->SetSupervisor(this);
  DistributeMessageToSessions(command);

  const MessageRef& reply = tag->GetReplyMessage();
  String path;
  // A "sfrm" field already in the reply is kept; otherwise the command's path fills it in.
  if (reply && reply->GetMessageFieldAndTypeCode(MTT_NAME_FROM_SESSION, 0, nullptr) == nullptr &&
      command->FindString(MTT_NAME_PATH, 0, path).IsOK()) {
    (void)reply->AddString(MTT_NAME_FROM_SESSION, path);
  }
  // The command and the sessions still writing hold it now; the last of them sends the reply.
  tag.Reset();
}

void ThreadSupervisorSession::DrainTagIsBeingDeleted(DrainTag* tag) {
  // Only a tag still recorded is answered; removing it first means that each tag's reply goes out
  // at most once.
  if (pendingDrainTags_.Remove(tag).IsError()) return;
  SendToOwner(tag->GetReplyMessage());
}

}  // namespace kit
