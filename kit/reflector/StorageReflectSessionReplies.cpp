// Replies of StorageReflectSession that may be large ('!Pc5' data, '!PcC' data trees, the
// reports of a filter change: a '!Pc1' giving a known subscription another filter, or none) are
// paid before they are queued: sent in pieces that each fit what the session's address may still
// make the server queue (a piece's first node goes whatever its size while the address has any
// room), the rest kept (references to the nodes still to be sent, or the reports still to be
// made) and continued at the session's pulse as the address pays, in protocol order with
// everything else the client asked for and the reports made after a filter change.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kit/net/SocketWaitSet.h"
#include "kit/reflector/ContinuedWalk.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// What one node adds to a piece beyond its path and payload, at most: the field's entry, the
// item's length and (for a Message's first item) the Message's header.
constexpr uint64_t kReplyItemOverheadBytes = 32;

// What an ordered-index entry adds to a '!Pr4' beyond the child's name: its text prefix
// ("i<position>:") and the item's length.
constexpr uint64_t kIndexEntryOverheadBytes = 16;

// Whether node is still in the tree under root (a removed subtree keeps its inner links).
bool IsInTree(const DataNode& node, const DataNode& root) {
  const DataNode* top = &node;
  while (top->GetParent() != nullptr) top = top->GetParent();
  return top == &root;
}

MessageRef PayloadOrEmpty(const DataNode& node) {
  return node.GetData() ? node.GetData() : GetMessageFromPool();
}

uint64_t IndexBytes(const Queue<DataNodeRef>* index) {
  uint64_t numBytes = 0;
  if (index == nullptr) return numBytes;
  for (const DataNodeRef& entry : *index) {
    numBytes += kIndexEntryOverheadBytes + entry->GetNodeName().Length();
  }
  return numBytes;
}

// The '!Pr4' entries of node's ordered index under path: "c", then "i<k>:<name>" per position.
Status AddIndexEntries(Message& reply, const String& path, const Queue<DataNodeRef>& index) {
  Status status = reply.AddString(path, String("c"));
  for (uint32_t i = 0; i < index.GetNumItems() && status.IsOK(); ++i) {
    status = reply.AddString(path,
                             String::Format("%c%u:", INDEX_OP_INSERT, i) + index[i]->GetNodeName());
  }
  return status;
}

// Whether a piece of cost numBytes still goes in this round: within the room, or the round's
// first, which goes whatever its size while the address has any room (a node larger than the
// room could never go otherwise; the debt it leaves makes the next piece wait) unless
// firstMustFit: a new address's read shares its room with every other new address's, and
// what does not fit it is continued later.
bool FitsInRound(uint64_t queued, uint64_t numBytes, uint64_t room, bool firstMustFit) {
  if (room == 0) return false;
  if (queued == 0 && !firstMustFit) return true;
  return queued <= room && numBytes <= room - queued;
}

// Patterns "relative to the whole tree" without a leading '/' start below every session node.
constexpr const char* kWholeTreePrefix = "*/*";

}  // namespace

struct StorageReflectSession::ReplyRound {
  uint64_t room = 0;
  bool firstMustFit = false;
  bool withinRead = false;
  uint64_t queued = 0;
  uint64_t stepsLeft = 0;
};

// ---- Starting a reply ----

void StorageReflectSession::StartReply(const NodePathMatcher& matcher, bool isDataTrees,
                                       const String* optRequestID, int32_t maxDepth) {
  PendingReply reply;
  reply.kind = isDataTrees ? PendingReply::Kind::kDataTrees : PendingReply::Kind::kData;
  reply.what = isDataTrees ? STORAGE_COMMAND_GETDATATREES : STORAGE_COMMAND_GETDATA;
  reply.maxDepth = maxDepth;
  if (optRequestID != nullptr) {
    reply.hasRequestID = true;
    reply.requestID = *optRequestID;
  }
  // A '!Pc5' that matches nothing has nothing to say; a '!PcC' answers with an empty tree.
  if (sharedState_ == nullptr || matcher.GetEntries().IsEmpty()) {
    if (!isDataTrees) return;
  } else {
    reply.walk = std::make_shared<ContinuedWalk>(static_cast<ContinuedWalk::Owner&>(*this));
    if (!reply.walk || reply.walk->GetFinding().PutPathsFromMatcher(matcher).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return;
    }
  }
  if (outgoing_.AddReply(std::move(reply))) SendContinuedReplies();
}

