// The command protocol of StorageReflectSession: the input its client sends (what waits, and
// the dispatch of every Message), the replies that need no node-database work (bounces, pong,
// privilege checks, batches) and the routing of user messages to other sessions.

#include <cstdint>

#include "kit/message/TypeCodes.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// Patterns "relative to the whole tree" without a leading '/' start below every session node.
constexpr const char* kWholeTreePrefix = "*/*";

// Walk callback value that keeps walking the siblings: a session with several matching nodes
// is called once per node.
constexpr int kContinueAtSessionLevel = 2;

}  // namespace

// ---- Input ----

bool StorageReflectSession::IsReadyForInput() const {
  return !outgoing_.HasEntries() && DumbReflectSession::IsReadyForInput();
}

bool StorageReflectSession::HasBufferedInput() const {
  return waitingInput_.HasItems() || DumbReflectSession::HasBufferedInput();
}

bool StorageReflectSession::IsInputHeld() const {
  return waitingInput_.IsHeld() || DumbReflectSession::IsInputHeld();
}

IoResult StorageReflectSession::DoInput(AbstractGatewayMessageReceiver& receiver,
                                        uint32_t maxBytes) {
  if (waitingInput_.HasItems()) {
    // Handled within this read, so that what they make the server queue is charged to it.
    IncrementInputNestCount();
    waitingInput_.HandleThoseDue();
    DecrementInputNestCount();
    if (waitingInput_.HasItems() || outgoing_.HasEntries()) return 0;
  }
  return DumbReflectSession::DoInput(receiver, maxBytes);
}

InputAdmission::Verdict StorageReflectSession::AdmitInput(const Message& msg) {
  ReflectServer* owner = GetOwner();
  if (owner == nullptr || !owner->IsPricingInputOf(*this)) {
    return InputAdmission::Verdict::kNow;
  }
  // Asked for one copy too: the loop's time is charged there, Message by Message.
  const uint32_t receivers = CountReceiversOf(msg, owner->GetNumPeerConnections());
  const uint64_t size = msg.FlattenedSize64();
  const uint64_t cost = size > ~0ULL / receivers ? ~0ULL : size * receivers;
  return owner->AdmitInputMessage(*this, cost, size);
}

void StorageReflectSession::HandleWaitingMessage(const MessageRef& msg) {
  CallMessageReceivedFromGateway(msg, nullptr);
  AfterMessageReceivedFromGateway(msg, nullptr);
}

// ---- Dispatch ----

void StorageReflectSession::MessageReceivedFromGateway(const MessageRef& msg, void* userData) {
  if (!msg || !waitingInput_.MayGoNow(msg)) return;
  switch (msg->what) {
    case STORAGE_COMMAND_SETPARAMETERS: HandleSetParametersCommand(*msg); break;
    case STORAGE_COMMAND_GETPARAMETERS: HandleGetParametersCommand(); break;
    case STORAGE_COMMAND_REMOVEPARAMETERS: HandleRemoveParametersCommand(*msg); break;
    case STORAGE_COMMAND_SETDATA: HandleSetDataCommand(*msg); break;
    case STORAGE_COMMAND_GETDATA: HandleGetDataCommand(*msg); break;
    case STORAGE_COMMAND_REMOVEDATA: HandleRemoveDataCommand(*msg); break;
    case STORAGE_COMMAND_PURGE_RESULTS: HandlePurgeResultsCommand(*msg); break;
    case STORAGE_COMMAND_INSERTORDEREDDATA: HandleInsertOrderedDataCommand(msg); break;
    case STORAGE_COMMAND_REORDERDATA: HandleReorderDataCommand(*msg); break;
    case STORAGE_COMMAND_GETDATATREES: HandleGetDataTreesCommand(*msg); break;
    case STORAGE_COMMAND_PURGE_DATATREES: HandlePurgeDataTreesCommand(*msg); break;
    case STORAGE_COMMAND_PING:
      // The same Message back: a synchronous ping finds its id field in the pong.
      msg->what = STORAGE_RESULT_PONG;
      SendToClient(msg);
      break;
    case STORAGE_COMMAND_KICK:
      if (HasPrivilege(PR_PRIVILEGE_KICK)) {
        HandleKickCommand(*msg);
      } else {
        BounceMessage(STORAGE_RESULT_ACCESSDENIED, msg);
      }
      break;
    case STORAGE_COMMAND_FACTORY_A1:
    case STORAGE_COMMAND_FACTORY_B1: HandleFactoryCommand(msg, PR_PRIVILEGE_ADDBANS); break;
    case STORAGE_COMMAND_FACTORY_A2:
    case STORAGE_COMMAND_FACTORY_B2: HandleFactoryCommand(msg, PR_PRIVILEGE_REMOVEBANS); break;
    case STORAGE_COMMAND_BATCH: HandleBatchCommand(msg, userData); break;
    case STORAGE_COMMAND_NOOP: break;
    default:
      if (msg->what >= STORAGE_COMMAND_BASE && msg->what <= STORAGE_COMMAND_LAST) {
        // '!Pc0', '!PcB' and '!PcE' .. '!PcQ': reserved, so answered rather than routed.
        BounceMessage(STORAGE_RESULT_UNIMPLEMENTED, msg);
      } else {
        RouteUserMessage(msg, userData);
      }
      break;
  }
}

