#include "kit/reflector/PeerBudget.h"

#include <algorithm>

namespace kit {

namespace {

// Products of a rate and a time that may pass 64 bits before they are divided down.
__extension__ typedef unsigned __int128 Wide;

// Rates beyond this pay any debt the kit can hold within a microsecond; the arithmetic keeps them
// here so that a byte's fractions stay within 64 bits.
constexpr uint64_t kFastestRate = 1ULL << 40;

uint32_t ToReadBytes(uint64_t numBytes) {
  return numBytes >= PeerBudget::kNoLimit ? PeerBudget::kNoLimit - 1
                                          : static_cast<uint32_t>(numBytes);
}

uint32_t WithFloor(uint64_t numBytes) {
  return ToReadBytes(std::max<uint64_t>(numBytes, PeerBudget::kMinMessageBytes));
}

constexpr int64_t kNewcomerDepthMicroBytes =
    static_cast<int64_t>(PeerBudget::kNewcomerBytesPerSecond / PeerBudget::kBurstsPerSecond *
                         PeerBudget::kMicrosPerSecond);
// The newcomers' allowance owes at most as much as it holds: every newcomer, a listener joining
// among them, waits at most a quarter of a second for it after another took a large Message.
constexpr int64_t kMaxNewcomerDebtMicroBytes = kNewcomerDepthMicroBytes;

uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  return (b != 0 && a > ~0ULL / b) ? ~0ULL : a * b;
}

}  // namespace

void PeerBudget::SetMaxBytesPerAddress(uint64_t bytesPerSecond) {
  maxPerAddress_ = std::max<uint64_t>(bytesPerSecond, 1);
}

void PeerBudget::SetMaxBytesPerServer(uint64_t bytesPerSecond) {
  maxPerServer_ = std::max<uint64_t>(bytesPerSecond, 1);
}

void PeerBudget::SetMaxBytesPerMessage(uint64_t numBytes) {
  maxPerMessage_ = std::max<uint64_t>(numBytes, 1);
}

uint64_t PeerBudget::GetLoopTimeCost(uint64_t micros) const {
  if (IsUnlimited() || micros == 0) return 0;
  const uint64_t rate = maxPerServer_ != kUnlimited ? maxPerServer_ : maxPerAddress_;
  const Wide cost = static_cast<Wide>(micros) * rate / kMicrosPerSecond;
  return cost > ~0ULL ? ~0ULL : static_cast<uint64_t>(cost);
}

uint64_t PeerBudget::GetAllowance() const {
  if (IsUnlimited()) return kUnlimited;
  const uint64_t numOwing = std::max<uint64_t>(marks_.size(), 1);
  const uint64_t share = maxPerServer_ == kUnlimited ? kUnlimited : maxPerServer_ / numOwing;
  return std::max<uint64_t>(std::min(maxPerAddress_, share), 1);
}

uint64_t PeerBudget::GetBurstBytes() const {
  const uint64_t allowance = GetAllowance();
  if (allowance == kUnlimited) return kUnlimited;
  return std::max<uint64_t>(allowance / kBurstsPerSecond, 1);
}

uint64_t PeerBudget::GetMaxDebt() const {
  const uint64_t allowance = GetAllowance();
  if (allowance == kUnlimited) return kUnlimited;
  return std::max(SaturatingMultiply(allowance, kMaxDebtSeconds), GetBurstBytes());
}

bool PeerBudget::IsOverServerLimit() const {
  if (maxPerServer_ == kUnlimited) return false;
  return totalDebt_ >= std::max<uint64_t>(maxPerServer_ / kBurstsPerSecond, 1);
}

uint64_t PeerBudget::GetDebt(const IPAddress& address) const {
  const auto found = marks_.find(address);
  const uint64_t debt = found == marks_.end() ? 0 : found->second - paidPerAddress_;
  const uint64_t pending = read_ && address == read_->address ? read_->queued : 0;
  return ~0ULL - debt < pending ? ~0ULL : debt + pending;
}

uint64_t PeerBudget::GetTotalDebt() const {
  const uint64_t pending = read_ ? read_->queued : 0;
  return ~0ULL - totalDebt_ < pending ? ~0ULL : totalDebt_ + pending;
}

void PeerBudget::EndRead() {
  if (!read_) return;
  const Read ended = *read_;
  read_.reset();
  Charge(ended.address, ended.queued);
}

