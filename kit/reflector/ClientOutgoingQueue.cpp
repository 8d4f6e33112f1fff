// The client's one outgoing queue: the entries that wait before the gateway's queue, the index
// of the unsent updates in both, and the purges of the gateway's queue.

#include "kit/reflector/ClientOutgoingQueue.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// Drops the items of one queued '!Pr2' that the matcher matches, each examined item taken from
// what is left of the scan; the Message leaves the queue once nothing is left in it.
struct PurgeResultsEdit {
  const NodePathMatcher* optMatcher;  // null: every item goes
  uint32_t numItemsLeft;              // of the command's scan
};

AbstractMessageIOGateway::QueuedMessageEdit PurgeMatchingResults(Message& msg, void* context) {
  auto& edit = *static_cast<PurgeResultsEdit*>(context);
  if (edit.optMatcher == nullptr) {
    msg.Clear();
    return AbstractMessageIOGateway::QueuedMessageEdit::kRemove;
  }
  const NodePathMatcher& matcher = *edit.optMatcher;
  const String* removedPath = nullptr;
  for (uint32_t r = 0;
       edit.numItemsLeft > 0 && msg.FindString(PR_NAME_REMOVED_DATAITEMS, r, removedPath).IsOK();) {
    --edit.numItemsLeft;
    if (matcher.MatchesPath(removedPath->Cstr(), nullptr, nullptr)) {
      (void)msg.RemoveData(PR_NAME_REMOVED_DATAITEMS, r);
    } else {
      ++r;
    }
  }
  for (MessageFieldNameIterator it(msg, TYPE_MESSAGE); it.HasData() && edit.numItemsLeft > 0;
       ++it) {
    const String name = it.GetFieldName();
    if (matcher.GetFilterCount() == 0) {
      --edit.numItemsLeft;
      if (matcher.MatchesPath(name.Cstr(), nullptr, nullptr)) (void)msg.RemoveName(name);
      continue;
    }
    MessageRef item;
    for (uint32_t m = 0; edit.numItemsLeft > 0 && msg.FindMessage(name, m, item).IsOK();) {
      --edit.numItemsLeft;
      if (matcher.MatchesPath(name.Cstr(), item.get(), nullptr)) {
        (void)msg.RemoveData(name, m);  // the field goes with its last item
      } else {
        ++m;
      }
    }
  }
  return msg.GetNumNames() == 0 ? AbstractMessageIOGateway::QueuedMessageEdit::kRemove
                                : AbstractMessageIOGateway::QueuedMessageEdit::kKeep;
}

// The queued Message index a purge stops before (it looks at the newest first).
uint32_t OldestScanned(uint32_t numQueued, uint32_t maxScanned) {
  return numQueued > maxScanned ? numQueued - maxScanned : 0;
}

}  // namespace

// ---- The entries ----

bool ClientOutgoingQueue::AddReply(PendingReply&& reply) {
  const bool recountsRemoval = reply.recountsRemoval;
  if (entries_.AddTail(std::move(reply)).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return false;
  }
  if (recountsRemoval) ++numRemovalRecounts_;
  return true;
}

uint64_t ClientOutgoingQueue::Advance() {
  const AbstractMessageIOGatewayRef gateway = owner_.GetClientGateway();
  uint64_t reportBytes = 0;
  while (entries_.HasItems()) {
    PendingReply& entry = entries_.Head();
    switch (entry.kind) {
      case PendingReply::Kind::kMessageBehindReply:
        // Routed here while the entries before it waited: it goes as it would have then.
        bytesBehindReplies_ -= std::min(bytesBehindReplies_, entry.report->FlattenedSize64());
        owner_.QueueOtherMessage(entry.report);
        break;
      case PendingReply::Kind::kReportBehindReply: {
        // Paced by nothing but what goes before it: made without the reply, it would have been
        // queued at once.
        const uint64_t numBytes = entry.report->FlattenedSize64();
        bytesBehindReplies_ -= std::min(bytesBehindReplies_, numBytes);
        LeaveWaitingUpdates(*entry.report);
        if (entry.report->GetNumNames() == 0) break;  // all it told, a piece told newer
        const uint64_t before = gateway ? gateway->GetNumOutgoingBytes() : 0;
        QueueReportNow(entry.report);
        const uint64_t after = gateway ? gateway->GetNumOutgoingBytes() : 0;
        if (after > before) reportBytes += after - before;
        break;
      }
      default:
        if (!owner_.MakeReplyPieces(entry)) return reportBytes;
        break;
    }
    // (entry may have moved, if what it made waited behind it: the front is still its own.)
    if (entries_.Head().recountsRemoval) --numRemovalRecounts_;
    (void)entries_.RemoveHead();
  }
  return reportBytes;
}

