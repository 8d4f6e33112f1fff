// What StorageReflectSession queues for its client: every reply, report and other session's
// Message goes into the client's one outgoing queue (ClientOutgoingQueue), in the order made;
// this is the session's side of it: who pays for a report, and what another session's Message
// does while replies wait.
//
// Who pays: a report is charged to its subscriber's address while that address has room for it;
// what it has no room for is charged to the peer whose Message made it, up to one copy of that
// Message (a writer cannot outrun its reader: its later input waits until paid, and what it paid
// for goes out at its pace while the server is within its limit), and the subscriber's address
// pays for the rest as its gateway writes it, at the address's pace (ReflectServer lets no such
// gateway write while its address owes its burst). A subscriber that does not read is closed at
// its output limit like any other; so is one whose reports waiting behind a reply go beyond it.

#include <cstdint>

#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"

namespace kit {

void StorageReflectSession::SendToClient(const MessageRef& msg) {
  if (msg) MessageReceivedFromSession(*this, msg, nullptr);
}

void StorageReflectSession::MessageReceivedFromSession(AbstractReflectSession& from,
                                                       const MessageRef& msg, void* userData) {
  // Another session's Message made while replies wait goes behind them, as a report does; the
  // soft limit on reflected output is looked at as it is made.
  if (&from != this && msg && outgoing_.HasEntries() &&
      (GetReflectFlags() & kOthersToClient) != 0) {
    if (!DropReflectedMessage(from)) {
      (void)outgoing_.KeepBehind(msg, PendingReply::Kind::kMessageBehindReply);
    }
    return;
  }
  DumbReflectSession::MessageReceivedFromSession(from, msg, userData);
}

void StorageReflectSession::QueueReport(const MessageRef& report) {
  // As a report (ReflectServer::SetPayingReceiver): charged to this session's address while it
  // has room, else to the peer being read.
  ReflectServer* owner = GetOwner();
  const AbstractReflectSession* previous =
      owner != nullptr ? owner->SetPayingReceiver(this) : nullptr;
  SendToClient(report);
  if (owner != nullptr) (void)owner->SetPayingReceiver(previous);
}

// ---- ClientOutgoingQueue::Owner ----

const AbstractMessageIOGatewayRef& StorageReflectSession::GetClientGateway() const {
  return GetGateway();
}

void StorageReflectSession::QueueOtherMessage(const MessageRef& msg) {
  (void)AddOutgoingMessage(msg);
}

Status StorageReflectSession::PruneQueuedUpdate(Message& report, const String& path) const {
  return PruneSupersededUpdate(report, path);
}

Status StorageReflectSession::AddQueuedUpdate(Message& report, const String& path,
                                              const MessageRef& payload) const {
  return AddNodeUpdateToMessage(report, path, payload);
}

void StorageReflectSession::ChargeGrownReport(uint64_t numBytes) { ChargeReportBytes(numBytes); }

uint64_t StorageReflectSession::GetOutputLimit() const { return GetMaxOutgoingBytes(); }

void StorageReflectSession::OutputLimitExceeded() { InvalidatePulseTime(); }

void StorageReflectSession::ChargeReportBytes(uint64_t numBytes) {
  ReflectServer* owner = GetOwner();
  if (owner == nullptr || numBytes == 0 || !IsPeerConnection()) return;
  const AbstractReflectSession* previous = owner->SetPayingReceiver(this);
  owner->NoteBytesQueuedFor(*this, numBytes);
  (void)owner->SetPayingReceiver(previous);
}

}  // namespace kit