void StorageReflectSession::StartSubscription(const NodePathMatcher& newSubscriptions,
                                              const Message& getData) {
  const bool wantsData = getData.HasName(PR_NAME_KEYS);
  if (sharedState_ == nullptr || (newSubscriptions.GetEntries().IsEmpty() && !wantsData)) return;
  PendingReply reply;
  reply.kind = PendingReply::Kind::kSubscription;
  reply.what = STORAGE_COMMAND_SETPARAMETERS;
  reply.walk = std::make_shared<ContinuedWalk>(static_cast<ContinuedWalk::Owner&>(*this));
  if (!reply.walk || reply.walk->SetCounting(newSubscriptions).IsError() ||
      (wantsData && BuildMatcher(reply.walk->GetFinding(), getData, kWholeTreePrefix).IsError() &&
       reply.walk->GetFinding().GetEntries().IsEmpty())) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  // The reports made before it go first.
  PushSubscriptionMessages();
  (void)outgoing_.AddReply(std::move(reply));
}

void StorageReflectSession::StartRemovalRecount(const NodePathMatcher& removed) {
  if (sharedState_ == nullptr || removed.GetEntries().IsEmpty()) return;
  PendingReply reply;
  reply.kind = PendingReply::Kind::kSubscription;
  reply.recountsRemoval = true;
  reply.what = STORAGE_COMMAND_REMOVEPARAMETERS;
  reply.walk = std::make_shared<ContinuedWalk>(static_cast<ContinuedWalk::Owner&>(*this));
  if (!reply.walk || reply.walk->SetCounting(removed).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    // Without the walk, the counts are set in this turn.
    UpdateSubscriptionCounts(removed, -1);
    return;
  }
  PushSubscriptionMessages();
  (void)outgoing_.AddReply(std::move(reply));
}

bool StorageReflectSession::ContinueWalk(PendingReply& reply, uint64_t& stepsLeft) {
  if (!reply.walk->Continue(*this, GetGlobalRoot(), stepsLeft, reply.nodes, reply.reports)) {
    return false;
  }
  reply.walk.reset();
  return true;
}

bool StorageReflectSession::IsLeftOutOfReplies(const DataNode& node) const {
  return IsOwnNodeHiddenFromQueries(node);
}

uint64_t StorageReflectSession::RecountNode(DataNode& node) {
  if (sharedState_ == nullptr) return subscriptions_.GetPatterns().GetEntries().GetNumItems();
  return subscriptions_.Recount(sharedState_->GetSubscriberTables(), node);
}