void ClientOutgoingQueue::Clear() {
  if (entries_.HasItems()) unsentUpdates_.Clear();  // some wait in what goes now
  entries_.Clear();
  numRemovalRecounts_ = 0;
  bytesBehindReplies_ = 0;
  overLimit_ = false;
}

uint32_t ClientOutgoingQueue::GetNumReplyNodes() const {
  uint32_t numNodes = 0;
  for (const PendingReply& entry : entries_) {
    numNodes += entry.nodes.GetNumItems() + entry.reports.GetNumItems();
  }
  return numNodes;
}

// ---- What is made for the client ----

void ClientOutgoingQueue::SendReport(const MessageRef& report) {
  if (!report || report->GetNumNames() == 0) return;  // nothing left to report
  if (entries_.IsEmpty()) {
    QueueReportNow(report);
    return;
  }
  if (KeepBehind(report, PendingReply::Kind::kReportBehindReply)) {
    IndexUnsentUpdates(report, false);
  }
}

bool ClientOutgoingQueue::KeepBehind(const MessageRef& msg, PendingReply::Kind kind) {
  if (overLimit_) return false;  // the session is closed at its next pulse
  const uint64_t numBytes = msg->FlattenedSize64();
  if (bytesBehindReplies_ + numBytes > owner_.GetOutputLimit()) {
    overLimit_ = true;
    owner_.OutputLimitExceeded();
    return false;
  }
  PendingReply behind;
  behind.kind = kind;
  behind.report = msg;
  behind.what = msg->what;
  if (!AddReply(std::move(behind))) return false;
  bytesBehindReplies_ += numBytes;
  return true;
}

void ClientOutgoingQueue::QueueReportNow(const MessageRef& report) {
  if (!report) return;
  owner_.QueueReport(report);
  IndexUnsentUpdates(report, true);
}

// ---- Supersede, and values that only move forward ----

void ClientOutgoingQueue::BringWaitingUpdatesForward(const String& path,
                                                     const MessageRef& payload) {
  // Nothing waits behind the front entry: nothing older to bring forward.
  if (entries_.GetNumItems() <= 1) return;
  // The index has the node's newest unsent update, and the older ones that wait behind the
  // entries with it: none without it.
  UnsentUpdate* found = unsentUpdates_.Get(path);
  if (found == nullptr || found->inGatewayQueue) return;
  for (Message* older : found->olderWaiting) {
    ++numWaitingReportsExamined_;
    if (!older->HasName(path, TYPE_MESSAGE)) continue;
    const uint64_t before = older->FlattenedSize64();
    (void)owner_.PruneQueuedUpdate(*older, path);
    bytesBehindReplies_ -= std::min(bytesBehindReplies_, before);
    bytesBehindReplies_ += older->FlattenedSize64();
  }
  found->olderWaiting.Clear();
  (void)ReplaceUnsentUpdate(path, payload);
}

void ClientOutgoingQueue::LeaveWaitingUpdates(const Message& msg) {
  if (unsentUpdates_.IsEmpty() || msg.what != STORAGE_RESULT_DATAITEMS) return;
  // Reports leave from the front, so an older one is at the front of its nodes' lists.
  for (MessageFieldNameIterator it(msg, TYPE_MESSAGE); it.HasData(); ++it) {
    UnsentUpdate* found = unsentUpdates_.Get(it.GetFieldName());
    if (found == nullptr || found->inGatewayQueue) continue;
    KIT_ASSERT(found->msg != &msg || found->olderWaiting.IsEmpty(),
               "a waiting report left before the older ones of its node");
    if (found->olderWaiting.HasItems() && found->olderWaiting.Head() == &msg) {
      (void)found->olderWaiting.RemoveHead();
    }
  }
}

