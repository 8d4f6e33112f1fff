#include "kit/reflector/InputAdmission.h"

#include <algorithm>

#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

uint32_t ToGatewayLimit(uint32_t messageLimit) {
  return messageLimit == PeerBudget::kNoLimit ? AbstractMessageIOGateway::kUnlimitedBytes
                                              : messageLimit;
}

}  // namespace

bool InputAdmission::BeginRead(AbstractReflectSession& s, uint32_t numPeerConnections,
                               uint32_t& maxBytes) {
  budgeted_ = s.IsPeerConnection() && !budget_.IsUnlimited();
  if (budgeted_ && !BeginBudgetedRead(s, numPeerConnections, maxBytes)) return false;
  if (s.IsPeerConnection() && !budgeted_) {
    // The limits were turned off: nothing the budget held back waits any longer.
    if (const AbstractMessageIOGatewayRef& gateway = s.GetGateway()) {
      gateway->SetInputMessageSizeLimit(AbstractMessageIOGateway::kUnlimitedBytes);
      gateway->SetInputMessageRefusalLimit(AbstractMessageIOGateway::kUnlimitedBytes);
    }
  }
  refusedBefore_ = budgeted_ && s.GetGateway() ? s.GetGateway()->GetNumInputMessagesRefused() : 0;
  source_ = &s;
  holdingChargeLeft_ = 0;
  ownBytesUnsettled_ = 0;
  if (budgeted_) clockMark_ = ReadWorkClock();
  return true;
}

bool InputAdmission::BeginBudgetedRead(AbstractReflectSession& s, uint32_t numPeerConnections,
                                       uint32_t& maxBytes) {
  const AbstractMessageIOGatewayRef& gateway = s.GetGateway();
  const bool finishingFrame = gateway && gateway->HoldsInflationRoom();
  if (!finishingFrame && holds_.IsOverShare(s.GetPeerAddress())) {
    // What its writes hold for paced readers is more than its address's share: it is not read
    // (nor takes a turn) until they have taken enough; looked at again at each recheck.
    InputRests::Rest(s, InputRests::Reason::kWaitsForReaders, budget_.GetSettlementTime(), 0);
    return false;
  }
  // Looked up again each call: other peers' reads this cycle may have changed what is left.
  const PeerBudget::Turns turns{rests_.HasTurn(s, budget_.GetSettlementTime()),
                                rests_.HasNewcomersTurn(s)};
  const PeerBudget::ReadLimit limit =
      budget_.BeginRead(s.GetPeerAddress(), s.GetNumReceiversOfInput(numPeerConnections), turns);
  held_ = false;
  heldForReaders_ = false;
  if (limit.maxReadBytes == 0 && !finishingFrame) {
    budget_.EndRead();
    if (PeerBudget::DrawsOnNewcomers(limit.draw)) {
      // The newcomers' allowance is used up for now.
      InputRests::WaitForNewcomersTurn(s, budget_.GetSettlementTime(),
                                       budget_.GetMicrosUntilNewcomerRead());
    } else {
      InputRests::Rest(s, InputRests::Reason::kPaused, budget_.GetSettlementTime(),
                       budget_.GetMicrosUntilResumed(s.GetPeerAddress()));
    }
    return false;
  }
  if (limit.draw == PeerBudget::Draw::kNewcomersTurn) rests_.NewcomersTurnTaken(s);
  // A frame in the middle of its inflation is finished (one byte of budget delivers it) and
  // nothing after it is taken.
  maxBytes = std::min(maxBytes, std::max<uint32_t>(limit.maxReadBytes, 1));
  if (gateway) {
    gateway->SetInputMessageSizeLimit(ToGatewayLimit(limit.maxMessageBytes));
    // Costlier than a Message may be even for one receiver: it could never be delivered.
    const uint64_t maxCost = budget_.GetMaxBytesPerMessage();
    gateway->SetInputMessageRefusalLimit(
        maxCost >= AbstractMessageIOGateway::kUnlimitedBytes
            ? AbstractMessageIOGateway::kUnlimitedBytes
            : static_cast<uint32_t>(std::max(maxCost, budget_.GetBurstBytes())));
  }
  return true;
}

