#ifndef KIT_REFLECTOR_INPUTADMISSION_H
#define KIT_REFLECTOR_INPUTADMISSION_H

#include <cstdint>
#include <functional>

#include "kit/reflector/InputRests.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/reflector/WriterHolds.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/String.h"
#include "kit/support/WorkClock.h"

namespace kit {

class AbstractReflectSession;

// Admission of peers' input on the forwarding budget (PeerBudget): a request pays before it is
// served. It runs the read of one connection's input in progress, and answers for it what the
// read may take (BeginRead), what it is charged (ChargeRead, NoteBytesQueuedFor, the loop's
// time) and what becomes of each Message it delivers (Admit: now, held or refused); the read
// ends with where its connection's input rests next (EndRead, see InputRests). What the read
// may still take is kept once, by the budget (PeerBudget::GetRead).
//
// - Pricing: what a read queues, for every receiver, is charged to its peer's address as it is
//   queued; node reports to their subscriber's while it has room for them; else the read's
//   address pays for them (up to one copy of its Message) and the receiver for the rest as they
//   are written (for all of them while the server is over its limit; SetPayingReceiver). What
//   waits for a receiver because the server paces it (its address owes) is also held against
//   the read's address (WriterHolds) until it has gone out. A
//   Message a session prices costs its address at least its own size, whatever it queues
//   (Admit).
// - The loop's time: its thread's CPU time (WorkClock), measured once per Message a session
//   prices, and once at the read's end, charged at the server's own rate
//   (PeerBudget::GetLoopTimeCost).
// - Holding: a Message that does not fit what the read may still queue stops the read (its
//   gateway delivers nothing more); its connection rests until its address has paid. A
//   connection whose address holds more than its share of what waits for paced receivers is
//   not read (it rests) until its readers have taken enough.
// - Refusing: a Message costlier than any may be is dropped, with one line a second for all
//   peers, told by the end of its second (LogRefused).
// - The reply room: what an address may queue outside its own read (a reply continued later).
//
// The budget, the rests and the writers' holds are the server's; this class holds references to
// them. Threads:
// the loop's.
class InputAdmission {
 public:
  // What becomes of a Message a read delivered, priced once parsed (see Admit).
  enum class Verdict { kNow, kHeld, kRefused };
  // The line about dropped Messages comes at most this often, one for all peers (microseconds).
  static constexpr uint64_t kRefusalLogInterval = 1000 * 1000;

  InputAdmission(PeerBudget& budget, InputRests& rests, const WriterHolds& holds)
      : budget_(budget), rests_(rests), holds_(holds) {}
  InputAdmission(const InputAdmission&) = delete;
  InputAdmission& operator=(const InputAdmission&) = delete;

  // Starts a read of s's input, which may reach numPeerConnections peer connections. False
  // when a peer connection may not be read now (it rests from here on); otherwise maxBytes is
  // lowered to what the read may take and s's gateway is told the largest Message it may
  // deliver. Rests are timed from the budget's settlement at the cycle's start.
  bool BeginRead(AbstractReflectSession& s, uint32_t numPeerConnections, uint32_t& maxBytes);
  // Ends the read begun last: charges the loop's time left, settles the read on the budget,
  // logs the Messages its gateway dropped, and lets its connection rest as its input requires.
  void EndRead();
  // Charges numBytes to the reading peer's address (when it is a peer's connection) and holds
  // the rest of the read to what is left.
  void ChargeRead(uint64_t numBytes);
  // What becomes of a Message of session's read that costs cost, what it makes the server
  // queue (see ReflectServer::AdmitInputMessage). The loop's time since the last Message is
  // charged after the decision; and the Message before, handled since, is charged its own size
  // (ownBytes) as far as what was charged while it was handled falls short of it.
  Verdict Admit(AbstractReflectSession& session, uint64_t cost, uint64_t ownBytes);
  // Whether session's input is being read on a budget now: the only time Admit may answer
  // other than kNow.
  bool IsPricingInputOf(const AbstractReflectSession& session) const;

