// What StorageReflectSession queues for its client: every reply, report and other session's
// Message goes into the one outgoing queue of its gateway, in the order made. The unsent update
// of a node is kept findable by the node's path, so that a superseding update replaces it where
// it waits, whatever else has been queued since.

#include <algorithm>
#include <cstdint>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Log.h"

namespace kit {

void StorageReflectSession::SendToClient(const MessageRef& msg) {
  if (msg) MessageReceivedFromSession(*this, msg, nullptr);
}

void StorageReflectSession::SendReport(const MessageRef& report) {
  if (!report || report->GetNumNames() == 0) return;  // nothing left to report
  if (numRepliesReportsWaitFor_ == 0) {
    SendQueuedReport(report);
    return;
  }
  if (KeepBehindReplies(report, PendingReply::Kind::kReportBehindReply)) {
    IndexUnsentUpdates(report, false);
  }
}

bool StorageReflectSession::KeepBehindReplies(const MessageRef& msg, PendingReply::Kind kind) {
  if (reportsBehindReplyOverLimit_) return false;  // the session is closed at its next pulse
  const uint64_t numBytes = msg->FlattenedSize64();
  if (reportsBehindReplyBytes_ + numBytes > GetMaxOutgoingBytes()) {
    reportsBehindReplyOverLimit_ = true;
    InvalidatePulseTime();
    return false;
  }
  PendingReply behind;
  behind.kind = kind;
  behind.report = msg;
  behind.what = msg->what;
  // Out of memory, the Message is lost: sent now, it would overtake the reply.
  if (!AddPendingReply(std::move(behind))) return false;
  reportsBehindReplyBytes_ += numBytes;
  return true;
}

void StorageReflectSession::MessageReceivedFromSession(AbstractReflectSession& from,
                                                       const MessageRef& msg, void* userData) {
  // Another session's Message made while replies wait goes behind them, as a report does; the
  // soft limit on reflected output is looked at as it is made.
  if (&from != this && msg && numRepliesReportsWaitFor_ > 0 &&
      (GetReflectFlags() & kOthersToClient) != 0) {
    if (!DropReflectedMessage(from)) {
      (void)KeepBehindReplies(msg, PendingReply::Kind::kMessageBehindReply);
    }
    return;
  }
  DumbReflectSession::MessageReceivedFromSession(from, msg, userData);
}

void StorageReflectSession::BringWaitingUpdatesForward(const String& path,
                                                       const MessageRef& payload) {
  // The index has the node's newest unsent update, and the older ones that wait behind the
  // replies with it: none without it.
  UnsentUpdate* found = unsentUpdates_.Get(path);
  if (found == nullptr || found->inGatewayQueue) return;
  for (Message* older : found->olderWaiting) {
    ++numWaitingReportsExamined_;
    if (!older->HasName(path, TYPE_MESSAGE)) continue;
    const uint64_t before = older->FlattenedSize64();
    (void)PruneSupersededUpdate(*older, path);
    reportsBehindReplyBytes_ -= std::min(reportsBehindReplyBytes_, before);
    reportsBehindReplyBytes_ += older->FlattenedSize64();
  }
  found->olderWaiting.Clear();
  (void)ReplaceUnsentUpdate(path, payload);
}

void StorageReflectSession::LeaveWaitingUpdates(const Message& msg) {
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

void StorageReflectSession::SendQueuedReport(const MessageRef& msg) {
  if (!msg) return;
  ReflectServer* owner = GetOwner();
  const AbstractReflectSession* previous =
      owner != nullptr ? owner->SetPayingReceiver(this) : nullptr;
  SendToClient(msg);
  if (owner != nullptr) (void)owner->SetPayingReceiver(previous);
  IndexUnsentUpdates(msg, true);
}

void StorageReflectSession::ChargeReportBytes(uint64_t numBytes) {
  ReflectServer* owner = GetOwner();
  if (owner == nullptr || numBytes == 0 || !IsPeerConnection()) return;
  const AbstractReflectSession* previous = owner->SetPayingReceiver(this);
  owner->NoteBytesQueuedFor(*this, numBytes);
  (void)owner->SetPayingReceiver(previous);
}

void StorageReflectSession::WatchOutgoingQueue() {
  const AbstractMessageIOGatewayRef& gateway = GetGateway();
  if (!gateway || (gateway == watchedGateway_ && gateway->GetOutgoingQueueWatcher() == this)) {
    return;
  }
  StopWatchingOutgoingQueue();  // entries of another gateway point into a queue not ours now
  gateway->SetOutgoingQueueWatcher(this);
  watchedGateway_ = gateway;
}

void StorageReflectSession::StopWatchingOutgoingQueue() {
  // Also when the gateway went on to another session (ReplaceSession): it must not call us.
  if (watchedGateway_ && watchedGateway_->GetOutgoingQueueWatcher() == this) {
    watchedGateway_->SetOutgoingQueueWatcher(nullptr);
  }
  watchedGateway_.Reset();
  unsentUpdates_.Clear();
}

void StorageReflectSession::IndexUnsentUpdates(const MessageRef& msg, bool inGatewayQueue) {
  if (msg->what != STORAGE_RESULT_DATAITEMS) return;
  if (inGatewayQueue) {
    const AbstractMessageIOGatewayRef& gateway = GetGateway();
    // Only a Message that waits in our own queue now, as nobody else's: one a subclass kept or
    // passed on elsewhere is not ours to change.
    if (!gateway || gateway->GetOutgoingMessageQueue().IsEmpty() ||
        gateway->GetOutgoingMessageQueue().Tail().get() != msg.get() ||
        msg->GetRefCount() > 2) {
      // Not in our queue: nothing may point at it any longer (it waited behind a reply, whose
      // entry lets it go now).
      ForgetUnsentUpdatesIn(*msg);
      return;
    }
    WatchOutgoingQueue();
  }
  for (MessageFieldNameIterator it(*msg, TYPE_MESSAGE); it.HasData(); ++it) {
    UnsentUpdate* found = unsentUpdates_.Get(it.GetFieldName());
    if (found != nullptr && found->msg == msg.get()) {
      found->inGatewayQueue = inGatewayQueue;  // it waited behind a reply, and is queued now
    } else if (found != nullptr && !inGatewayQueue && !found->inGatewayQueue) {
      // Both wait behind the replies: the older one stays findable from the node's entry, so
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

bool StorageReflectSession::ReplaceUnsentUpdate(const String& path, const MessageRef& payload) {
  const UnsentUpdate* found = unsentUpdates_.Get(path);
  if (found == nullptr) return false;
  const AbstractMessageIOGatewayRef& gateway = GetGateway();
  const bool inGatewayQueue = found->inGatewayQueue;
  KIT_ASSERT(inGatewayQueue || pendingReplies_.HasItems(),
             "an unsent update waits behind a reply while none waits");
  if (inGatewayQueue && (!gateway || gateway != watchedGateway_)) return false;
  Message& queued = *found->msg;
  const uint64_t before = queued.FlattenedSize64();
  if (PruneSupersededUpdate(queued, path).IsError()) {
    (void)unsentUpdates_.Remove(path);  // purged meanwhile: the update goes as a new one
    return false;
  }
  const Status added = AddNodeUpdateToMessage(queued, path, payload);
  const uint64_t after = queued.FlattenedSize64();
  if (inGatewayQueue) {
    gateway->NoteQueuedMessageResized(before, after);
    if (after > before) ChargeReportBytes(after - before);
  } else {
    reportsBehindReplyBytes_ -= std::min(reportsBehindReplyBytes_, before);
    reportsBehindReplyBytes_ += after;
  }
  if (added.IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    (void)unsentUpdates_.Remove(path);  // the earlier one is gone, the new one lost
  }
  return true;
}

void StorageReflectSession::ForgetUnsentUpdatesIn(const Message& msg) {
  if (unsentUpdates_.IsEmpty()) return;
  for (MessageFieldNameIterator it(msg, TYPE_MESSAGE); it.HasData(); ++it) {
    const UnsentUpdate* found = unsentUpdates_.Get(it.GetFieldName());
    if (found != nullptr && found->msg == &msg) (void)unsentUpdates_.Remove(it.GetFieldName());
  }
}

void StorageReflectSession::ForgetUnsentUpdate(const String& path) {
  if (unsentUpdates_.HasItems()) (void)unsentUpdates_.Remove(path);
}

void StorageReflectSession::OutgoingMessageLeft(const Message& msg) {
  if (unsentUpdates_.IsEmpty() || msg.what != STORAGE_RESULT_DATAITEMS) return;
  for (MessageFieldNameIterator it(msg, TYPE_MESSAGE); it.HasData(); ++it) {
    const UnsentUpdate* found = unsentUpdates_.Get(it.GetFieldName());
    if (found != nullptr && found->msg == &msg) (void)unsentUpdates_.Remove(it.GetFieldName());
  }
}

void StorageReflectSession::OutgoingMessagesCleared() {
  // Those behind a reply stay (the reply is not the gateway's).
  if (numRepliesReportsWaitFor_ == 0) {
    unsentUpdates_.Clear();
    return;
  }
  Queue<String> queuedPaths;
  for (auto it = unsentUpdates_.GetIterator(); it.HasData(); ++it) {
    if (it.GetValue().inGatewayQueue) (void)queuedPaths.AddTail(it.GetKey());
  }
  for (const String& path : queuedPaths) (void)unsentUpdates_.Remove(path);
}

}  // namespace kit