void InputAdmission::EndRead() {
  AbstractReflectSession* s = source_;
  if (budgeted_) {
    ChargeLoopTime();
    ChargeOwnInputShortfall();
  }
  source_ = nullptr;
  if (budgeted_ && s != nullptr) EndBudgetedRead(*s);
}

void InputAdmission::EndBudgetedRead(AbstractReflectSession& s) {
  const PeerBudget::Read* read = budget_.GetRead();
  const bool drewOnNewcomers = read != nullptr && PeerBudget::DrawsOnNewcomers(read->draw);
  const bool hadTurn = read != nullptr && read->turns.address;
  budget_.EndRead();
  const AbstractMessageIOGatewayRef& gateway = s.GetGateway();
  if (gateway && gateway->GetNumInputMessagesRefused() > refusedBefore_) {
    LogRefused(s, gateway->GetNumInputMessagesRefused() - refusedBefore_, GetMonotonicMicros());
  }
  const uint64_t now = budget_.GetSettlementTime();
  if (s.IsInputHeld() && heldForReaders_) {
    // Its Messages made its address hold more than its share for paced readers: no time is
    // known, it is looked at again at each recheck.
    InputRests::Rest(s, InputRests::Reason::kWaitsForReaders, now, 0);
  } else if (s.IsInputHeld() && drewOnNewcomers) {
    // Its next Message is larger than what is left of the newcomers' allowance: it waits for
    // the allowance to be full, and for its turn at it.
    InputRests::WaitForNewcomersTurn(s, now, budget_.GetMicrosUntilNewcomerAllowanceFull());
  } else if (s.IsInputHeld()) {
    if (hadTurn) InputRests::TurnTakenWithoutInput(s, now);
    // It is held until its address has paid off what it owes, which lets it take its next
    // Message whatever the size, or a recheck finds more room left.
    InputRests::Rest(s, InputRests::Reason::kHeld, now,
                     budget_.GetMicrosUntilPaid(s.GetPeerAddress()));
  } else {
    // Not held, it waits no longer, whether or not this read took a byte from its socket (a
    // Message it held, or read ahead, comes out of its gateway or session): left waiting, an
    // idle connection would keep its address's turn from every sibling for good.
    InputRests::Served(s, now);
  }
}

void InputAdmission::ChargeRead(uint64_t numBytes) {
  AbstractReflectSession* source = source_;
  if (source == nullptr || !source->IsPeerConnection() || numBytes == 0) return;
  const uint32_t messageLimit = budget_.ChargeRead(numBytes);
  // The rest of the read delivers only what still fits (nothing, once it was held).
  if (const AbstractMessageIOGatewayRef& gateway = source->GetGateway()) {
    gateway->SetInputMessageSizeLimit(held_ ? 0 : ToGatewayLimit(messageLimit));
  }
}

InputAdmission::Verdict InputAdmission::Admit(AbstractReflectSession& session, uint64_t cost,
                                              uint64_t ownBytes) {
  if (!IsPricingInputOf(session)) return Verdict::kNow;
  const Verdict verdict = Decide(session, cost);
  holdingChargeLeft_ = verdict == Verdict::kNow ? cost : 0;
  // The time since the last Message (its handling, this one's parsing and pricing) is charged
  // after the decision: it limits the Messages after this one, and an address that owed
  // nothing still takes its next Message whatever its size.
  ChargeLoopTime();
  ChargeOwnInputShortfall();
  if (verdict == Verdict::kNow) {
    const PeerBudget::Read* read = budget_.GetRead();
    ownBytesUnsettled_ = ownBytes;
    chargedAtAdmission_ = read != nullptr ? read->queued : 0;
  }
  return verdict;
}

void InputAdmission::ChargeOwnInputShortfall() {
  const uint64_t ownBytes = ownBytesUnsettled_;
  ownBytesUnsettled_ = 0;
  const PeerBudget::Read* read = budget_.GetRead();
  if (ownBytes == 0 || read == nullptr) return;
  // A Message that queues less than itself (a write no one watches, a no-op) is not free: the
  // server took it, parsed it and may keep it.
  const uint64_t charged = read->queued - std::min(read->queued, chargedAtAdmission_);
  if (ownBytes > charged) ChargeRead(ownBytes - charged);
}

