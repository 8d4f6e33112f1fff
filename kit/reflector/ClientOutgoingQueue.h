#ifndef KIT_REFLECTOR_CLIENTOUTGOINGQUEUE_H
#define KIT_REFLECTOR_CLIENTOUTGOINGQUEUE_H

#include <cstdint>

#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/NodePathMatcher.h"
#include "kit/reflector/PendingReply.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// A storage session's client has one outgoing queue, in protocol order: the entries that wait
// here (paged replies still to be made, then what was made while one waited: reports and other
// sessions' Messages), followed by the queue of the session's gateway, which stays the
// gateway's. Reports, replies and other sessions' Messages alike enter it in the order they are
// made; pacing decides when the front entry makes its pieces, never where a Message waits.
//
// What holds:
// - Order. While any entry waits, a report (SendReport) or another session's Message
//   (KeepBehind) made for the client waits behind it; entries leave from the front only
//   (Advance): a reply once it has made all its pieces, what waited behind it as it would have
//   been queued when it was made. So the client reads everything in the order it was made.
// - Supersede. Each node's unsent update (the '!Pr2' report that has it, waiting in the
//   gateway's queue or behind an entry) is found by the node's path, not by a search, and a
//   superseding update replaces it wherever it waits (ReplaceUnsentUpdate), so that what waits
//   for a subscriber is bounded by the nodes it watches, not by how far behind it is. The
//   gateway tells when a report leaves its queue (OutgoingQueueWatcher); a removal made after
//   an update takes the update out of the index (ForgetUnsentUpdate), so that a later update
//   does not overtake the removal.
// - Values only move forward. A piece that tells a node's value now gives it to the node's
//   newest update that waits behind the entries and takes the older ones out of their reports
//   (BringWaitingUpdatesForward), at a cost bounded by that node's own waiting updates, so that
//   the client never reads a node's older value after a newer one.
// - Bounds. What waits behind the entries (GetNumBytesBehindReplies) counts against the output
//   limit as the gateway's queued bytes do; beyond it nothing more is kept and the queue is over
//   its limit (IsOverLimit) until cleared: the session closes.
// - Purges ('!Pc7', '!PcD') come after the replies before them (the client's input waits
//   behind a reply), so they reach the reports made meanwhile in the gateway's queue. Each looks
//   at the newest kMaxQueuedMessagesScannedPerPurge Messages there at most, and says how much
//   it looked at and what that costs (PurgeScan::GetCharge), for its asker to pay.
//
// Threads: the server's event-loop thread. Out of memory, a Message that would wait is lost
// (logged): sent at once, it would overtake the reply.
class ClientOutgoingQueue : private AbstractMessageIOGateway::OutgoingQueueWatcher {
 public:
  // A purge looks at no more than this many of the newest queued Messages, and a '!Pc7' at no
  // more than kMaxQueuedItemsScannedPerPurge of their items, so that no purge keeps the loop
  // busy for long whatever a client that does not read has queued (about 0.2 ms with 12 MB
  // queued on a desktop machine: bench/QueuedOutputPurgeBench); a client that keeps up has
  // only a few Messages queued, and one that has fallen further behind purges its newest
  // results.
  static constexpr uint32_t kMaxQueuedMessagesScannedPerPurge = 64;
  static constexpr uint32_t kMaxQueuedItemsScannedPerPurge = 1024;

  // What the queue asks of the session whose client it serves.
  class Owner {
   public:
    // The gateway whose queue follows the entries (null: none).
    virtual const AbstractMessageIOGatewayRef& GetClientGateway() const = 0;
    // Queues report in the gateway's queue as a report of this client's (who pays for it is the
    // session's business).
    virtual void QueueReport(const MessageRef& report) = 0;
    // Queues msg, another session's Message that waited behind the entries, in the gateway's
    // queue as it would have been queued when it was made.
    virtual void QueueOtherMessage(const MessageRef& msg) = 0;
    // Makes what it can now of reply, the front entry (a reply, not what waits behind one);
    // true when it has made all of it.
    virtual bool MakeReplyPieces(PendingReply& reply) = 0;
    // Takes path's update out of report ("Data not Found" when it has none), and adds payload's
    // under path: the report format is the session's.
    virtual Status PruneQueuedUpdate(Message& report, const String& path) const = 0;
    virtual Status AddQueuedUpdate(Message& report, const String& path,
                                   const MessageRef& payload) const = 0;
    // A report in the gateway's queue grew by numBytes.
    virtual void ChargeGrownReport(uint64_t numBytes) = 0;
    // The most that may wait behind the entries.
    virtual uint64_t GetOutputLimit() const = 0;
    // What waits behind the entries would have gone beyond the output limit.
    virtual void OutputLimitExceeded() = 0;

   protected:
    ~Owner() = default;
  };

  // What a purge costs its client's forwarding budget for each queued Message and item it looks
  // at: it queues nothing, yet a client that sent purges by the thousand would otherwise keep the
  // loop busy for free. A purge of a full scan costs about 17 KB, a fifteenth of a second of a
  // peer's allowance.
  static constexpr uint64_t kScanChargePerMessage = 16;
  static constexpr uint64_t kScanChargePerItem = 16;

  // What a purge looked at: queued Messages, and items within them (or patterns compared).
  struct PurgeScan {
    uint32_t numMessages = 0;
    uint32_t numItems = 0;
    // The bytes of forwarding budget the scan costs the client's address.
    uint64_t GetCharge() const {
      return uint64_t{numMessages} * kScanChargePerMessage +
             uint64_t{numItems} * kScanChargePerItem;
    }
  };

