/*
 * Turns a node-database session's life and its client's traffic into event Messages for the
 * server's ThreadSupervisorSession, and carries out the commands that supervisor hands back. Every
 * report goes through SendMessageToSupervisorSession, which looks the supervisor up once and keeps
 * a non-owning pointer until ForgetSupervisor or this session's detach clears it. Drain tags from
 * the output-drain command wait in heldDrainTags_ while the gateway still has bytes to write.
 * DoOutput, a closed connection or the detach empties that queue. Transceiver command and event
 * codes that no case here handles are swallowed instead of reaching the storage base.
 */
#include "kit/system/ThreadWorkerSession.h"

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/ThreadSupervisorSession.h"

namespace kit {

void ThreadWorkerSession::SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(
    bool forwardAll) {
  // Whichever call comes first wins: true followed by false leaves forwardAll_ true.
  if (forwardAllSet_) return;
  forwardAll_ = forwardAll;
  forwardAllSet_ = true;
}

Status ThreadWorkerSession::SendMessageToSupervisorSession(const MessageRef& msg, void* userData) {
  // The search runs only while nothing is cached, so a failed search leaves the cache null and the
  // next report searches again.
  if (cachedSupervisor_ == nullptr) {
    cachedSupervisor_ = FindFirstSessionOfType<ThreadSupervisorSession>().get();
    if (cachedSupervisor_ == nullptr) return BadObject;
  }
  // The delivery is a direct call on the loop thread, and the status is OK whatever the supervisor
  // does with msg, even when msg is null.
  cachedSupervisor_->MessageReceivedFromSession(*this, msg, userData);
  return StatusOK;
}

void ThreadWorkerSession::ForgetSupervisor(const ThreadSupervisorSession* supervisor) {
  if (cachedSupervisor_ == supervisor) cachedSupervisor_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Server callbacks

Status ThreadWorkerSession::AttachedToServer() {
  // The storage attach runs first, and if it fails no event is reported at all.
  const Status status = StorageReflectSession::AttachedToServer();
  if (status.IsError()) return status;

  // Both parts must hold, so only a session given a real accepted-on location, as the factory
  // does, reports being accepted.
  if (acceptedOn_.GetIPAddress().IsValid() && acceptedOn_.GetPort() != 0) {
    MessageRef accepted = GetMessageFromPool(MTT_EVENT_SESSION_ACCEPTED);
    // Any failure in building or sending this event fails the attach before the attached event is
    // sent.
    if (!accepted) return accepted.GetStatus();
    const Status added = accepted->AddFlat(MTT_NAME_IP_ADDRESS_AND_PORT, acceptedOn_);
    if (added.IsError()) return added;
    const Status sent = SendMessageToSupervisorSession(accepted);
    if (sent.IsError()) return sent;
  }
  // A null event (pool exhausted) still goes: the owner learns that something happened.
  return SendMessageToSupervisorSession(GetMessageFromPool(MTT_EVENT_SESSION_ATTACHED));
}

// The detached event goes out while the supervisor is still cached, and its status is ignored
// because a detach cannot fail.
void ThreadWorkerSession::AboutToDetachFromServer() {
  (void)SendMessageToSupervisorSession(GetMessageFromPool(MTT_EVENT_SESSION_DETACHED));
  ReleaseDrainTags();
  // Clearing the cache makes a later attach search for the supervisor afresh instead of using a
  // stale pointer.
  cachedSupervisor_ = nullptr;
  StorageReflectSession::AboutToDetachFromServer();
}

bool ThreadWorkerSession::ClientConnectionClosed() {
  (void)SendMessageToSupervisorSession(GetMessageFromPool(MTT_EVENT_SESSION_DISCONNECTED));
  // Nothing more will be written on this connection.
  ReleaseDrainTags();
  return StorageReflectSession::ClientConnectionClosed();
}

void ThreadWorkerSession::AsyncConnectCompleted() {
  StorageReflectSession::AsyncConnectCompleted();
  MessageRef connected = GetMessageFromPool(MTT_EVENT_SESSION_CONNECTED);
  if (!connected) return;
  const IPAddressAndPort& target = GetConnectTo();
  // Unlike the accepted check, either part alone is enough here; a target with neither is still
  // reported, just without the address field.
  if (target.GetIPAddress().IsValid() || target.GetPort() != 0) {
    // If the field cannot be added, the connected event is dropped entirely.
    if (connected->AddFlat(MTT_NAME_IP_ADDRESS_AND_PORT, target).IsError()) return;
  }
  (void)SendMessageToSupervisorSession(connected);
}

IoResult ThreadWorkerSession::DoOutput(uint32_t maxBytes) {
  // The base writes first, so the check below sees only what this pass left unwritten.
  const IoResult result = StorageReflectSession::DoOutput(maxBytes);
  if (heldDrainTags_.HasItems()) {
    const AbstractMessageIOGatewayRef& gateway = GetGateway();
    // A missing gateway counts as nothing left to write, so the tags are released rather than held
    // forever.
    if (!gateway || !gateway->HasBytesToOutput()) ReleaseDrainTags();
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Messages

void ThreadWorkerSession::MessageReceivedFromGateway(const MessageRef& msg, void* userData) {
  // With forwarding off, the client's Message runs on the node database as usual.
  if (!forwardAll_) {
    StorageReflectSession::MessageReceivedFromGateway(msg, userData);
    return;
  }
  MessageRef event = GetMessageFromPool(MTT_EVENT_INCOMING_MESSAGE);
  // When no event can be made or the client's Message cannot be wrapped in it, that Message is
  // dropped, neither forwarded nor executed.
  if (!event || event->AddMessage(MTT_NAME_MESSAGE, msg).IsError()) return;
  (void)SendMessageToSupervisorSession(event, userData);
}

void ThreadWorkerSession::MessageReceivedFromSession(AbstractReflectSession& from,
                                                    const MessageRef& msg, void* userData) {
  if (!msg) return;
  switch (msg->what) {
    case MTT_COMMAND_SEND_USER_MESSAGE: {
      MessageRef userMessage;
      // A send command without the message field does nothing.
      if (msg->FindMessage(MTT_NAME_MESSAGE, 0, userMessage).IsOK()) {
        (void)AddOutgoingMessage(userMessage);
      }
      return;
    }
    case MTT_COMMAND_NOTIFY_ON_OUTPUT_DRAIN:
      HoldDrainTag(*msg);
      return;
    case MTT_COMMAND_SET_INPUT_POLICY:
    case MTT_COMMAND_SET_OUTPUT_POLICY: {
      // Without a policy the command removes the current one.
      const AbstractSessionIOPolicyRef policy =
          msg->GetTag<AbstractSessionIOPolicy>(MTT_NAME_POLICY_TAG);
      // One case serves both commands; a null policy removes the current one.
      if (msg->what == MTT_COMMAND_SET_INPUT_POLICY) {
        SetInputPolicy(policy);
      } else {
        SetOutputPolicy(policy);
      }
      return;
    }
    case MTT_COMMAND_REMOVE_SESSIONS:
      EndSession();
      return;
    case MTT_COMMAND_SET_OUTGOING_ENCODING: {
      int32_t encoding = 0;
      // Only a MessageIOGateway takes an outgoing encoding, so with another gateway type, no
      // gateway or no encoding field the command does nothing; the signed value is cast to
      // unsigned as it stands.
      auto* gateway = dynamic_cast<MessageIOGateway*>(GetGateway().get());
      if (gateway != nullptr && msg->FindInt32(MTT_NAME_ENCODING, 0, encoding).IsOK()) {
        gateway->SetOutgoingEncoding(static_cast<uint32_t>(encoding));
      }
      return;
    }
    default:
      break;
  }
  // Codes that fall in these ranges but were not handled above are dropped here, so they never
  // reach the storage base; every other code goes on to the node database.
  const bool otherTransceiverCode =
      (msg->what >= MTT_COMMAND_ADD_NEW_SESSION && msg->what <= MTT_COMMAND_SET_DEFAULT_PATH) ||
      (msg->what > MTT_COMMAND_SET_OUTGOING_ENCODING && msg->what <= MTT_COMMAND_UNUSED) ||
      (msg->what >= MTT_EVENT_INCOMING_MESSAGE && msg->what <= MTT_EVENT_UNUSED);
  if (otherTransceiverCode) return;
  StorageReflectSession::MessageReceivedFromSession(from, msg, userData);
}

void ThreadWorkerSession::HoldDrainTag(const Message& command) {
  const DrainTagRef tag = command.GetTag<DrainTag>(MTT_NAME_DRAIN_TAG);
  if (!tag) return;
  // The reply carries this session's root path so its receiver can tell which session drained.
  if (const MessageRef& reply = tag->GetReplyMessage()) {
    (void)reply->AddString(MTT_NAME_FROM_SESSION, GetSessionRootPath());
  }
  const AbstractMessageIOGatewayRef& gateway = GetGateway();
  // The tag is held only while bytes remain to be written; otherwise this function keeps no
  // reference to it past its return.
  if (gateway && gateway->HasBytesToOutput()) (void)heldDrainTags_.AddTail(tag);
}

}  // namespace kit