InputAdmission::Verdict InputAdmission::Decide(AbstractReflectSession& session, uint64_t cost) {
  const uint64_t maxCost = budget_.GetMaxBytesPerMessage();
  if (maxCost != PeerBudget::kUnlimited && cost > std::max(maxCost, budget_.GetBurstBytes())) {
    LogRefused(session, 1, GetMonotonicMicros());
    return Verdict::kRefused;
  }
  const PeerBudget::Read* read = budget_.GetRead();
  const uint32_t messageLimit = read != nullptr ? read->messageLimit : PeerBudget::kNoLimit;
  // A read may cross its address's share of what waits for paced readers (each Message's
  // reports reach all its subscribers): the Messages after that wait as the read's next did.
  heldForReaders_ = holds_.IsOverShare(session.GetPeerAddress());
  if (!heldForReaders_ && (messageLimit == PeerBudget::kNoLimit || cost <= messageLimit)) {
    return Verdict::kNow;
  }
  held_ = true;
  if (const AbstractMessageIOGatewayRef& gateway = session.GetGateway()) {
    gateway->SetInputMessageSizeLimit(0);
  }
  return Verdict::kHeld;
}

bool InputAdmission::IsPricingInputOf(const AbstractReflectSession& session) const {
  return source_ == &session && session.IsPeerConnection() && !budget_.IsUnlimited();
}

void InputAdmission::ChargeLoopTime() {
  const uint64_t now = ReadWorkClock();
  const uint64_t elapsed = now > clockMark_ ? now - clockMark_ : 0;
  clockMark_ = now;
  ChargeRead(budget_.GetLoopTimeCost(elapsed));
}

uint64_t InputAdmission::ReadWorkClock() {
  return workClock_ ? workClock_() : threadClock_.Read();
}

bool InputAdmission::IsReadOfAddress(const IPAddress& address) const {
  return source_ != nullptr && source_->IsPeerConnection() && source_->GetPeerAddress() == address;
}

uint64_t InputAdmission::NoteBytesQueuedFor(const AbstractReflectSession& receiver,
                                            uint64_t numBytes, uint64_t receiverUnpaid,
                                            uint64_t& retHeldForReader) {
  retHeldForReader = 0;
  if (!receiver.IsPeerConnection()) return 0;
  if (&receiver != payingReceiver_ || IsReadOfAddress(receiver.GetPeerAddress())) {
    ChargeRead(numBytes);
    return 0;
  }
  if (budget_.IsUnlimited()) return 0;
  const IPAddress& address = receiver.GetPeerAddress();
  const uint64_t debt = budget_.GetDebt(address);
  const uint64_t burst = budget_.GetBurstBytes();
  // Room of its own: behind nothing it has still to pay, within its burst (one report whatever
  // its size when it owes nothing). Whatever other addresses owe does not matter.
  const bool hasRoom =
      receiverUnpaid == 0 && (debt == 0 || (debt < burst && numBytes <= burst - debt));
  if (hasRoom || source_ == nullptr || !source_->IsPeerConnection()) {
    // Straight to its debt: a subscriber's reports never take the newcomers' allowance.
    budget_.Charge(address, numBytes);
    return 0;
  }
  // The receiver's address has no room for it: the peer whose Message made it pays for it, up
  // to one copy of the Message (what it was priced for), and its later input waits until it
  // has; the receiver pays for the rest as its gateway writes it. What the writers paid for goes
  // out at their pace, so a reader that takes what it is given does not fall further and further
  // behind several writers; and a listener's small write among many subscribers still costs it
  // one copy, not one per subscriber. While the server is over its limit, the receiver's share
  // of it paces all it is sent (the writer's payment is then for its waiting): what many
  // subscribers are sent together stays within the limit and one burst.
  const uint64_t holding = std::min(numBytes, holdingChargeLeft_);
  holdingChargeLeft_ -= holding;
  ChargeRead(holding);
  const uint64_t unpaid = budget_.IsOverServerLimit() ? numBytes : numBytes - holding;
  // While the receiver's address owes, the server's pacing is why this waits (its socket would
  // take more): the writer's input waits for it too once its address holds its share
  // (WriterHolds), so that a reader that reads does not fall behind without end. A receiver
  // that takes nothing soon owes nothing; what waits for it then is its own.
  if (debt > 0) retHeldForReader = unpaid;
  return unpaid;
}

