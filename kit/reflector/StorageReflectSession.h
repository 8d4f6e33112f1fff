#ifndef KIT_REFLECTOR_STORAGEREFLECTSESSION_H
#define KIT_REFLECTOR_STORAGEREFLECTSESSION_H

#include <cstdint>
#include <functional>
#include <memory>

#include "kit/message/Message.h"
#include "kit/reflector/ClientOutgoingQueue.h"
#include "kit/reflector/ContinuedWalk.h"
#include "kit/reflector/DataNode.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/IDataNodeListener.h"
#include "kit/reflector/MessagePricing.h"
#include "kit/reflector/NodePathMatcher.h"
#include "kit/reflector/PendingReports.h"
#include "kit/reflector/PendingReply.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/SessionStorageLimits.h"
#include "kit/reflector/SessionSubscriptions.h"
#include "kit/reflector/StorageLedger.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageSharedState.h"
#include "kit/reflector/WaitingInput.h"
#include "kit/regex/PathMatcher.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class StorageReflectSession;
using StorageReflectSessionRef = Ref<StorageReflectSession>;

// The session through which a client works on the server's node database. Every storage session
// of a server shares one tree (StorageSharedState, found through the central state): the root,
// one node per client host below it (named by the host-name text) and one node per session below
// that (named by the session ID text). A session owns its session node and everything the client
// creates below it; that subtree exists exactly while the session is attached.
//
// The session speaks the command protocol (MessageReceivedFromGateway), keeps its parameters
// and privileges ("priv0" to "priv3" of the central state), carries out the node operations on
// one tree walk (NodePathMatcher::DoTraversal), passes each change it makes, as the tree's
// IDataNodeListener, to the sessions that subscribe to the node, prices its client's Messages
// for their receivers (CountReceiversOf: MessagePricing) and sends large replies in pieces as
// its address pays.
// Every job that can stand alone is a class of its own, which states what holds of it:
// - ClientOutgoingQueue: the client's one outgoing queue (paged replies and what waits behind
//   them, supersede, values only moving forward, the purges and what their scans cost, the
//   output bounds' bytes);
// - WaitingInput: the client's input that waits; NodePathWalk: the tree walk;
// - ContinuedWalk, SubtreeBuild: the long work behind paged replies, a slice at a time;
// - SessionSubscriptions: the subscriptions' patterns and the subscriber-table counts;
// - PendingReports: the '!Pr2' and '!Pr4' gathered while a command runs, and when they go;
// - MessagePricing: whom a parsed Message of the client reaches, with bounded work;
// - SessionStorageLimits: what the session stores, its storage limits and the reserve.
// The session's own parts are the blocks of private declarations below, each with its file.
//
// Everything the session sends its client goes through SendToClient. "Held" means one thing
// here: a client's input that waits until its address has paid for it (IsInputHeld).
//
// Threads: everything runs on the server's event-loop thread. Failures: "Bad Object" without a
// session node, "Access Denied" for refused writes (node limit, storage limits (logged at most
// once a second for all peers), no-create, no-overwrite), pattern errors as PathMatcher gives
// them, "Out of Memory" (logged) when allocations fail. Peer input (command Messages) never
// asserts: missing or mistyped fields make a command do nothing.
class StorageReflectSession : public DumbReflectSession,
                              public IDataNodeListener,
                              private WaitingInput::Owner,
                              private ClientOutgoingQueue::Owner,
                              private ContinuedWalk::Owner,
                              private SessionStorageLimits::Owner,
                              private PendingReports::Owner,
                              private MessagePricing::Owner {
 public:
  // Fields after which a pending report or a '!Pc5' result is sent ("!MxUp" changes it).
  static constexpr uint32_t kDefaultMaxUpdateMessageItems = PendingReports::kDefaultMaxItems;
  // No limit on the nodes a session may create.
  static constexpr uint32_t kUnlimitedNodes = SessionStorageLimits::kUnlimitedNodes;
  // Depth limit of SaveNodeTree and RestoreNodeTree that means "all levels".
  static constexpr int32_t kUnlimitedDepth = -1;
  // Privilege levels granted by the central-state fields "priv0" to "priv3".
  static constexpr int32_t kNumPrivilegeLevels = 4;
  // '!Pc=' batches nested deeper than this (a peer's input) are bounced, not recursed into.
  static constexpr uint32_t kMaxBatchNestingDepth = 32;
  // The bytes beyond which no pending report or piece of a paged reply grows (PendingReports).
  static constexpr uint64_t kMaxPendingReportBytes = PendingReports::kMaxReportBytes;
  // What a '!Pc7' or '!PcD' looks at of its client's queue, at most (ClientOutgoingQueue).
  static constexpr uint32_t kMaxQueuedMessagesScannedPerPurge =
      ClientOutgoingQueue::kMaxQueuedMessagesScannedPerPurge;
  // What a purge costs its client's forwarding budget for each queued Message and item it looks
  // at (ClientOutgoingQueue::PurgeScan).
  static constexpr uint64_t kQueueScanChargePerMessage = ClientOutgoingQueue::kScanChargePerMessage;
  static constexpr uint64_t kQueueScanChargePerItem = ClientOutgoingQueue::kScanChargePerItem;
  // What a refused write costs its writer beyond its payload (SessionStorageLimits).
  static constexpr uint64_t kRefusedWriteCharge = SessionStorageLimits::kRefusedWriteCharge;
  // The most steps pricing one Message takes (MessagePricing).
  static constexpr uint32_t kMaxPricingSteps = MessagePricing::kMaxPricingSteps;
  // How often a reply that waits for its address's room looks whether its peer has closed the
  // connection (whose input it does not read meanwhile); a closed peer's reply is dropped.
  static constexpr uint64_t kContinuedReplyCheckInterval = 100 * 1000;
  // ---- Long work continued in later turns ----
  // A node visited against one pattern, or compared with one subscription, is one step of a
  // walk. One turn of the loop takes at most this many steps of a session's long work (the
  // walks of a subscription's counts and initial data, of a filter change, of a '!Pc5' or
  // '!PcC' and its subtrees' builds), a few milliseconds of the loop's time; the rest goes on
  // at the session's next pulse, so that every other peer is served in between
  // (bench/WideSubscribeBench: '!Pc1's of 400 patterns over 10,000 nodes beside a quiet address,
  // whose pings wait tens of milliseconds, not seconds). A count of steps, not a time, so that
  // where a walk stops is the same on every machine.
  static constexpr uint64_t kWalkStepsPerSlice = 16 * 1024;
  // What the steps of a walk continued outside a read cost its address's forwarding budget:
  // one byte per this many (about a microsecond of the loop's time, as the server prices it).
  static constexpr uint64_t kWalkStepsPerChargedByte = 16;

  // The version text the parameters reply gives as "!Msv".
  static constexpr const char* kServerVersionText = "9.23";
  // Parameters whose names begin with this are subscriptions: the rest is the path pattern.
  static constexpr const char* kSubscribePrefix = "SUBSCRIBE:";
  static_assert(PendingReply::kAllLevels == kUnlimitedDepth, "one depth means all levels");

  // Bits of the privilege parameter "!Priv" and what they guard.
  enum : int32_t {
    PR_PRIVILEGE_KICK = 0,           // '!Pc:'
    PR_PRIVILEGE_ADDBANS = 1,        // '!Pc;', '!Pc@'
    PR_PRIVILEGE_REMOVEBANS = 2,     // '!Pc<', '!PcA'
    PR_PRIVILEGE_ALL = 3,            // the level that grants every bit
  };

  // The tree walk's matcher and callback (NodePathMatcher.h), under the names the session's
  // users know them by.
  using PathMatchCallback = kit::PathMatchCallback;
  using NodePathMatcher = kit::NodePathMatcher;

  // Decides, during a subtree copy or restore, whether a node goes along (true) or is left out.
  using NodePruner = std::function<bool(const String& path, const MessageRef& payload)>;

  StorageReflectSession();
  ~StorageReflectSession() override;

  // ---- Server callbacks ----
  Status AttachedToServer() override;
  void AboutToDetachFromServer() override;
  // Each Message its client sends is priced once parsed (CountReceiversOf, against what the read
  // may still queue: ReflectServer::AdmitInputMessage) and waits as WaitingInput says; while a
  // reply is paged the session reads no further input. What waits is handled at the next read,
  // which the server makes at once (HasBufferedInput), and goes with the session.
  bool IsReadyForInput() const override;
  bool HasBufferedInput() const override;
  bool IsInputHeld() const override;
  IoResult DoInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes) override;
  // A reply waiting to be continued wants a pulse when its address has room again (and at
  // least every kContinuedReplyCheckInterval, to see whether its peer has closed).
  uint64_t GetPulseTime(const PulseArgs& args) override;
  void Pulse(const PulseArgs& args) override;
  void AccumulateStatistics(uint32_t& numCachedSubscriberTables, uint32_t& numNodes,
                            uint32_t& numNodeBytes) const override;

  // ---- The command protocol ----

  // One Message of the client (or of an owner that feeds commands through here): a storage
  // command by its what code ('!Pc0' .. '!PcQ'; unassigned codes are bounced with '!Pr3',
  // guarded ones without the privilege with '!Pr6'), or else a user message, routed by its
  // "!SnKy", by the default route or to every other session. A null Message is ignored.
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;
  // A peer connection's gateway delivers what one copy of fits: each Message is priced for its
  // receivers once it is parsed (see IsInputHeld). Otherwise GetMaxReceiversOfInput.
  uint32_t GetNumReceiversOfInput(uint32_t numPeerConnections) const override;
  // The most peer connections a Message of the client may reach, before it is read (O(1)), and
  // those msg reaches once it is parsed (at least 1, at most the former); the ceiling:
  // StorageReflectSessionReceivers.cpp; what each Message reaches: MessagePricing.
  uint32_t GetMaxReceiversOfInput(uint32_t numPeerConnections) const;
  uint32_t CountReceiversOf(const Message& msg, uint32_t numPeerConnections);
  // Sends the change reports that the Message caused, for every storage session of the server.
  void AfterMessageReceivedFromGateway(const MessageRef& msg, void* userData) override;
  // Another session's Message to this client waits behind the replies that wait, as a report
  // does (the client reads everything in the order it was made); otherwise as
  // DumbReflectSession's.
  void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                  void* userData) override;

  // '!Pc1': stores every field as a parameter (special names change the session's behaviour;
  // "SUBSCRIBE:" fields subscribe) and sends the current data of the named subscriptions
  // unless the request has "!SnQs".
  void HandleSetParametersCommand(const Message& request);
  // '!Pc2': sends the '!Pr1' reply; nothing without a session node.
  void HandleGetParametersCommand();
  // '!Pc3': removes the parameters that the "!SnKy" patterns name, undoing what they did.
  void HandleRemoveParametersCommand(const Message& request);
  // The '!Pr1' reply: the parameters, the reflect bits as bools and the server's figures.
  // Null ("Bad Object") without a session node.
  MessageRef BuildParametersReply();

  // ---- Node operations (the protocol's node commands call these) ----

  // Writes payload to the node at path (plain names below the session node, '/'-separated;
  // empty clauses are names too), creating missing nodes on the way. With
  // SETDATANODE_FLAG_ADD_TO_INDEX the target is a new ordered child placed before the ordered
  // child optInsertBefore (generated name "I<n>" when the last clause is empty). "Bad Object"
  // without a session node; a path beginning with '/' or an empty path does nothing; "Access
  // Denied" for the node limit, NO_CREATE and NO_OVERWRITE (nodes made for earlier clauses stay).
  virtual Status SetDataNode(const String& nodePath, const MessageRef& payload,
                             SetDataNodeFlags flags = SetDataNodeFlags(),
                             const String* optInsertBefore = nullptr);
  // Removes every node below the session node that the pattern (and filter) matches, with its
  // subtree; quiet makes no change reports.
  virtual Status RemoveDataNodes(const String& pattern,
                                 const ConstQueryFilterRef& optFilter = ConstQueryFilterRef(),
                                 bool quiet = false);
  // Moves every matching node within its parent's ordered index to just before the sibling
  // moveBefore (to the end when that is not indexed).
  virtual Status ReorderDataNodes(const String& pattern, const ConstQueryFilterRef& optFilter,
                                  const String& moveBefore);
  // '!Pc8': for every node that "!SnKy"/"!SnFl" match below the session node, inserts a new
  // ordered child per Message item of each other Message field, before the ordered child the
  // field names. New nodes are put into optNewNodes by full path when given. Items beyond the
  // node limit are skipped.
  virtual Status InsertOrderedData(const MessageRef& request, DataNodeRefTable* optNewNodes);
  // Bit `bit` (0 to 31) of the int32 parameter "!Priv"; false without it.
  virtual bool HasPrivilege(int32_t bit) const;

  // ---- Change reports (subscribers) ----
  void NotifySubscribersThatNodeChanged(DataNode& node, const MessageRef& oldData,
                                        NodeChangeFlags flags) override;
  void NotifySubscribersThatNodeIndexChanged(DataNode& node, char operation, uint32_t position,
                                             const String& childName) override;
  // This session subscribes to node, which changed (as NotifySubscribersThatNodeChanged says):
  // queues the change in the pending '!Pr2' when the subscriptions' filters let it through.
  virtual void NodeChanged(DataNode& node, const MessageRef& oldData, NodeChangeFlags flags);
  // This session subscribes to node, whose ordered index changed: queued in the pending '!Pr4'.
  virtual void NodeIndexChanged(DataNode& node, char operation, uint32_t position,
                                const String& childName);
  // Adds payload under path to msg; a null payload adds path to "!SnRd" (a removal).
  Status AddNodeUpdateToMessage(Message& msg, const String& path,
                                const MessageRef& optPayload) const override;
  // Removes the field path from msg; "Data not Found" when there is none.
  Status PruneSupersededUpdate(Message& msg, const String& path) const override;
  // Adds to msg under path the text "<operation><position>:" followed by childName.
  Status AddIndexUpdateToMessage(Message& msg, const String& path, char operation,
                                 uint32_t position, const String& childName) const override;
  // Called with the parameters reply just before it is sent; the base adds nothing.
  virtual void AddExtraParameters(Message& parametersReply);

  // Why the reserved room did not take a write.
  using ReservedRefusal = SessionStorageLimits::ReservedRefusal;
  // Whether the node at nodePath (below the session node, as a '!Pc4' names it) may be stored in
  // the reserved room; asked only while the reserve has room for a session. The base: none.
  bool IsReservedRoomNode(const String& nodePath) const override;
  // A '!Pc4' write of payload to nodePath (a reserved-room node, or one on its way) was refused
  // for lack of room, why says what the reserve lacked. The base does nothing.
  virtual void ReservedWriteRefused(const String& nodePath, const MessageRef& payload,
                                    ReservedRefusal why);

  // A node got its parent: every storage session of the server counts its subscriptions on it.
  void NodeAttachedToParent(DataNode& node) override;

  // ---- Protocol handlers of the node commands (the command dispatch calls these) ----
  void HandleSetDataCommand(const Message& request);            // '!Pc4'
  void HandleGetDataCommand(const Message& request);            // '!Pc5'
  void HandleRemoveDataCommand(const Message& request);         // '!Pc6'
  void HandlePurgeResultsCommand(const Message& request);       // '!Pc7'
  void HandleInsertOrderedDataCommand(const MessageRef& request);  // '!Pc8'
  void HandleReorderDataCommand(const Message& request);        // '!Pc?'
  void HandleGetDataTreesCommand(const Message& request);       // '!PcC'
  void HandlePurgeDataTreesCommand(const Message& request);     // '!PcD'

  // The flags of a '!Pc4': "!SnQ4" as a flattened bit set ('RAWT' or 'BTCH'), else as int32,
  // else "!SnQ2" (quiet), else none.
  static SetDataNodeFlags GetSetDataNodeFlagsFromRequest(const Message& request);

  // ---- Finding nodes and sessions ----

  // Appends the nodes the pattern matches (absolute with a leading '/', else below the session
  // node), up to maxResults. "Bad Object" without a session node.
  Status FindMatchingNodes(const String& pattern, const ConstQueryFilterRef& optFilter,
                           Queue<DataNodeRef>& results, uint32_t maxResults = 0xFFFFFFFF);
  // The first such node, or null.
  DataNodeRef FindMatchingNode(const String& pattern, const ConstQueryFilterRef& optFilter);
  // Puts the storage sessions owning nodes the pattern matches (whole-tree form; empty: every
  // session of the server) into results by session ID text.
  Status FindMatchingSessions(const String& pattern, const ConstQueryFilterRef& optFilter,
                              Hashtable<String, AbstractReflectSessionRef>& results,
                              bool includeSelf, uint32_t maxResults = 0xFFFFFFFF);
  // The first such session, or null.
  AbstractReflectSessionRef FindMatchingSession(const String& pattern,
                                                const ConstQueryFilterRef& optFilter,
                                                bool includeSelf);
  // Hands msg to the owners of the matching nodes (with the node as user data), or with an
  // empty pattern to every session of the server (no user data).
  Status SendMessageToMatchingSessions(const MessageRef& msg, const String& pattern,
                                       const ConstQueryFilterRef& optFilter, bool includeSelf);

  // ---- Subtrees ----

  // Fills target with node's subtree message: "data", then (while depth allows children)
  // "index" with the ordered children's names and "kids" with each child's subtree message.
  Status SaveNodeTree(Message& target, const DataNode& node, int32_t maxDepth) const;
  // The part of SaveNodeTree that is node's own: "data" and "index" into target, and retKids
  // (an empty Message to fill with the children's subtrees, added as "kids" when done) while
  // depth allows children and node has any; null otherwise.
  Status SaveNodeLevel(Message& target, const DataNode& node, int32_t maxDepth,
                       MessageRef& retKids) const;
  // Copies node's payload to destPath (below the session node) and its children below it, then
  // rebuilds the copy's ordered index.
  Status CopyNodeSubtree(const DataNode& node, const String& destPath, SetDataNodeFlags flags,
                         const String* optInsertBefore = nullptr,
                         const NodePruner* optPruner = nullptr);
  // The inverse of SaveNodeTree: writes a saved subtree message at path (below the session node).
  Status RestoreNodeTree(const Message& subtree, const String& path, SetDataNodeFlags flags,
                         int32_t maxDepth = kUnlimitedDepth, const NodePruner* optPruner = nullptr);

  // ---- Replies sent in pieces (what holds: StorageReflectSessionReplies.cpp) ----

  // Whether a '!Pc5' or '!PcC' reply or a filter change's reports still have pieces to send,
  // and how many nodes they refer to.
  bool HasContinuedReply() const { return outgoing_.HasEntries(); }
  // The what code of the request whose reply goes on, while one does.
  uint32_t GetWorkWhatCode() const override;
  // What waits behind the paged replies: reports and other sessions' Messages.
  uint64_t GetNumPendingOutputBytes() const override {
    return outgoing_.GetNumBytesBehindReplies();
  }
  uint32_t GetNumContinuedReplyNodes() const { return outgoing_.GetNumReplyNodes(); }
  // How many subtrees '!PcC' replies have begun to build so far, and how many nodes they have
  // saved: the work a waiting reply does.
  uint64_t GetNumReplySubtreesBuilt() const { return numReplySubtreesBuilt_; }
  uint64_t GetNumReplyTreeNodesSaved() const { return numReplyTreeNodesSaved_; }
  // Sends what the address may still make the server queue of the replies that wait (all of
  // them without a budget); the rest keeps waiting. Called at each command and pulse.
  void SendContinuedReplies();

  // ---- Accessors ----

  // The first node below the session node that the pattern path reaches; null without one.
  DataNodeRef GetSessionSubtreeNode(const String& patternPath) const;
  const DataNodeRef& GetSessionNode() const { return sessionNode_; }
  StorageSharedState* GetSharedState() const { return sharedState_; }
  // The shared tree's root; null while detached.
  DataNode* GetGlobalRoot() const {
    return sharedState_ != nullptr ? &sharedState_->GetRoot() : nullptr;
  }

  const Message& GetParameters() const { return parameters_; }
  Message& GetParameters() { return parameters_; }
  uint32_t GetMaxUpdateMessageItems() const { return pendingReports_.GetMaxItems(); }
  void SetMaxUpdateMessageItems(uint32_t maxItems) { pendingReports_.SetMaxItems(maxItems); }
  bool AreSubscriptionsEnabled() const { return subscriptionsEnabled_; }
  bool IsIndexingPresent() const { return indexingPresent_; }
  uint32_t GetNodeCount() const { return storage_.GetNodeCount(); }
  uint32_t GetNodeLimit() const { return storage_.GetNodeLimit(); }
  // The flattened bytes of the payloads of the nodes this session created and still owns.
  uint64_t GetStoredBytes() const { return storage_.GetStoredBytes(); }
  // The storage limits and the reserve (SessionStorageLimits; none by default; the node limit
  // is "!Mns"'s); LeaveReservedRoom is for a client that no longer needs the reserve.
  void SetStorageLimits(const StorageLedger::Limits& perSession,
                        const StorageLedger::Limits& perAddress,
                        const StorageLedger::Limits& perServer = StorageLedger::Limits(),
                        const StorageLedger::Limits& shareFloor = StorageLedger::Limits());
  void SetReservedStorageLimits(const StorageLedger::Limits& perSession,
                                const StorageLedger::Limits& perAddress,
                                const StorageLedger::Limits& perServer);
  void LeaveReservedRoom() { storage_.LeaveReservedRoom(); }
  const SessionStorageLimits& GetStorageLimits() const { return storage_; }
  // The part of GetNodeCount and GetStoredBytes that the reserved room holds.
  StorageLedger::Holding GetReservedHolding() const { return storage_.GetReservedHolding(); }
  NodePathMatcher& GetSubscriptions() { return subscriptions_.GetPatterns(); }
  const NodePathMatcher& GetSubscriptions() const { return subscriptions_.GetPatterns(); }
  NodePathMatcher& GetDefaultRoute() { return defaultRoute_; }
  Message& GetDefaultRouteKeys() { return defaultRouteKeys_; }

  // The storage session that owns node (named by its ancestor at depth 2), or null.
  StorageReflectSession* GetOwnerSession(const DataNode& node) const;

  // Sends the pending reports of every storage session of the server while any session has
  // queued one (pending update message first, then pending index message, per session). They
  // are queued as each subscriber's own output, in order with everything else it is sent, so
  // that a later reply or pong never overtakes them (StorageReflectSessionUnsentReports.cpp
  // says who pays).
  void PushSubscriptionMessages();
  // How many nodes have an unsent update that a superseding one would replace.
  uint32_t GetNumUnsentUpdates() const { return outgoing_.GetNumUnsentUpdates(); }
  // How many waiting reports the pieces of paged replies have looked at so far to bring a
  // node's waiting updates forward: the work that keeps values moving forward.
  uint64_t GetNumWaitingReportsExamined() const { return outgoing_.GetNumWaitingReportsExamined(); }
  // How many nodes the session's detach looked at to take it out of their subscriber tables.
  uint64_t GetNumNodesLookedAtOnDetach() const { return numNodesLookedAtOnDetach_; }

 protected:
  // The one way to the client: hands msg (ignored when null) to this session's own
  // MessageReceivedFromSession (itself as the sender, so that a subclass that overrides it sees
  // everything its client is sent), which queues it in its gateway's outgoing queue.
  void SendToClient(const MessageRef& msg);
  // Sends the client a resultCode Message ('!Pr3' or '!Pr6') with request in "!Rjct".
  void BounceMessage(uint32_t resultCode, const MessageRef& request);
  // The pending report slots (what codes '!Pr2' and '!Pr4'); filled by the change reports.
  MessageRef& GetPendingUpdateMessage() { return pendingReports_.GetUpdateSlot(); }
  MessageRef& GetPendingIndexMessage() { return pendingReports_.GetIndexSlot(); }
  void SetSubscriptionsEnabled(bool enabled) { subscriptionsEnabled_ = enabled; }
  // Changes this session's count in the subscriber table of every node the matcher matches
  // (paths only) by delta.
  void UpdateSubscriptionCounts(const NodePathMatcher& matcher, int32_t delta);
  // Brings this session's part of the shared receiver counts up to date: a peer connection
  // while attached, reachable while it subscribes to anything or takes others' Messages.
  // Called whenever one of those may have changed; released (all false) on detach.
  void UpdateReceiverCounts(bool attached = true);
  void ReflectFlagsChanged() override { UpdateReceiverCounts(); }
  // Changes this session's count in node's subscriber table by delta (entry removed at 0).
  void ChangeSubscriptionCount(DataNode& node, int32_t delta);
  // Whether node belongs to this session and '!Pc5' / '!PcC' leave it out.
  bool IsOwnNodeHiddenFromQueries(const DataNode& node) const;

 private:
  // ---- Attaching, and the shared tree (StorageReflectSession.cpp) ----
  Status FindOrCreateSharedState();
  void GrantPrivileges();
  // The detach steps (also the undo of a failed attach).
  void CleanupSession();
  // Takes this session out of every subscriber table (SessionSubscriptions::DropAllCounts).
  void DropAllSubscriptionCounts();

  StorageSharedState* sharedState_ = nullptr;
  DataNodeRef sessionNode_;

  // ---- Input that waits, and the command dispatch (StorageReflectSessionCommands.cpp) ----
  // WaitingInput::Owner. AdmitInput prices msg for its receivers and asks the server.
  bool IsReplyWaiting() const override { return outgoing_.HasEntries(); }
  InputAdmission::Verdict AdmitInput(const Message& msg) override;
  void HandleWaitingMessage(const MessageRef& msg) override;
  // The command protocol's own handlers.
  void HandleKickCommand(const Message& request);
  void HandleFactoryCommand(const MessageRef& request, int32_t privilegeBit);
  void HandleBatchCommand(const MessageRef& request, void* userData);
  void RouteUserMessage(const MessageRef& msg, void* userData);
  static int KickCallback(StorageReflectSession& session, DataNode& node, void* userData);

  // The client's Messages that wait: behind a reply, or until their address has paid.
  WaitingInput waitingInput_{*this};

  // ---- Pricing: whom a Message reaches (StorageReflectSessionReceivers.cpp) ----
  // MessagePricing::Owner.
  DataNode* GetPricedSessionNode() const override { return sessionNode_.get(); }
  DataNode* GetPricedTreeRoot() const override;
  const NodePathMatcher& GetPricedSubscriptions() const override {
    return subscriptions_.GetPatterns();
  }
  bool IsReflectedToSelf() const override { return (GetReflectFlags() & kReflectToSelf) != 0; }
  bool MayKick() const override { return HasPrivilege(PR_PRIVILEGE_KICK); }
  const NodePathMatcher* FindDefaultRoute() const override;
  bool FindPeerOwnerOf(const DataNode& node, uint32_t& sessionID) const override;

  // Whom each Message of the client reaches, up to the ceiling the shared counts give.
  MessagePricing pricing_{*this, GetSessionID()};
  // What this session adds to the shared receiver counts now.
  bool countedAsPeer_ = false;
  bool countedAsReachable_ = false;

  // ---- Parameters and subscriptions (StorageReflectSessionParameters.cpp) ----
  // A new subscription goes into newSubscriptions, whose counts StartSubscription sets.
  void Subscribe(const String& fieldName, const Message& request, Message* optGetDataRequest,
                 NodePathMatcher& newSubscriptions);
  // Undoes and removes parameter name; notes in rebuildDefaultRoute when the route changed, and
  // puts a removed subscription's entry into removedSubscriptions (recounted later).
  void RemoveParameter(const String& name, bool& rebuildDefaultRoute,
                       NodePathMatcher& removedSubscriptions);
  // Whether a removal's recount is under way and no subscription left matches node: its count
  // may still say otherwise until the walk reaches it, and it reports nothing meanwhile.
  bool IsSubscriptionGoneFrom(const DataNode& node) const;
  void RebuildDefaultRoute();
  void SetOutgoingEncoding(uint32_t encoding);
  // PendingReports::Owner (SendReport and the report format besides).
  bool CanGatherReports() const override { return sharedState_ != nullptr; }
  void ReportsPending() override { sharedState_->SetDirty(true); }
  void SendAllPendingReports() override { PushSubscriptionMessages(); }
  bool ReplaceUnsentUpdate(const String& path, const MessageRef& payload) override;
  void ForgetUnsentUpdate(const String& path) override;

  Message parameters_;
  // The subscriptions' patterns and this session's counts in the subscriber tables.
  SessionSubscriptions subscriptions_{GetSessionID()};
  NodePathMatcher defaultRoute_;
  Message defaultRouteKeys_;
  bool subscriptionsEnabled_ = true;
  bool indexingPresent_ = false;
  // The reports being gathered ('!Pr2', '!Pr4').
  PendingReports pendingReports_{*this};

  // ---- Replies sent in pieces (StorageReflectSessionReplies.cpp) ----
  // Queues the work of a '!Pc1' after the reports made before it (kSubscription): the counts
  // of newSubscriptions, then the initial data getData asks for (none without "!SnKy"), before
  // the reports of what is written meanwhile. The '!Pc1' starts it, and its filter changes
  // (StartFilterChangeReply), in one slice.
  void StartSubscription(const NodePathMatcher& newSubscriptions, const Message& getData);
  // Queues the recount (kSubscription, counting only) of the nodes that removed, subscriptions
  // taken away by a '!Pc3', matched, after the reports made before it.
  void StartRemovalRecount(const NodePathMatcher& removed);
  // Walks reply's walk on within stepsLeft (taking what it used), handing the nodes it finds
  // to the reply; true when it has ended.
  bool ContinueWalk(PendingReply& reply, uint64_t& stepsLeft);
  // Charges numSteps of walks continued outside a read to this session's address.
  void ChargeWalkSteps(uint64_t numSteps);
  // Starts a reply for what matcher matches; its first pieces go at once.
  void StartReply(const NodePathMatcher& matcher, bool isDataTrees, const String* optRequestID,
                  int32_t maxDepth);
  // Queues the reply of a filter change (kFilterChange) of the subscription entryPath after the
  // reports made before it; the session's later reports wait behind it until it has gone.
  void StartFilterChangeReply(const String& entryPath, const ConstQueryFilterRef& oldFilter,
                              const ConstQueryFilterRef& newFilter);
  // Sends pieces of reply within room (bytes, counted on in queued); true when it is done.
  // firstMustFit: even the round's first piece goes only within room.
  bool SendDataPieces(PendingReply& reply, uint64_t room, bool firstMustFit, uint64_t& queued);
  // A '!PcC' reply's pieces also build its subtrees within stepsLeft (taking what they used).
  bool SendDataTreesPieces(PendingReply& reply, uint64_t room, bool firstMustFit,
                           uint64_t& queued, uint64_t& stepsLeft);
  bool SendFilterChangePieces(PendingReply& reply, uint64_t room, bool firstMustFit,
                              uint64_t& queued);
  // What the server lets this session's address queue now (unlimited without a server).
  uint64_t GetReplyRoom() const;
  // The peer closed its connection (seen without reading its input).
  bool HasPeerHungUp() const;
  // Drops the replies, what waits behind them and the client's input that waits.
  void DropContinuedReplies();
  // ContinuedWalk::Owner.
  uint64_t RecountNode(DataNode& node) override;
  bool IsLeftOutOfReplies(const DataNode& node) const override;

  // The subtrees '!PcC' replies have built so far (each one a walk of the subtree).
  uint64_t numReplySubtreesBuilt_ = 0;
  uint64_t numReplyTreeNodesSaved_ = 0;

  // ---- Reports, and the one outgoing queue (StorageReflectSessionUnsentReports.cpp) ----
  // Hands a pending report Message ('!Pr2' or '!Pr4') to the client's queue.
  void SendReport(const MessageRef& report) override { outgoing_.SendReport(report); }
  // Charges numBytes more of this session's queued reports as a report is charged.
  void ChargeReportBytes(uint64_t numBytes);
  // ClientOutgoingQueue::Owner (QueueReport: who pays for a report, as the .cpp file says).
  const AbstractMessageIOGatewayRef& GetClientGateway() const override;
  void QueueReport(const MessageRef& report) override;
  void QueueOtherMessage(const MessageRef& msg) override;
  bool MakeReplyPieces(PendingReply& reply) override;
  Status PruneQueuedUpdate(Message& report, const String& path) const override;
  Status AddQueuedUpdate(Message& report, const String& path,
                         const MessageRef& payload) const override;
  void ChargeGrownReport(uint64_t numBytes) override;
  uint64_t GetOutputLimit() const override;
  void OutputLimitExceeded() override;

  // The client's one outgoing queue: the replies being paged and what waits behind them, in
  // front of the gateway's queue.
  ClientOutgoingQueue outgoing_{*this};
  // What a round of SendContinuedReplies lets the replies at the front make (null between
  // rounds; StorageReflectSessionReplies.cpp).
  struct ReplyRound;
  ReplyRound* round_ = nullptr;
  uint64_t numNodesLookedAtOnDetach_ = 0;

  // ---- Node operations (StorageReflectSessionNodes.cpp) ----
  Status BuildMatcher(NodePathMatcher& matcher, const Message& request,
                      const char* optPrefix) const;
  // Hands msg to the storage sessions that own the nodes matcher matches in the whole tree
  // (this one too with includeSelf), the node as user data.
  void SendToMatchingOwners(const NodePathMatcher& matcher, const MessageRef& msg,
                            bool includeSelf);
  // Charges the reading peer for a scan of its queued output (PurgeScan::GetCharge).
  void ChargeQueueScan(const ClientOutgoingQueue::PurgeScan& scan);
  Status RemoveMatchingNodes(const NodePathMatcher& matcher, bool quiet);
  Status ReorderMatchingNodes(const NodePathMatcher& matcher, const String& moveBefore);
  // Sends reply (and clears it) when it has at least max-update-items fields.
  void SendIfFull(MessageRef& reply);
  Status CopyNodeSubtreeAux(const DataNode& node, const String& destPath, SetDataNodeFlags flags,
                            const String* optInsertBefore, const NodePruner* optPruner);
  Status RestoreNodeTreeAux(const Message& subtree, const String& path, SetDataNodeFlags flags,
                            int32_t maxDepth, const NodePruner* optPruner);
  static int CollectNodesCallback(StorageReflectSession& session, DataNode& node, void* userData);
  static int FindNodesCallback(StorageReflectSession& session, DataNode& node, void* userData);
  static int FindSessionsCallback(StorageReflectSession& session, DataNode& node, void* userData);
  static int SendMessageCallback(StorageReflectSession& session, DataNode& node, void* userData);

  // ---- Storage limits and the reserve (StorageReflectSessionNodes.cpp) ----
  // SessionStorageLimits::Owner.
  StorageLedger* GetAddressLedger() const override;
  const IPAddress& GetLedgerAddress() const override { return GetPeerAddress(); }
  void StorageRefused(uint64_t charge) override;

  // What this session stores, and the limits and the reserve that bound it.
  SessionStorageLimits storage_{*this};
};

}  // namespace kit

#endif
