#ifndef KIT_IOGATEWAY_INFLATIONBUDGET_H
#define KIT_IOGATEWAY_INFLATIONBUDGET_H

#include <cstdint>
#include <map>

#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"

namespace kit {

// What inflating peers' compressed frames may cost all the gateways that one thread serves
// together (a server's loop installs its budget for the time it runs, see Scope). Each gateway
// bounds its own frames; this bounds their sum, so that many connections that each send one
// small frame inflating to megabytes cannot together take the memory or hold the thread, and
// shares it out so that no connection's frame waits behind the others for ever:
//
// - held bytes: a compressed frame starts inflating only once its own bytes and its declared
//   inflated size fit beside those of the frames already inflating (ReserveHeldBytes). The
//   others wait, complete, in their gateways, in line in the order they first asked: while a
//   frame waits, no frame behind it starts, so the bytes held drain until the first in line
//   fits. A frame larger than the whole bound inflates when nothing else does. A place in line
//   lapses when its gateway has not asked again in a whole cycle (a connection whose input the
//   loop no longer reads does not hold the line up); asking again queues it at the end. A loop
//   that stops reading a connection lets a frame holding bytes finish first
//   (AbstractMessageIOGateway::HoldsInflationRoom), so that held bytes always drain.
// - work per cycle: the raw bytes all gateways together inflate between two BeginCycle calls
//   (one loop cycle) stay within the bound (TakeWork), so that a cycle, and with it every other
//   session's turn, is over in about a millisecond whatever the peers send.
// - turns: the frames holding bytes take the work in rounds. In each round every one of them is
//   owed one turn (HasTurn); one that has had its turn is refused work until every frame still
//   owed one has had it (EndTurn), or left (ReleaseHeldBytes), and then the next round begins.
//   A turn is one input call's inflation. A call that got less than it asked for because frames
//   before it in the cycle took the rest keeps its turn for the next cycle; a call that had the
//   whole cycle's work, or finished its frames, ends it. A frame that starts holding bytes is
//   owed a turn in the round running, unless its gateway had its turn in it already (a gateway
//   does not gain turns by sending many frames). When a cycle ends with work left while a frame
//   was refused, the frames still owed a turn did not ask for it (the loop did not read their
//   connections): the next cycle begins a new round.
//
// What holds: a gateway whose complete compressed frame is within its limit, and whose input the
// loop keeps reading, starts inflating once the frames ahead of it in line have started (their
// bytes drain as those frames take their turns), and from then on has its turn in every round.
// Every cycle in which a frame owed a turn asks for work ends at least one turn, so a round
// lasts at most one cycle more than the turns owed in it: with N frames holding bytes in a round
// (those that start during it included), each of them has its turn within N + 1 cycles of the
// round's start, and a frame that inflates to no more than one turn's work (a call's allowance,
// MessageIOGateway::kMaxInflatedBytesPerCall, when the cycle's bound is as large) is delivered
// within them.
//
// Only stream-mode gateways take part: a packet-mode gateway inflates each datagram whole,
// bounded by its own maximum message size, outside this budget.
//
// The inflated frames' blocks go back to the system when freed (ByteBuffer's blocks above its
// spare store's sizes), so that the memory of a burst of large frames is not kept afterwards.
//
// Lives on the heap, shared through InflationBudgetRef: a gateway holds a reference while it holds
// bytes or waits in line. Threads: one, the thread of the loop that owns it (gateways release
// their bytes on that thread, or after the loop has ended).
class InflationBudget : public RefCountable {
 public:
  // Two frames of the gateways' default maximum size inflate at once.
  static constexpr uint64_t kDefaultMaxHeldBytes = 32 * 1024 * 1024;
  // About a millisecond of inflation per cycle for all sessions together; one gateway's call
  // takes at most as much on its own (MessageIOGateway::kMaxInflatedBytesPerCall).
  static constexpr uint32_t kDefaultMaxBytesPerCycle = 1024 * 1024;