void StorageReflectSession::StartFilterChangeReply(const String& entryPath,
                                                   const ConstQueryFilterRef& oldFilter,
                                                   const ConstQueryFilterRef& newFilter) {
  if (!subscriptionsEnabled_ || (!oldFilter && !newFilter) || sharedState_ == nullptr) return;
  PendingReply reply;
  reply.kind = PendingReply::Kind::kFilterChange;
  reply.what = STORAGE_COMMAND_SETPARAMETERS;
  reply.walk = std::make_shared<ContinuedWalk>(static_cast<ContinuedWalk::Owner&>(*this));
  if (!reply.walk || reply.walk->SetFilterChange(entryPath, oldFilter, newFilter).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  // The reports made before the change go first.
  PushSubscriptionMessages();
  (void)outgoing_.AddReply(std::move(reply));
}

// ---- Sending pieces ----

void StorageReflectSession::ChargeWalkSteps(uint64_t numSteps) {
  ReflectServer* owner = GetOwner();
  // Within a read of this session's input, the loop's time is charged for the read.
  if (owner == nullptr || numSteps == 0 || owner->IsPricingInputOf(*this)) return;
  owner->ChargeQueuedFor(*this, numSteps / kWalkStepsPerChargedByte);
}

uint32_t StorageReflectSession::GetWorkWhatCode() const {
  return outgoing_.HasEntries() ? outgoing_.GetFront().what
                                : DumbReflectSession::GetWorkWhatCode();
}

uint64_t StorageReflectSession::GetReplyRoom() const {
  const ReflectServer* owner = GetOwner();
  return owner != nullptr ? owner->GetQueueRoomFor(*this) : ReflectServer::kUnlimitedForwarding;
}

void StorageReflectSession::SendContinuedReplies() {
  if (!outgoing_.HasEntries()) return;
  const AbstractMessageIOGatewayRef gateway = GetGateway();
  const uint64_t queuedBefore = gateway ? gateway->GetNumOutgoingBytes() : 0;
  const ReflectServer* server = GetOwner();
  ReplyRound round;
  round.room = GetReplyRoom();
  round.firstMustFit = server != nullptr && server->IsNewcomerReadOf(*this);
  round.withinRead = server != nullptr && server->IsPricingInputOf(*this);
  round.stepsLeft = kWalkStepsPerSlice;
  ReplyRound* const outerRound = round_;
  round_ = &round;
  // Reports that waited behind a reply are charged as reports when they are queued.
  const uint64_t reportBytes = outgoing_.Advance();
  round_ = outerRound;
  ChargeWalkSteps(kWalkStepsPerSlice - round.stepsLeft);
  // Within a read of this session's input the server charged them as they were queued.
  const uint64_t queuedAfter = gateway ? gateway->GetNumOutgoingBytes() : 0;
  if (ReflectServer* owner = GetOwner();
      owner != nullptr && queuedAfter > queuedBefore + reportBytes) {
    owner->ChargeQueuedFor(*this, queuedAfter - queuedBefore - reportBytes);
  }
  if (outgoing_.HasEntries()) InvalidatePulseTime();
}

bool StorageReflectSession::MakeReplyPieces(PendingReply& reply) {
  ReplyRound& round = *round_;
  // A walk goes on within the read of the Message that asked for it (which pays for the
  // loop's time), and later while its address has room: its work is paid like output.
  const bool walked = !reply.walk || ((round.withinRead || round.room > 0) &&
                                      ContinueWalk(reply, round.stepsLeft));
  switch (reply.kind) {
    case PendingReply::Kind::kData:
    case PendingReply::Kind::kSubscription:
      return SendDataPieces(reply, round.room, round.firstMustFit, round.queued) && walked;
    case PendingReply::Kind::kDataTrees: {
      bool done = true;
      // Nothing found yet is no empty tree while the walk goes on.
      if (walked || reply.nodes.HasItems()) {
        done = SendDataTreesPieces(reply, round.room, round.firstMustFit, round.queued,
                                   round.stepsLeft);
      }
      return done && walked;
    }
    case PendingReply::Kind::kFilterChange:
      return SendFilterChangePieces(reply, round.room, round.firstMustFit, round.queued) &&
             walked;
    case PendingReply::Kind::kReportBehindReply:
    case PendingReply::Kind::kMessageBehindReply:
      break;  // the queue's own
  }
  return true;
}

bool StorageReflectSession::SendDataPieces(PendingReply& reply, uint64_t room, bool firstMustFit,
                                           uint64_t& queued) {
  MessageRef data;
  MessageRef index;
  const DataNode* root = GetGlobalRoot();
  bool done = true;
  while (reply.nodes.HasItems()) {
    const DataNodeRef node = reply.nodes.Head();
    String path;
    if (root == nullptr || !IsInTree(*node, *root) || node->GetNodePath(path).IsError()) {
      (void)reply.nodes.RemoveHead();  // removed since the request: nothing left to say
      continue;
    }
    const MessageRef payload = PayloadOrEmpty(*node);
    // The piece tells the node's value now: its updates that wait behind this reply are older;
    // the newest takes this value and the others go, so that the client never reads an older
    // value after this one.
    outgoing_.BringWaitingUpdatesForward(path, payload);
    const Queue<DataNodeRef>* nodeIndex = node->GetIndex();
    const bool hasIndex = nodeIndex != nullptr && nodeIndex->HasItems();
    const uint64_t cost = kReplyItemOverheadBytes + path.Length() +
                          (payload ? payload->FlattenedSize64() : 0) +
                          (hasIndex ? kReplyItemOverheadBytes + IndexBytes(nodeIndex) : 0);
    if (!FitsInRound(queued, cost, room, firstMustFit)) {
      done = false;
      break;
    }
    if (!data) data = GetMessageFromPool(STORAGE_RESULT_DATAITEMS);
    if (!data || !payload || data->AddMessage(path, payload).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      break;  // what could be built goes; the rest of the reply is given up
    }
    if (hasIndex) {
      if (!index) index = GetMessageFromPool(STORAGE_RESULT_INDEXUPDATED);
      if (!index || AddIndexEntries(*index, path, *nodeIndex).IsError()) {
        KIT_WARN_OUT_OF_MEMORY();
        break;
      }
    }
    queued += cost;
    (void)reply.nodes.RemoveHead();
    SendIfFull(data);
    SendIfFull(index);
  }
  SendToClient(data);
  SendToClient(index);
  return done;
}

bool StorageReflectSession::SendDataTreesPieces(PendingReply& reply, uint64_t room,
                                                bool firstMustFit, uint64_t& queued,
                                                uint64_t& stepsLeft) {
  const DataNode* root = GetGlobalRoot();
  MessageRef piece;
  bool done = true;
  while (reply.nodes.HasItems() || !reply.sentAny) {
    if (!piece) {
      piece = GetMessageFromPool(STORAGE_RESULT_DATATREES);
      if (!piece || (reply.hasRequestID &&
                     piece->AddString(PR_NAME_TREE_REQUEST_ID, reply.requestID).IsError())) {
        KIT_WARN_OUT_OF_MEMORY();
        return true;  // the reply cannot be built: given up
      }
    }
    if (reply.nodes.IsEmpty()) break;  // nothing matched: the reply is the empty tree
    // Nothing goes without room: the subtree is not built to find that out.
    if (!FitsInRound(queued, 0, room, firstMustFit)) {
      done = false;
      break;
    }
    const DataNodeRef node = reply.nodes.Head();
    String path;
    if (root == nullptr || !IsInTree(*node, *root) || node->GetNodePath(path).IsError()) {
      (void)reply.nodes.RemoveHead();
      reply.build.reset();
      continue;
    }
    // The subtree is built a slice at a time; once whole, it waits in the reply for room.
    if (!reply.build) {
      reply.build = std::make_shared<SubtreeBuild>(node, reply.maxDepth);
      if (!reply.build) {
        KIT_WARN_OUT_OF_MEMORY();
        return true;
      }
      ++numReplySubtreesBuilt_;
    }
    const uint64_t savedBefore = reply.build->GetNumNodesSaved();
    const bool built = reply.build->Continue(*this, stepsLeft);
    numReplyTreeNodesSaved_ += reply.build->GetNumNodesSaved() - savedBefore;
    if (!built) {
      done = false;
      break;
    }
    const MessageRef subtree = reply.build->GetResult();
    if (!subtree) return true;  // out of memory: the reply is given up
    const uint64_t cost = kReplyItemOverheadBytes + path.Length() + subtree->FlattenedSize64();
    if (!FitsInRound(queued, cost, room, firstMustFit)) {
      done = false;
      break;
    }
    if (piece->AddMessage(path, subtree).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return true;
    }
    queued += cost;
    reply.build.reset();
    (void)reply.nodes.RemoveHead();
  }
  // A piece is sent when it holds a tree, and a reply's first piece (an empty tree, when that
  // is all) in any case: the client hears about every request it made.
  const bool holdsTrees = piece && piece->GetNumNames() > (reply.hasRequestID ? 1u : 0u);
  if (piece && (holdsTrees || (done && !reply.sentAny))) {
    SendToClient(piece);
    reply.sentAny = true;
  }
  return done;
}

bool StorageReflectSession::SendFilterChangePieces(PendingReply& reply, uint64_t room,
                                                   bool firstMustFit, uint64_t& queued) {
  MessageRef piece;
  uint64_t pieceBytes = 0;
  bool done = true;
  while (reply.reports.HasItems()) {
    const NodeReport& report = reply.reports.Head();
    const uint64_t cost = kReplyItemOverheadBytes + report.path.Length() +
                          (report.payload ? report.payload->FlattenedSize64() : 0);
    if (!FitsInRound(queued, cost, room, firstMustFit)) {
      done = false;
      break;
    }
    // As a pending report is: each piece far below a client's input limit.
    if (piece && pieceBytes + cost > kMaxPendingReportBytes) {
      SendToClient(piece);
      piece.Reset();
      pieceBytes = 0;
    }
    if (!piece) piece = GetMessageFromPool(STORAGE_RESULT_DATAITEMS);
    if (!piece || AddNodeUpdateToMessage(*piece, report.path, report.payload).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      break;  // what could be built goes; the rest of the reports are given up
    }
    queued += cost;
    pieceBytes += cost;
    (void)reply.reports.RemoveHead();
    if (piece->GetNumNames() >= GetMaxUpdateMessageItems()) pieceBytes = 0;
    SendIfFull(piece);
  }
  SendToClient(piece);
  return done;
}

// ---- Waiting for room ----

bool StorageReflectSession::HasPeerHungUp() const {
  const ConstSocketRef& socket = GetSessionReadSelectSocket();
  if (!socket || GetSocketDescriptor(socket) == INVALID_SOCKET_DESCRIPTOR) return false;
  SocketWaitSet waitSet;
  if (waitSet.WatchForHangUp(socket).IsError() || waitSet.WaitForEvents(0).IsError()) return false;
  return waitSet.HasHungUp(socket);
}

void StorageReflectSession::DropContinuedReplies() {
  outgoing_.Clear();
  waitingInput_.Clear();
}

uint64_t StorageReflectSession::GetPulseTime(const PulseArgs& args) {
  if (outgoing_.IsOverLimit()) return args.GetCallbackTime();
  const uint64_t base = DumbReflectSession::GetPulseTime(args);
  if (!outgoing_.HasEntries()) return base;
  const ReflectServer* owner = GetOwner();
  uint64_t wait = owner != nullptr ? owner->GetMicrosUntilRoomFor(*this) : 0;
  if (wait > kContinuedReplyCheckInterval) wait = kContinuedReplyCheckInterval;
  const uint64_t due = SaturatingTimeAdd(args.GetCallbackTime(), wait);
  return due < base ? due : base;
}

void StorageReflectSession::Pulse(const PulseArgs& args) {
  DumbReflectSession::Pulse(args);
  if (outgoing_.IsOverLimit()) {
    KIT_LOG(LogLevel::Warning,
            "Connection for %s closed: reports waiting behind its reply exceed its output limit of "
            "%llu bytes.\n",
            GetSessionDescriptionString().Cstr(),
            static_cast<unsigned long long>(GetMaxOutgoingBytes()));
    DropContinuedReplies();
    (void)DisconnectSession();
    return;
  }
  if (!outgoing_.HasEntries()) return;
  if (HasPeerHungUp()) {
    // Its input is read again, so that the server sees the close and lets the session go.
    KIT_LOG(LogLevel::Debug, "Session [%s/%s]:  peer closed; %u reply nodes not sent\n",
            GetHostName().Cstr(), GetSessionIDString().Cstr(), GetNumContinuedReplyNodes());
    DropContinuedReplies();
    return;
  }
  SendContinuedReplies();
}

}  // namespace kit