bool PeerBudget::IsPaused(const IPAddress& address) const {
  return !IsUnlimited() && GetDebt(address) >= GetBurstBytes();
}

uint64_t PeerBudget::MicrosToPay(uint64_t numBytes, uint64_t bytesPerSecond) {
  if (numBytes == 0) return 0;
  const uint64_t rate = std::min(bytesPerSecond, kFastestRate);
  const Wide micros = (static_cast<Wide>(numBytes) * kMicrosPerSecond + rate - 1) / rate;
  return micros > ~0ULL ? ~0ULL : static_cast<uint64_t>(micros);
}

uint64_t PeerBudget::GetMicrosUntilResumed(const IPAddress& address) const {
  if (!IsPaused(address)) return 0;
  return MicrosToPay(GetDebt(address) - GetBurstBytes() + 1, GetAllowance());
}

uint64_t PeerBudget::GetMicrosUntilPaid(const IPAddress& address) const {
  if (IsUnlimited()) return 0;
  return MicrosToPay(GetDebt(address), GetAllowance());
}

uint64_t PeerBudget::GetMicrosUntilOwingAtMost(const IPAddress& address, uint64_t numBytes) const {
  if (IsUnlimited()) return 0;
  const uint64_t debt = GetDebt(address);
  return debt <= numBytes ? 0 : MicrosToPay(debt - numBytes, GetAllowance());
}

uint64_t PeerBudget::GetMicrosUntilUnderServerLimit() const {
  if (!IsOverServerLimit()) return 0;
  const uint64_t bound = std::max<uint64_t>(maxPerServer_ / kBurstsPerSecond, 1);
  const uint64_t paidTogether =
      SaturatingMultiply(GetAllowance(), std::max<uint64_t>(marks_.size(), 1));
  return MicrosToPay(totalDebt_ - bound + 1, std::min(paidTogether, maxPerServer_));
}

uint64_t PeerBudget::GetReadRoom() const {
  if (IsUnlimited()) return kUnlimited;
  if (!read_) return 0;
  const uint64_t debt = GetDebt(read_->address);
  const uint64_t burst = GetBurstBytes();
  if (debt >= burst) return 0;
  return DrawsOnNewcomers(read_->draw) ? std::min(burst - debt, GetNewcomerBytesLeft())
                                       : burst - debt;
}

uint64_t PeerBudget::GetRoomBetweenReads(const IPAddress& address) const {
  if (IsUnlimited()) return kUnlimited;
  const uint64_t debt = GetDebt(address);
  const uint64_t burst = GetBurstBytes();
  if (debt >= burst) return 0;
  if (debt == 0 && IsOverServerLimit()) {
    return newcomerMicroBytes_ >= kNewcomerDepthMicroBytes ? std::min(burst, GetNewcomerBytesLeft())
                                                           : 0;
  }
  return burst - debt;
}

uint64_t PeerBudget::GetMicrosUntilRoomBetweenReads(const IPAddress& address) const {
  if (GetRoomBetweenReads(address) > 0) return 0;
  if (IsPaused(address)) return GetMicrosUntilResumed(address);
  // A newcomer: the newcomers' allowance refilled to the full.
  return GetMicrosUntilNewcomerAllowanceFull();
}

uint64_t PeerBudget::GetMicrosUntilNewcomerAllowanceFull() const {
  if (newcomerMicroBytes_ >= kNewcomerDepthMicroBytes) return 0;
  const int64_t missing = kNewcomerDepthMicroBytes - newcomerMicroBytes_;
  return MicrosToPay((static_cast<uint64_t>(missing) + kMicrosPerSecond - 1) / kMicrosPerSecond,
                     kNewcomerBytesPerSecond);
}

uint64_t PeerBudget::GetMicrosUntilNewcomerRead() const {
  if (newcomerMicroBytes_ > 0) return 0;
  // Paid back, and a byte more, this soon.
  return MicrosToPay(GetNewcomerDebt() + 1, kNewcomerBytesPerSecond);
}

void PeerBudget::Settle(uint64_t now) {
  if (!settled_) {
    settled_ = true;
    lastSettlement_ = now;
    return;
  }
  if (now <= lastSettlement_) return;
  const uint64_t elapsed = now - lastSettlement_;
  lastSettlement_ = now;
  RefillNewcomerAllowance(elapsed);
  PayEveryOwingAddress(elapsed);
}

