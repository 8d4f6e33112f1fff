#ifndef KIT_REFLECTOR_INPUTRESTS_H
#define KIT_REFLECTOR_INPUTRESTS_H

#include <cstdint>

#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/LogRateLimiter.h"

namespace kit {

class AbstractReflectSession;
class PeerBudget;
class WriterHolds;

// The peer connections whose input rests on the forwarding budget (PeerBudget): why, until when,
// since when, whose turn it is within an address, and the one log line a second about them.
//
// - Paused: the connection's address owes its burst. Held: its next Message costs more than its
//   address may have queued now (it waits, read, in its gateway). Waiting for its readers: what
//   its address's writes hold for receivers the server paces is more than its share
//   (WriterHolds).
// - A resting connection is looked at again within kRecheckInterval, or sooner when its own
//   time is known.
// - Turns within an address: a connection that has rested for kTurnWait, and longer than every
//   other resting connection of its address, has its address's turn: it is read even while its
//   address owes its burst (see PeerBudget::BeginRead), so that a connection that sends little
//   waits no more than about kTurnWait behind a sibling that sends much (a second listener app
//   on one machine, two devices behind one NAT).
// - The newcomers' turn: while the server is over its limit, newcomers (addresses that owe
//   nothing) share one small allowance (PeerBudget). When it has room again and several
//   connections wait for it, it goes to the one whose input was taken longest ago (one never
//   read first), not to the first in the loop's order: so a listener joining among many new
//   addresses that send much is read at the allowance's next turn, and they take turns among
//   themselves. One that has waited for it kNewcomerWaitBound goes before those (the one that
//   has waited longest first): a stream of new addresses, each never read, cannot keep a
//   returning client's large Message waiting for as long as the stream lasts.
//
// The per-connection state lives in the session (State); this class holds what the loop's
// cycle gathers over all of them. Threads: the loop's.
class InputRests {
 public:
  enum class Reason : uint8_t { kNone, kPaused, kHeld, kWaitsForReaders };
  struct State {
    Reason reason = Reason::kNone;
    uint64_t until = 0;  // not read before this time
    uint64_t since = 0;  // resting, without taking input, since this time (0: not resting)
    bool waitsForNewcomers = false;  // its last read waited for the newcomers' allowance
    uint64_t lastTaken = 0;          // when a read last took its input (0: never)
  };

  // A resting connection is looked at again at least this often (microseconds): a Message held
  // for more of its allowance has no time of its own to wake the loop for, and the allowance of
  // a paused one rises when other addresses stop owing.
  static constexpr uint64_t kRecheckInterval = 100 * 1000;
  // The line saying that peers' input rests comes at most this often, one for all peers of
  // each kind (microseconds).
  static constexpr uint64_t kLogInterval = 1000 * 1000;
  // What a connection may wait behind a sibling of its address that sends much: a quarter of
  // a second, the budget's burst, which a person does not notice on a control request.
  static constexpr uint64_t kTurnWait = 250 * 1000;
  // What a connection may wait for the newcomers' allowance before it goes first: a second, two
  // turns at it for large Messages of others and room for small ones between.
  static constexpr uint64_t kNewcomerWaitBound = 1000 * 1000;

  InputRests() = default;
  InputRests(const InputRests&) = delete;
  InputRests& operator=(const InputRests&) = delete;

  // Starts a cycle's registration: counts, examples and turns are gathered anew.
  void BeginCycle();
  // At registration: true (and wakeUpTime lowered to when it is looked at again) while s's input
  // rests. budgetOff ends every rest; a connection whose gateway holds inflation room does not
  // rest (it would keep that room from every other connection; the loop finishes its frame).
  bool IsResting(AbstractReflectSession& s, bool budgetOff, bool holdsInflationRoom, uint64_t now,
                 uint64_t& wakeUpTime);
  // Lets s's input rest for the reason given, for micros from now (0: no time known), at most
  // kRecheckInterval.
  static void Rest(AbstractReflectSession& s, Reason why, uint64_t now, uint64_t micros);
  // s's read took input at now: it no longer waits.
  static void Served(AbstractReflectSession& s, uint64_t now);
  // s's read waits for the newcomers' allowance (see PeerBudget): it rests for micros (as
  // Rest), then takes its turn among those that wait for it.
  static void WaitForNewcomersTurn(AbstractReflectSession& s, uint64_t now, uint64_t micros);
  // Whether s has the newcomers' turn now: no other connection, whose input was taken longer
  // ago, waits for it in this cycle. A read that takes it is done with it (NewcomersTurnTaken).
  bool HasNewcomersTurn(const AbstractReflectSession& s) const {
    return newcomersNext_ == nullptr || newcomersNext_ == &s;
  }
  void NewcomersTurnTaken(AbstractReflectSession& s);
  // After the cycle's reads: a connection whose newcomers' turn it was and that was not read
  // (it had nothing to read after all) gives its turn up, so that it cannot hold the allowance
  // from the others.
  void EndService();
  // s was read with its address's turn and took no Message (its next one costs more than the
  // turn allows): it waits anew from now, so that the turn goes round its address's
  // connections instead of staying with the one whose Message cannot be taken.
  static void TurnTakenWithoutInput(AbstractReflectSession& s, uint64_t now);
  // s has its address's turn (see above) at now.
  bool HasTurn(const AbstractReflectSession& s, uint64_t now) const;
  // One line a second for each kind, for all resting connections, with one as an example.
  void Log(uint64_t now, const PeerBudget& budget, const WriterHolds& holds,
           uint32_t numPeerSessions);

  uint32_t GetNumPaused() const { return numPaused_; }
  uint32_t GetNumHeld() const { return numHeld_; }
  uint32_t GetNumWaitingForReaders() const { return numWaiting_; }

 private:
  // This cycle's resting connections, each kind with one example.
  uint32_t numPaused_ = 0;
  uint32_t numHeld_ = 0;
  uint32_t numWaiting_ = 0;
  const AbstractReflectSession* pausedExample_ = nullptr;
  const AbstractReflectSession* heldExample_ = nullptr;
  const AbstractReflectSession* waitingExample_ = nullptr;
  LogRateLimiter pausedLog_{kLogInterval};
  LogRateLimiter heldLog_{kLogInterval};
  LogRateLimiter waitingLog_{kLogInterval};
  // Address -> the earliest `since` of its resting connections at this cycle's registration;
  // its storage is kept across cycles.
  Hashtable<IPAddress, uint64_t> longestWaitOf_;
  // Whether a, waiting for the newcomers' allowance at now, goes before b.
  static bool TakesNewcomersTurnBefore(const State& a, const State& b, uint64_t now);

  // The connection whose newcomers' turn it is in this cycle (null: anyone's).
  AbstractReflectSession* newcomersNext_ = nullptr;
};

}  // namespace kit

#endif
