/*
 * Gathers a storage session's change reports into one pending '!Pr2' and one pending '!Pr4', both
 * taken from the Message pool, and hands them to the owner's queue when Send runs. Before each
 * add, MakeRoom flushes every session's pending reports if the slot would outgrow kMaxReportBytes.
 * AddNodeUpdate also flushes once the '!Pr2' holds maxItems_ fields. A flush empties both slots,
 * so an add must make its Message again afterwards.
 */
#include "kit/reflector/PendingReports.h"

#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/Log.h"

namespace kit {

bool PendingReports::PrepareUpdate() {
  if (!owner_.CanGatherReports()) return false;
  if (!update_) {
    update_ = GetMessageFromPool(STORAGE_RESULT_DATAITEMS);
    if (!update_) {
      KIT_WARN_OUT_OF_MEMORY();
      return false;
    }
  }
  owner_.ReportsPending();
  return true;
}

void PendingReports::AddNodeUpdate(const String& path, const MessageRef& optPayload,
                                   bool supersede) {
  // Taken before anything is sent or pruned: it decides whether a superseding update goes to the
  // client's queue instead, and whether a removal must flush the pending update first.
  const bool pendingHasIt = update_ && update_->HasName(path, TYPE_MESSAGE);
  if (optPayload && supersede && !pendingHasIt && owner_.ReplaceUnsentUpdate(path, optPayload)) {
    return;  // it took the place of the node's unsent update, wherever that waits
  }
  if (!PrepareUpdate()) return;

  if (!optPayload) {
    if (pendingHasIt) owner_.SendAllPendingReports();
    owner_.ForgetUnsentUpdate(path);
  } else if (supersede && pendingHasIt) {
    (void)owner_.PruneSupersededUpdate(*update_, path);
  }
  const uint64_t reportBytes =
      kReportOverheadBytes + path.Length() + (optPayload ? optPayload->FlattenedSize64() : 0);
  MakeRoom(updateBytes_, reportBytes);
  // Needed again because a removal's flush, or MakeRoom's, empties update_; PrepareUpdate takes a
  // fresh Message from the pool.
  if (!PrepareUpdate()) return;
  if (owner_.AddNodeUpdateToMessage(*update_, path, optPayload).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
  } else {
    // Counted only on success, so a failed add never brings the next flush forward.
    updateBytes_ += reportBytes;
  }
  if (update_ && update_->GetNumNames() >= maxItems_) owner_.SendAllPendingReports();
}

void PendingReports::MakeRoom(uint64_t pendingBytes, uint64_t numBytes) {
  // An empty slot never flushes, so a report above kMaxReportBytes goes alone; e.g. 900 KiB
  // pending plus a 200 KiB report flushes first, 600 KiB plus 200 KiB does not.
  if (pendingBytes == 0 || pendingBytes + numBytes <= kMaxReportBytes) return;
  owner_.SendAllPendingReports();
}

void PendingReports::AddIndexUpdate(const String& path, char operation, uint32_t position,
                                    const String& childName) {
  // The text "<operation><position>:<child name>" has room for the number in the overhead.
  const uint64_t reportBytes = kReportOverheadBytes + path.Length() + childName.Length();
  MakeRoom(indexBytes_, reportBytes);
  if (!index_) {
    index_ = GetMessageFromPool(STORAGE_RESULT_INDEXUPDATED);
    if (!index_) {
      KIT_WARN_OUT_OF_MEMORY();
      return;
    }
  }
  owner_.ReportsPending();
  if (owner_.AddIndexUpdateToMessage(*index_, path, operation, position, childName).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
  } else {
    indexBytes_ += reportBytes;
  }
}

void PendingReports::Send() {
  // Taken out of the slot first: a report made while sending goes into a new Message.
  MessageRef update;
  update.Swap(update_);
  updateBytes_ = 0;
  owner_.SendReport(update);
  MessageRef index;
  index.Swap(index_);
  indexBytes_ = 0;
  owner_.SendReport(index);
}

void PendingReports::Clear() {
  update_.Reset();
  index_.Reset();
  updateBytes_ = 0;
  indexBytes_ = 0;
}

}  // namespace kit