void PeerBudget::RefillNewcomerAllowance(uint64_t elapsedMicros) {
  const uint64_t maxElapsed = kMaxDebtSeconds * kMicrosPerSecond + kMicrosPerSecond;
  const int64_t refill =
      static_cast<int64_t>(std::min(elapsedMicros, maxElapsed) * kNewcomerBytesPerSecond);
  newcomerMicroBytes_ = std::min(newcomerMicroBytes_ + refill, kNewcomerDepthMicroBytes);
}

// Every owing address is paid at the same rate, which changes only when one is paid off (fewer
// share the server's limit): the time is paid out in steps, each ending where the first mark is
// reached or the time runs out.
void PeerBudget::PayEveryOwingAddress(uint64_t elapsedMicros) {
  uint64_t remainingMicros = elapsedMicros;
  while (!byMark_.empty() && remainingMicros > 0) {
    const uint64_t allowance = GetAllowance();
    if (allowance == kUnlimited) {
      Pay(byMark_.rbegin()->first - paidPerAddress_);
      break;
    }
    const uint64_t rate = std::min(allowance, kFastestRate);
    const uint64_t toNextMark = byMark_.begin()->first - paidPerAddress_;
    const Wide available = static_cast<Wide>(remainingMicros) * rate + paidFraction_;
    const Wide needed = static_cast<Wide>(toNextMark) * kMicrosPerSecond;
    if (available < needed) {
      Pay(static_cast<uint64_t>(available / kMicrosPerSecond));
      paidFraction_ = static_cast<uint64_t>(available % kMicrosPerSecond);
      break;
    }
    const Wide beyondFraction = needed > paidFraction_ ? needed - paidFraction_ : 0;
    const uint64_t used =
        std::min(static_cast<uint64_t>((beyondFraction + rate - 1) / rate), remainingMicros);
    paidFraction_ = static_cast<uint64_t>(static_cast<Wide>(used) * rate + paidFraction_ - needed);
    remainingMicros -= used;
    Pay(toNextMark);
  }
  if (byMark_.empty()) paidFraction_ = 0;
}

void PeerBudget::Pay(uint64_t bytesPerAddress) {
  if (bytesPerAddress == 0) return;
  paidPerAddress_ += bytesPerAddress;
  const Wide paidInAll = static_cast<Wide>(bytesPerAddress) * marks_.size();
  totalDebt_ = paidInAll >= totalDebt_ ? 0 : totalDebt_ - static_cast<uint64_t>(paidInAll);
  while (!byMark_.empty() && byMark_.begin()->first <= paidPerAddress_) {
    (void)marks_.erase(byMark_.begin()->second);
    byMark_.erase(byMark_.begin());
  }
  if (marks_.empty()) totalDebt_ = 0;
}

void PeerBudget::Charge(const IPAddress& address, uint64_t numBytes) {
  if (numBytes == 0) return;
  auto found = marks_.find(address);
  const uint64_t mark = found != marks_.end() ? found->second : paidPerAddress_;
  // Measured with this address among the owing ones: the allowance it will be paid at.
  const uint64_t numOwing = marks_.size() + (found == marks_.end() ? 1 : 0);
  const uint64_t share =
      maxPerServer_ == kUnlimited ? kUnlimited : std::max<uint64_t>(maxPerServer_ / numOwing, 1);
  const uint64_t allowance = std::max<uint64_t>(std::min(maxPerAddress_, share), 1);
  const uint64_t maxDebt = allowance == kUnlimited
                               ? kUnlimited
                               : std::max(SaturatingMultiply(allowance, kMaxDebtSeconds),
                                          std::max<uint64_t>(allowance / kBurstsPerSecond, 1));
  const uint64_t maxMark = (~0ULL - paidPerAddress_ < maxDebt) ? ~0ULL : paidPerAddress_ + maxDebt;
  if (mark >= maxMark) return;  // at the cap already: forgiven
  const uint64_t newMark = (maxMark - mark < numBytes) ? maxMark : mark + numBytes;
  if (found != marks_.end()) {
    byMark_.erase(std::make_pair(mark, address));
    found->second = newMark;
  } else {
    marks_.emplace(address, newMark);
  }
  byMark_.emplace(newMark, address);
  const uint64_t added = newMark - mark;
  totalDebt_ = (~0ULL - totalDebt_ < added) ? ~0ULL : totalDebt_ + added;
}