const IPAddress* InputAdmission::GetReadingAddress() const {
  return source_ != nullptr && source_->IsPeerConnection() ? &source_->GetPeerAddress() : nullptr;
}

const AbstractReflectSession* InputAdmission::SetPayingReceiver(
    const AbstractReflectSession* receiver) {
  const AbstractReflectSession* previous = payingReceiver_;
  payingReceiver_ = receiver;
  return previous;
}

uint64_t InputAdmission::GetQueueRoomFor(const AbstractReflectSession& session) const {
  if (!session.IsPeerConnection() || budget_.IsUnlimited()) return PeerBudget::kUnlimited;
  // Within a read of its address, what is left of that read; otherwise the room between reads.
  const PeerBudget::Read* read = budget_.GetRead();
  const IPAddress& address = session.GetPeerAddress();
  return read != nullptr && read->address == address ? budget_.GetReadRoom()
                                                     : budget_.GetRoomBetweenReads(address);
}

bool InputAdmission::IsNewcomerReadOf(const AbstractReflectSession& session) const {
  const PeerBudget::Read* read = budget_.GetRead();
  return session.IsPeerConnection() && source_ == &session && !budget_.IsUnlimited() &&
         read != nullptr && read->address == session.GetPeerAddress() &&
         PeerBudget::DrawsOnNewcomers(read->draw);
}

void InputAdmission::ChargeQueuedFor(const AbstractReflectSession& session, uint64_t numBytes) {
  if (!session.IsPeerConnection() || budget_.IsUnlimited() || numBytes == 0) return;
  // Within its own read, NoteBytesQueuedFor charged them as they were queued.
  if (source_ == &session) return;
  if (IsReadOfAddress(session.GetPeerAddress())) {
    ChargeRead(numBytes);  // within a read of its address: the read's limit follows
  } else if (source_ != nullptr) {
    budget_.Charge(session.GetPeerAddress(), numBytes);
  } else {
    // As a read of its own would: a newcomer draws on the newcomers' allowance while the server
    // is over its limit.
    (void)budget_.BeginRead(session.GetPeerAddress(), 1);
    (void)budget_.ChargeRead(numBytes);
    budget_.EndRead();
  }
}

uint64_t InputAdmission::GetMicrosUntilRoomFor(const AbstractReflectSession& session) const {
  if (!session.IsPeerConnection() || budget_.IsUnlimited()) return 0;
  // Asked for output outside a read (a pulse's): the room between reads.
  return budget_.GetMicrosUntilRoomBetweenReads(session.GetPeerAddress());
}

// Written whether or not the server's own logging is on: a peer whose Messages vanish must be
// able to learn why.
void InputAdmission::LogRefused(const AbstractReflectSession& s, uint64_t numRefused,
                                uint64_t now) {
  if (refusedLog_.GetNumUnreported() == 0) {
    refusedExample_ = s.GetSessionDescriptionString();
    refusedExampleAddress_ = s.GetPeerAddress().ToString();
  }
  refusedLimit_ = std::max(budget_.GetMaxBytesPerMessage(), budget_.GetBurstBytes());
  uint64_t numSinceLastLine = 0;
  if (refusedLog_.Count(now, &numSinceLastLine, numRefused)) WriteRefusedLine(numSinceLastLine);
}

void InputAdmission::LogPendingRefused(uint64_t now) {
  uint64_t numSinceLastLine = 0;
  if (refusedLog_.Count(now, &numSinceLastLine, 0)) WriteRefusedLine(numSinceLastLine);
}

void InputAdmission::WriteRefusedLine(uint64_t numRefused) const {
  KIT_LOG(LogLevel::Warning,
          "Dropped %llu Messages of peer connections, e.g. from %s (address [%s]): each costs, "
          "for the receivers it reaches, more than one Message may make the server queue "
          "(%llu bytes); their connections' later Messages go on.\n",
          static_cast<unsigned long long>(numRefused), refusedExample_.Cstr(),
          refusedExampleAddress_.Cstr(), static_cast<unsigned long long>(refusedLimit_));
}

}  // namespace kit
