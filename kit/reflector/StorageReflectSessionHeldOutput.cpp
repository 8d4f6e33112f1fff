// Reports of StorageReflectSession paid by their subscriber: charged to the subscriber's own
// peer address and held, with the replies queued after them, while that address has no room,
// then sent in order as it pays.

#include <cstdint>

#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Log.h"

namespace kit {

void StorageReflectSession::SendToClient(const MessageRef& msg) {
  if (!msg) return;
  if (heldOutput_.HasItems()) {
    HoldOutput(msg);  // behind the reports before it, and paid by this address with them
    return;
  }
  MessageReceivedFromSession(*this, msg, nullptr);
}

void StorageReflectSession::SendPaidReport(const MessageRef& msg) {
  if (!msg) return;
  SendHeldOutput();
  if (heldOutput_.IsEmpty() && FitsAddressRoom(msg->FlattenedSize64())) {
    ReleaseToClient(msg);
  } else {
    HoldOutput(msg);
  }
}

bool StorageReflectSession::FitsAddressRoom(uint64_t numBytes) const {
  const ReflectServer* owner = GetOwner();
  if (owner == nullptr || !IsPeerConnection()) return true;
  const PeerBudget& budget = owner->GetPeerBudget();
  if (budget.IsUnlimited()) return true;
  // While all addresses together owe a quarter of a second of the server's limit, reports
  // wait: so what all subscribers are sent stays within that limit plus one burst, however
  // many addresses have just begun to owe.
  if (budget.IsOverServerLimit()) return false;
  const uint64_t debt = budget.GetDebt(GetPeerAddress());
  const uint64_t burst = budget.GetBurstBytes();
  // One larger than the burst could never go otherwise; the debt it leaves holds the next.
  return debt == 0 || (debt < burst && numBytes <= burst - debt);
}

uint64_t StorageReflectSession::GetMicrosUntilHeldOutputFits() const {
  const ReflectServer* owner = GetOwner();
  if (heldOutput_.IsEmpty() || owner == nullptr) return 0;
  const uint64_t numBytes = heldOutput_.Head() ? heldOutput_.Head()->FlattenedSize64() : 0;
  if (FitsAddressRoom(numBytes)) return 0;
  const PeerBudget& budget = owner->GetPeerBudget();
  const uint64_t burst = budget.GetBurstBytes();
  const uint64_t ownWait =
      budget.GetMicrosUntilOwingAtMost(GetPeerAddress(), numBytes < burst ? burst - numBytes : 0);
  const uint64_t serverWait = budget.GetMicrosUntilUnderServerLimit();
  // At least a little: another subscriber may take the room first, and this one looks again.
  const uint64_t wait = ownWait > serverWait ? ownWait : serverWait;
  return wait > 0 ? wait : 1;
}

void StorageReflectSession::HoldOutput(const MessageRef& msg) {
  if (heldOutput_.AddTail(msg).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  heldOutputBytes_ += msg->FlattenedSize64();
  if (heldOutput_.GetNumItems() == 1) InvalidatePulseTime();
  const AbstractMessageIOGatewayRef& gateway = GetGateway();
  const uint64_t queued = heldOutputBytes_ + (gateway ? gateway->GetNumOutgoingBytes() : 0);
  if (queued <= GetMaxOutgoingBytes()) return;
  // Written whether or not the server's own logging is on, as for a reader over its limit.
  KIT_LOG(LogLevel::Warning,
          "Connection for %s closed: %llu bytes of reports wait for its address to pay, more "
          "than its output limit of %llu.\n",
          GetSessionDescriptionString().Cstr(), static_cast<unsigned long long>(queued),
          static_cast<unsigned long long>(GetMaxOutgoingBytes()));
  heldOutput_.Clear();
  heldOutputBytes_ = 0;
  EndSession();
}

void StorageReflectSession::ReleaseToClient(const MessageRef& msg) {
  ReflectServer* owner = GetOwner();
  const AbstractReflectSession* previous =
      owner != nullptr ? owner->SetPayingReceiver(this) : nullptr;
  MessageReceivedFromSession(*this, msg, nullptr);
  if (owner != nullptr) (void)owner->SetPayingReceiver(previous);
}

void StorageReflectSession::SendHeldOutput() {
  if (heldOutput_.IsEmpty()) return;
  while (heldOutput_.HasItems()) {
    const uint64_t numBytes = heldOutput_.Head() ? heldOutput_.Head()->FlattenedSize64() : 0;
    if (!FitsAddressRoom(numBytes)) break;
    MessageRef msg;
    (void)heldOutput_.RemoveHead(&msg);
    heldOutputBytes_ -= numBytes < heldOutputBytes_ ? numBytes : heldOutputBytes_;
    if (msg) ReleaseToClient(msg);
  }
  if (heldOutput_.IsEmpty()) heldOutputBytes_ = 0;
  InvalidatePulseTime();
}

bool StorageReflectSession::PruneSupersededUpdateFromHeldOutput(const String& path) {
  const uint32_t numHeld = heldOutput_.GetNumItems();
  const uint32_t oldest = numHeld > kMaxQueuedMessagesSearchedForSupersede
                              ? numHeld - kMaxQueuedMessagesSearchedForSupersede
                              : 0;
  for (uint32_t i = numHeld; i > oldest; --i) {
    const MessageRef held = heldOutput_[i - 1];
    if (!held || held->what != STORAGE_RESULT_DATAITEMS || !held->HasName(path)) continue;
    const uint64_t before = held->FlattenedSize64();
    if (PruneSupersededUpdate(*held, path).IsError()) continue;
    const uint64_t after = held->GetNumNames() == 0 ? 0 : held->FlattenedSize64();
    heldOutputBytes_ -= before - after < heldOutputBytes_ ? before - after : heldOutputBytes_;
    if (held->GetNumNames() == 0) (void)heldOutput_.RemoveItemAt(i - 1);
    return true;
  }
  return false;
}

}  // namespace kit