void ClientOutgoingQueue::Watch() {
  const AbstractMessageIOGatewayRef& gateway = owner_.GetClientGateway();
  if (!gateway || (gateway == watchedGateway_ && gateway->GetOutgoingQueueWatcher() == this)) {
    return;
  }
  StopWatching();  // entries of another gateway point into a queue not ours now
  gateway->SetOutgoingQueueWatcher(this);
  watchedGateway_ = gateway;
}

void ClientOutgoingQueue::StopWatching() {
  // Also when the gateway went on to another session (ReplaceSession): it must not call us.
  if (watchedGateway_ && watchedGateway_->GetOutgoingQueueWatcher() == this) {
    watchedGateway_->SetOutgoingQueueWatcher(nullptr);
  }
  watchedGateway_.Reset();
  unsentUpdates_.Clear();
}

void ClientOutgoingQueue::IndexUnsentUpdates(const MessageRef& msg, bool inGatewayQueue) {
  if (msg->what != STORAGE_RESULT_DATAITEMS) return;
  if (inGatewayQueue) {
    const AbstractMessageIOGatewayRef& gateway = owner_.GetClientGateway();
    // Only a Message that waits in our own queue now, as nobody else's: one the owner kept or
    // passed on elsewhere is not ours to change.
    if (!gateway || gateway->GetOutgoingMessageQueue().IsEmpty() ||
        gateway->GetOutgoingMessageQueue().Tail().get() != msg.get() || msg->GetRefCount() > 2) {
      // Not in our queue: nothing may point at it any longer (it waited behind a reply, whose
      // entry lets it go now).
      ForgetUnsentUpdatesIn(*msg);
      return;
    }
    Watch();
  }
  for (MessageFieldNameIterator it(*msg, TYPE_MESSAGE); it.HasData(); ++it) {
    UnsentUpdate* found = unsentUpdates_.Get(it.GetFieldName());
    if (found != nullptr && found->msg == msg.get()) {
      found->inGatewayQueue = inGatewayQueue;  // it waited behind a reply, and is queued now
    } else if (found != nullptr && !inGatewayQueue && !found->inGatewayQueue) {
      // Both wait behind the entries: the older one stays findable from the node's entry, so
      // that a piece reaches it without looking through what else waits.
      if (found->olderWaiting.AddTail(found->msg).IsError()) {
        KIT_WARN_OUT_OF_MEMORY();
        return;
      }
      found->msg = msg.get();
    } else if (found == nullptr || !inGatewayQueue || found->inGatewayQueue) {
      // (An update that waits behind a reply is newer than this one, which was kept there too.)
      if (unsentUpdates_.Put(it.GetFieldName(), UnsentUpdate{msg.get(), inGatewayQueue, {}})
              .IsError()) {
        KIT_WARN_OUT_OF_MEMORY();
        return;
      }
    }
  }
}

bool ClientOutgoingQueue::ReplaceUnsentUpdate(const String& path, const MessageRef& payload) {
  const UnsentUpdate* found = unsentUpdates_.Get(path);
  if (found == nullptr) return false;
  const AbstractMessageIOGatewayRef& gateway = owner_.GetClientGateway();
  const bool inGatewayQueue = found->inGatewayQueue;
  KIT_ASSERT(inGatewayQueue || entries_.HasItems(),
             "an unsent update waits behind a reply while none waits");
  if (inGatewayQueue && (!gateway || gateway != watchedGateway_)) return false;
  Message& queued = *found->msg;
  const uint64_t before = queued.FlattenedSize64();
  if (owner_.PruneQueuedUpdate(queued, path).IsError()) {
    (void)unsentUpdates_.Remove(path);  // purged meanwhile: the update goes as a new one
    return false;
  }
  const Status added = owner_.AddQueuedUpdate(queued, path, payload);
  const uint64_t after = queued.FlattenedSize64();
  if (inGatewayQueue) {
    gateway->NoteQueuedMessageResized(before, after);
    if (after > before) owner_.ChargeGrownReport(after - before);
  } else {
    bytesBehindReplies_ -= std::min(bytesBehindReplies_, before);
    bytesBehindReplies_ += after;
  }
  if (added.IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    (void)unsentUpdates_.Remove(path);  // the earlier one is gone, the new one lost
  }
  return true;
}