PeerBudget::ReadLimit PeerBudget::GetReadLimit(const IPAddress& address, uint32_t numReceivers,
                                               Turns turns) const {
  ReadLimit limit;
  if (IsUnlimited()) return limit;
  const uint64_t receivers = std::max<uint32_t>(numReceivers, 1);
  const uint64_t debt = GetDebt(address);
  const uint64_t burst = GetBurstBytes();
  // What one Message may cost when it may take more than is left.
  const uint32_t anyMessage = maxPerMessage_ == kUnlimited
                                  ? kNoLimit
                                  : ToReadBytes(std::max(maxPerMessage_, burst) / receivers);
  if (debt >= burst) {
    // Its turn: one burst more, within the cap.
    const uint64_t maxDebt = GetMaxDebt();
    if (turns.address && debt < maxDebt && maxDebt - debt >= burst) {
      return ReadLimit{ToReadBytes(std::max<uint64_t>(burst, kMinMessageBytes)),
                       WithFloor(burst / receivers), Draw::kTurn};
    }
    return ReadLimit{0, 0, Draw::kBurst};
  }
  if (debt == 0) {
    // Owing nothing, the address may take its next Message whatever its size, up to the cost a
    // Message may have: the debt it leaves pauses it. While the server is over its limit it
    // draws on the newcomers' allowance: what fits what is left of it, or, at its turn and with
    // the allowance full, its next Message whatever the size.
    if (IsOverServerLimit()) {
      if (newcomerMicroBytes_ <= 0) return ReadLimit{0, 0, Draw::kNewcomers};
      if (newcomerMicroBytes_ < kNewcomerDepthMicroBytes || !turns.newcomers) {
        const uint64_t left = std::min(burst, GetNewcomerBytesLeft());
        return ReadLimit{ToReadBytes(std::max<uint64_t>(left, kMinMessageBytes)),
                         ToReadBytes(left / receivers), Draw::kNewcomers};
      }
      limit.draw = Draw::kNewcomersTurn;
    }
    limit.maxMessageBytes = anyMessage;
    return limit;
  }
  const uint64_t left = burst - debt;
  limit.maxReadBytes = ToReadBytes(std::max<uint64_t>(left, kMinMessageBytes));
  limit.maxMessageBytes = WithFloor(left / receivers);
  return limit;
}

PeerBudget::ReadLimit PeerBudget::BeginRead(const IPAddress& address, uint32_t numReceivers,
                                            Turns turns) {
  EndRead();
  const ReadLimit limit = GetReadLimit(address, numReceivers, turns);
  Read read;
  read.address = address;
  read.numReceivers = std::max<uint32_t>(numReceivers, 1);
  read.draw = limit.draw;
  read.turns = turns;
  read.messageLimit = limit.maxMessageBytes;
  if (read.draw == Draw::kTurn) read.turnLeft = GetBurstBytes();
  read_ = read;
  return limit;
}

uint32_t PeerBudget::ChargeRead(uint64_t numBytes) {
  if (!read_ || IsUnlimited()) return kNoLimit;
  // Added up and applied once, at EndRead: one ledger update per read, not per receiver.
  read_->queued = ~0ULL - read_->queued < numBytes ? ~0ULL : read_->queued + numBytes;
  if (DrawsOnNewcomers(read_->draw)) {
    const Wide taken = static_cast<Wide>(numBytes) * kMicrosPerSecond;
    const Wide room = static_cast<Wide>(newcomerMicroBytes_ + kMaxNewcomerDebtMicroBytes);
    newcomerMicroBytes_ = taken >= room ? -kMaxNewcomerDebtMicroBytes
                                        : newcomerMicroBytes_ - static_cast<int64_t>(taken);
  }
  uint64_t left = 0;
  if (read_->draw == Draw::kTurn) {
    read_->turnLeft -= std::min(read_->turnLeft, numBytes);
    left = read_->turnLeft;
  } else {
    left = GetReadRoom();
  }
  read_->messageLimit = ToReadBytes(left / read_->numReceivers);
  return read_->messageLimit;
}

}  // namespace kit