  explicit ClientOutgoingQueue(Owner& owner) : owner_(owner) {}
  ~ClientOutgoingQueue() override { StopWatching(); }

  ClientOutgoingQueue(const ClientOutgoingQueue&) = delete;
  ClientOutgoingQueue& operator=(const ClientOutgoingQueue&) = delete;

  // ---- The entries ----
  bool HasEntries() const { return entries_.HasItems(); }
  uint32_t GetNumEntries() const { return entries_.GetNumItems(); }
  const PendingReply& GetFront() const { return entries_.Head(); }
  // Adds reply behind what waits; false when out of memory (logged).
  bool AddReply(PendingReply&& reply);
  // Lets the front entries go while they can: replies make their pieces (Owner::MakeReplyPieces)
  // and what waited behind them goes to the gateway's queue, until a reply has more to make.
  // Returns the bytes of the reports that went to the gateway's queue (charged as reports).
  uint64_t Advance();
  // Drops every entry and what waits behind them (the session goes, or its peer did), and the
  // over-limit state with them.
  void Clear();
  // How many replies recount the nodes of removed subscriptions.
  uint32_t GetNumRemovalRecounts() const { return numRemovalRecounts_; }
  // How many nodes the replies still have to tell of.
  uint32_t GetNumReplyNodes() const;

  // ---- What is made for the client ----
  // A report ('!Pr2' or '!Pr4'; ignored when null or empty): queued in the gateway's queue when
  // nothing waits here, else kept behind the entries; its updates are indexed either way.
  void SendReport(const MessageRef& report);
  // Keeps msg (a report, or another session's Message: kind) behind the entries, its bytes
  // counted against the output limit; false when it is not kept (over the limit, out of memory).
  bool KeepBehind(const MessageRef& msg, PendingReply::Kind kind);

  // ---- Supersede, and values that only move forward ----
  // Replaces path's unsent update, wherever it waits, by payload's; false when it has none.
  bool ReplaceUnsentUpdate(const String& path, const MessageRef& payload);
  // The node's next update may not replace its unsent one (a removal comes after it).
  void ForgetUnsentUpdate(const String& path);
  // A piece of the front entry tells path's value payload now: the node's updates that wait
  // behind the entries are older; the newest takes payload, the others are taken out of their
  // reports.
  void BringWaitingUpdatesForward(const String& path, const MessageRef& payload);
  // How many nodes have an unsent update that a superseding one would replace.
  uint32_t GetNumUnsentUpdates() const { return unsentUpdates_.GetNumItems(); }
  // How many waiting reports BringWaitingUpdatesForward has looked at so far.
  uint64_t GetNumWaitingReportsExamined() const { return numWaitingReportsExamined_; }
  // Lets go of the gateway watched and of the index (the session detaches).
  void StopWatching();

  // ---- Purges of the gateway's queue ----
  // '!Pc7': takes the items that optMatcher matches (every item without one) out of the
  // newest queued '!Pr2' reports; a report left empty leaves the queue.
  PurgeScan PurgeResults(const NodePathMatcher* optMatcher);
  // '!PcD': removes the newest queued '!Pr7' trees whose request ID one of matchers matches
  // (selective), or those without a request ID (not selective).
  PurgeScan PurgeDataTrees(bool selective, const Queue<StringMatcherRef>& matchers);

  // ---- Bounds ----
  // The bytes that wait behind the entries: the part of the client's queue that the gateway's
  // byte count does not have.
  uint64_t GetNumBytesBehindReplies() const { return bytesBehindReplies_; }
  // Something would have waited beyond the output limit.
  bool IsOverLimit() const { return overLimit_; }

 private:
  // Queues report in the gateway's queue and indexes its updates.
  void QueueReportNow(const MessageRef& report);
  // msg, a report that waited behind the entries, leaves them: it is no longer one of its
  // nodes' older waiting updates.
  void LeaveWaitingUpdates(const Message& msg);
  void Watch();
  void IndexUnsentUpdates(const MessageRef& msg, bool inGatewayQueue);
  // Takes msg's updates out of the index (msg no longer waits where the index says).
  void ForgetUnsentUpdatesIn(const Message& msg);
  void OutgoingMessageLeft(const Message& msg) override;
  void OutgoingMessagesCleared() override;

  Owner& owner_;
  // The entries, oldest first: each one makes what is made after it wait.
  Queue<PendingReply> entries_;
  uint32_t numRemovalRecounts_ = 0;
  uint64_t bytesBehindReplies_ = 0;
  bool overLimit_ = false;
  // Node path -> the '!Pr2' that has its unsent update and whether that waits in the watched
  // gateway's queue (else behind an entry). An update waiting behind the entries keeps the
  // node's older updates that wait there too (olderWaiting, oldest first; each leaves that list
  // as its report leaves the entries), so that a piece finds them by the node's path alone.
  struct UnsentUpdate {
    Message* msg = nullptr;
    bool inGatewayQueue = true;
    Queue<Message*> olderWaiting;
  };
  Hashtable<String, UnsentUpdate> unsentUpdates_;
  uint64_t numWaitingReportsExamined_ = 0;
  AbstractMessageIOGatewayRef watchedGateway_;
};

}  // namespace kit

#endif