void StorageReflectSession::AfterMessageReceivedFromGateway(const MessageRef& msg,
                                                            void* userData) {
  DumbReflectSession::AfterMessageReceivedFromGateway(msg, userData);
  PushSubscriptionMessages();
  // Subscriptions may also have been edited directly (GetSubscriptions) by an owner.
  UpdateReceiverCounts();
}

void StorageReflectSession::BounceMessage(uint32_t resultCode, const MessageRef& request) {
  const MessageRef reply = GetMessageFromPool(resultCode);
  // A reply that cannot be had is dropped: the client simply hears nothing.
  if (!reply || reply->AddMessage(PR_NAME_REJECTED_MESSAGE, request).IsError()) return;
  SendToClient(reply);
}

// ---- Kicking, factory hand-off, batches ----

int StorageReflectSession::KickCallback(StorageReflectSession& session, DataNode& node,
                                        void* /*userData*/) {
  StorageReflectSession* target = session.GetOwnerSession(node);
  if (target != nullptr && target != &session) {
    KIT_LOG(LogLevel::Debug, "Session [%s/%s] is kicking session [%s/%s] off the server.\n",
            session.GetHostName().Cstr(), session.GetSessionIDString().Cstr(),
            target->GetHostName().Cstr(), target->GetSessionIDString().Cstr());
    target->EndSession();  // leaves at the end of the loop cycle: the walk's tree stays intact
  }
  return kContinueAtSessionLevel;
}

void StorageReflectSession::HandleKickCommand(const Message& request) {
  if (sharedState_ == nullptr || !request.HasName(PR_NAME_KEYS, TYPE_STRING)) return;
  NodePathMatcher matcher;
  (void)BuildMatcher(matcher, request, kWholeTreePrefix);  // invalid patterns are left out
  (void)matcher.DoTraversal(&KickCallback, *this, sharedState_->GetRoot(), true, nullptr);
}

void StorageReflectSession::HandleFactoryCommand(const MessageRef& request,
                                                 int32_t privilegeBit) {
  if (!HasPrivilege(privilegeBit)) {
    BounceMessage(STORAGE_RESULT_ACCESSDENIED, request);
    return;
  }
  if (!IsAttachedToServer()) return;
  const ReflectSessionFactoryRef factory = GetFactory(GetPort());
  if (factory) factory->MessageReceivedFromSession(*this, request, nullptr);
}

void StorageReflectSession::HandleBatchCommand(const MessageRef& request, void* userData) {
  // Each level of nesting is one more level of this call on the stack: a peer's deeply nested
  // batch must not decide how deep the server recurses.
  if (waitingInput_.GetBatchDepth() >= kMaxBatchNestingDepth) {
    KIT_LOG(LogLevel::Debug,
            "Session [%s/%s]:  batch nested deeper than %u levels refused\n",
            GetHostName().Cstr(), GetSessionIDString().Cstr(), kMaxBatchNestingDepth);
    BounceMessage(STORAGE_RESULT_UNIMPLEMENTED, request);
    return;
  }
  waitingInput_.EnterBatch();
  MessageRef item;
  for (uint32_t i = 0; request->FindMessage(PR_NAME_KEYS, i, item).IsOK(); ++i) {
    CallMessageReceivedFromGateway(item, userData);
  }
  waitingInput_.LeaveBatch();
}

// ---- User messages ----

void StorageReflectSession::RouteUserMessage(const MessageRef& msg, void* userData) {
  if (msg->HasName(PR_NAME_SESSION, TYPE_STRING)) {
    // Receivers learn who sent it from this field: a client cannot speak for another session.
    (void)msg->ReplaceString(false, PR_NAME_SESSION, 0, GetSessionIDString());
  }
  const bool reflectToSelf = (GetReflectFlags() & kReflectToSelf) != 0;
  if (msg->HasName(PR_NAME_KEYS, TYPE_STRING)) {
    NodePathMatcher matcher;
    (void)BuildMatcher(matcher, *msg, kWholeTreePrefix);
    SendToMatchingOwners(matcher, msg, reflectToSelf);
  } else if (parameters_.HasName(PR_NAME_KEYS, TYPE_STRING)) {
    SendToMatchingOwners(defaultRoute_, msg, reflectToSelf);
  } else {
    DumbReflectSession::MessageReceivedFromGateway(msg, userData);
  }
}

}  // namespace kit