  // One gateway's standing with the budget, kept by the gateway (the budget keeps only counts
  // and tickets, so the gateway may move it, and must give it back with ReleaseHeldBytes).
  struct Claim {
    uint64_t heldBytes = 0;  // reserved for the frame inflating
    bool holding = false;    // bytes reserved: the frame takes turns
    uint64_t turnRound = 0;  // the round in which it is next owed a turn
    uint64_t ticket = 0;     // its place in line while it waits for room (0: none)
  };

  explicit InflationBudget(uint64_t maxHeldBytes = kDefaultMaxHeldBytes,
                           uint32_t maxBytesPerCycle = kDefaultMaxBytesPerCycle);
  ~InflationBudget() override = default;
  InflationBudget(const InflationBudget&) = delete;
  InflationBudget& operator=(const InflationBudget&) = delete;

  // A new cycle: the work allowance is full again (and the round may end, see above).
  void BeginCycle();

  // Reserves numBytes for claim's frame, about to inflate: true when the claim is first in line
  // (or none waits) and they fit beside the bytes held (or none are held); false when the frame
  // must wait, which puts it in line (or keeps its place there). True at once for a claim that
  // holds bytes already.
  bool ReserveHeldBytes(Claim& claim, uint64_t numBytes);
  // Gives back what claim holds and its place in line.
  void ReleaseHeldBytes(Claim& claim);
  // Whether claim's frame may take work now: true unless it holds bytes and has had its turn in
  // this round.
  bool HasTurn(const Claim& claim);
  // Claim's gateway has had its turn in this round (a call that inflated and was not cut short).
  void EndTurn(Claim& claim);
  // The raw bytes that may still be inflated in this cycle.
  uint32_t GetWorkLeft() const { return maxBytesPerCycle_ - workThisCycle_; }
  // Records numBytes of inflation done in this cycle (at most GetWorkLeft counts).
  void TakeWork(uint32_t numBytes);

  uint64_t GetMaxHeldBytes() const { return maxHeldBytes_; }
  uint32_t GetMaxBytesPerCycle() const { return maxBytesPerCycle_; }
  uint64_t GetHeldBytes() const { return heldBytes_; }
  // The most bytes held at once so far.
  uint64_t GetPeakHeldBytes() const { return peakHeldBytes_; }
  uint32_t GetWorkThisCycle() const { return workThisCycle_; }
  // Frames holding bytes, and frames in line for room (lapsed places included until pruned).
  uint32_t GetNumHolding() const { return numHolding_; }
  uint32_t GetNumWaiting() const { return static_cast<uint32_t>(line_.size()); }

  // The budget of the loop running on this thread; null when none runs.
  static InflationBudget* GetCurrent();

  // Makes budget (null: none) this thread's current one while the object lives (scopes nest;
  // made and destroyed on one thread, in stack order).
  class Scope {
   public:
    explicit Scope(InflationBudget* budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InflationBudget* previous_;
  };

 private:
  bool Fits(uint64_t numBytes) const;
  bool IsFirstInLine(const Claim& claim);
  void StandInLine(Claim& claim);
  void LeaveLine(Claim& claim);
  bool IsOwed(const Claim& claim) const { return claim.turnRound <= round_; }
  void BeginRoundIfAllServed();
  void BeginRound();

  const uint64_t maxHeldBytes_;
  const uint32_t maxBytesPerCycle_;
  uint64_t heldBytes_ = 0;
  uint64_t peakHeldBytes_ = 0;
  uint32_t workThisCycle_ = 0;
  uint64_t cycle_ = 0;
  // Turns: the round running, the frames holding bytes and how many of them are owed a turn.
  uint64_t round_ = 1;
  uint32_t numHolding_ = 0;
  uint32_t numOwed_ = 0;
  bool refusedThisCycle_ = false;
  // The line for room: ticket -> the cycle its gateway last asked in, in ticket (arrival) order.
  std::map<uint64_t, uint64_t> line_;
  uint64_t nextTicket_ = 1;
};

using InflationBudgetRef = Ref<InflationBudget>;

}  // namespace kit

#endif