  // See ReflectServer's methods of the same names.
  // Returns what of numBytes receiver's address is to pay as its gateway writes it (it had no
  // room for that report now; receiverUnpaid: what it has still to pay so, which goes first).
  // retHeldForReader gets what of that waits because the server paces the receiver (its
  // address owes): the reading address's, held for it (see GetReadingAddress).
  uint64_t NoteBytesQueuedFor(const AbstractReflectSession& receiver, uint64_t numBytes,
                              uint64_t receiverUnpaid, uint64_t& retHeldForReader);
  // The address whose input is being read, when it is a peer connection's (null otherwise).
  const IPAddress* GetReadingAddress() const;
  const AbstractReflectSession* SetPayingReceiver(const AbstractReflectSession* receiver);
  uint64_t GetQueueRoomFor(const AbstractReflectSession& session) const;
  bool IsNewcomerReadOf(const AbstractReflectSession& session) const;
  void ChargeQueuedFor(const AbstractReflectSession& session, uint64_t numBytes);
  uint64_t GetMicrosUntilRoomFor(const AbstractReflectSession& session) const;

  // One line a second for all peers' Messages dropped as costlier, for the receivers they
  // reach, than any Message may be (numRefused of s's, at now): at once for the first; the
  // ones after it by the end of their second (LogPendingRefused).
  void LogRefused(const AbstractReflectSession& s, uint64_t numRefused, uint64_t now);
  // Tells the dropped Messages not told yet, when their line is due at now.
  void LogPendingRefused(uint64_t now);
  // When that line is due (TIME_NEVER: nothing waits to be told): the loop wakes for it.
  uint64_t GetPendingRefusedTime() const { return refusedLog_.GetNextLineTime(); }

  // The clock the loop's work is measured with, microseconds (the loop thread's CPU time,
  // WorkClock, when none is given).
  void SetWorkClock(std::function<uint64_t()> clock) { workClock_ = std::move(clock); }

 private:
  bool BeginBudgetedRead(AbstractReflectSession& s, uint32_t numPeerConnections,
                         uint32_t& maxBytes);
  void EndBudgetedRead(AbstractReflectSession& s);
  // Charges the loop's time since the last mark to the reading peer's address and marks now:
  // one clock read per Message.
  void ChargeLoopTime();
  uint64_t ReadWorkClock();
  // Charges the Message admitted last what its handling was charged short of its own size.
  void ChargeOwnInputShortfall();
  Verdict Decide(AbstractReflectSession& session, uint64_t cost);
  // The reading session's address, when the read is of a peer connection's input.
  bool IsReadOfAddress(const IPAddress& address) const;
  void WriteRefusedLine(uint64_t numRefused) const;

  PeerBudget& budget_;
  InputRests& rests_;
  const WriterHolds& holds_;
  // The read in progress: its session (null: none), whether it is on the budget (which keeps
  // what it may take: PeerBudget::GetRead), the gateway's count of dropped Messages at its
  // start, and whether it was held at a Message that did not fit (its gateway delivers nothing
  // more).
  AbstractReflectSession* source_ = nullptr;
  bool budgeted_ = false;
  uint64_t refusedBefore_ = 0;
  bool held_ = false;
  // Whether it was held because its address holds more than its share for paced readers.
  bool heldForReaders_ = false;
  // The work clock when the loop's time on the budgeted read was last charged.
  uint64_t clockMark_ = 0;
  std::function<uint64_t()> workClock_;
  WorkClock threadClock_;
  // What the Message being handled may still be charged for reports queued for receivers that
  // had no room for them: its price (one copy), set by Admit.
  uint64_t holdingChargeLeft_ = 0;
  // The size of the Message admitted last, not yet settled, and what the read had been charged
  // when it was admitted.
  uint64_t ownBytesUnsettled_ = 0;
  uint64_t chargedAtAdmission_ = 0;
  // The session that pays for what is queued for it now (SetPayingReceiver), or null.
  const AbstractReflectSession* payingReceiver_ = nullptr;
  // The line about dropped Messages, and the example and the limit for those not told yet
  // (their sessions may be gone when the line is due).
  LogRateLimiter refusedLog_{kRefusalLogInterval};
  String refusedExample_;
  String refusedExampleAddress_;
  uint64_t refusedLimit_ = 0;
};

}  // namespace kit

#endif