void ClientOutgoingQueue::ForgetUnsentUpdatesIn(const Message& msg) {
  if (unsentUpdates_.IsEmpty()) return;
  for (MessageFieldNameIterator it(msg, TYPE_MESSAGE); it.HasData(); ++it) {
    const UnsentUpdate* found = unsentUpdates_.Get(it.GetFieldName());
    if (found != nullptr && found->msg == &msg) (void)unsentUpdates_.Remove(it.GetFieldName());
  }
}

void ClientOutgoingQueue::ForgetUnsentUpdate(const String& path) {
  if (unsentUpdates_.HasItems()) (void)unsentUpdates_.Remove(path);
}

void ClientOutgoingQueue::OutgoingMessageLeft(const Message& msg) {
  if (unsentUpdates_.IsEmpty() || msg.what != STORAGE_RESULT_DATAITEMS) return;
  ForgetUnsentUpdatesIn(msg);
}

void ClientOutgoingQueue::OutgoingMessagesCleared() {
  // Those behind an entry stay (the entries are not the gateway's).
  if (entries_.IsEmpty()) {
    unsentUpdates_.Clear();
    return;
  }
  Queue<String> queuedPaths;
  for (auto it = unsentUpdates_.GetIterator(); it.HasData(); ++it) {
    if (it.GetValue().inGatewayQueue) (void)queuedPaths.AddTail(it.GetKey());
  }
  for (const String& path : queuedPaths) (void)unsentUpdates_.Remove(path);
}

// ---- Purges of the gateway's queue ----

ClientOutgoingQueue::PurgeScan ClientOutgoingQueue::PurgeResults(
    const NodePathMatcher* optMatcher) {
  PurgeScan scan;
  const AbstractMessageIOGatewayRef& gateway = owner_.GetClientGateway();
  if (!gateway) return scan;
  PurgeResultsEdit edit{optMatcher, kMaxQueuedItemsScannedPerPurge};
  const Queue<MessageRef>& queue = gateway->GetOutgoingMessageQueue();
  const uint32_t oldest = OldestScanned(queue.GetNumItems(), kMaxQueuedMessagesScannedPerPurge);
  for (uint32_t i = queue.GetNumItems(); i > oldest && edit.numItemsLeft > 0; --i) {
    ++scan.numMessages;
    const MessageRef& queued = queue[i - 1];
    if (!queued || queued->what != STORAGE_RESULT_DATAITEMS) continue;
    (void)gateway->EditOutgoingMessageAt(i - 1, &PurgeMatchingResults, &edit);
  }
  scan.numItems = kMaxQueuedItemsScannedPerPurge - edit.numItemsLeft;
  return scan;
}

ClientOutgoingQueue::PurgeScan ClientOutgoingQueue::PurgeDataTrees(
    bool selective, const Queue<StringMatcherRef>& matchers) {
  PurgeScan scan;
  const AbstractMessageIOGatewayRef& gateway = owner_.GetClientGateway();
  if (!gateway) return scan;
  const Queue<MessageRef>& queue = gateway->GetOutgoingMessageQueue();
  const uint32_t oldest = OldestScanned(queue.GetNumItems(), kMaxQueuedMessagesScannedPerPurge);
  for (uint32_t i = queue.GetNumItems();
       i > oldest && scan.numItems < kMaxQueuedItemsScannedPerPurge; --i) {
    ++scan.numMessages;
    const MessageRef& queued = queue[i - 1];
    if (!queued || queued->what != STORAGE_RESULT_DATATREES) continue;
    const String* requestID = nullptr;
    const bool hasID = queued->FindString(PR_NAME_TREE_REQUEST_ID, 0, requestID).IsOK();
    bool remove = false;
    if (!selective) {
      remove = !hasID;
    } else if (hasID) {
      for (const StringMatcherRef& matcher : matchers) {
        ++scan.numItems;
        if (matcher->Match(requestID->Cstr())) {
          remove = true;
          break;
        }
      }
    }
    if (remove) (void)gateway->RemoveOutgoingMessageAt(i - 1);
  }
  return scan;
}

}  // namespace kit
