#ifndef KIT_IOGATEWAY_INFLATIONBUDGET_H
#define KIT_IOGATEWAY_INFLATIONBUDGET_H

#include <cstdint>

#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"

namespace kit {

// What inflating peers' compressed frames may cost all the gateways that one thread serves
// together (a server's loop installs its budget for the time it runs, see Scope). Each gateway
// bounds its own frames; this bounds their sum, so that many connections that each send one
// small frame inflating to megabytes cannot together take the memory or hold the thread:
//
// - held bytes: a compressed frame starts inflating only once its own bytes and its declared
//   inflated size fit beside those of the frames already inflating (ReserveHeldBytes); the
//   others wait, complete, in their gateways. A frame larger than the whole bound still inflates
//   when nothing else does, so every frame within its gateway's limit is served in the end.
// - work per cycle: the raw bytes all gateways together inflate between two BeginCycle calls
//   (one loop cycle) stay within the bound (TakeWork), so that a cycle, and with it every other
//   session's turn, is over in about a millisecond whatever the peers send.
//
// The inflated frames' blocks go back to the system when freed (ByteBuffer's blocks above its
// spare store's sizes), so that the memory of a burst of large frames is not kept afterwards.
//
// Lives on the heap, shared through InflationBudgetRef: a gateway holds a reference while it holds
// bytes. Threads: one, the thread of the loop that owns it (gateways release their bytes on that
// thread, or after the loop has ended).
class InflationBudget : public RefCountable {
 public:
  // Two frames of the gateways' default maximum size inflate at once.
  static constexpr uint64_t kDefaultMaxHeldBytes = 32 * 1024 * 1024;
  // About a millisecond of inflation per cycle for all sessions together; one gateway's call
  // takes at most as much on its own (MessageIOGateway::kMaxInflatedBytesPerCall).
  static constexpr uint32_t kDefaultMaxBytesPerCycle = 1024 * 1024;

  explicit InflationBudget(uint64_t maxHeldBytes = kDefaultMaxHeldBytes,
                           uint32_t maxBytesPerCycle = kDefaultMaxBytesPerCycle);
  ~InflationBudget() override = default;
  InflationBudget(const InflationBudget&) = delete;
  InflationBudget& operator=(const InflationBudget&) = delete;

  // A new cycle: the work allowance is full again.
  void BeginCycle();

  // Reserves numBytes for a frame about to inflate: true when they fit beside the bytes held (or
  // none are held), false (nothing reserved) when the frame must wait.
  bool ReserveHeldBytes(uint64_t numBytes);
  void ReleaseHeldBytes(uint64_t numBytes);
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
  const uint64_t maxHeldBytes_;
  const uint32_t maxBytesPerCycle_;
  uint64_t heldBytes_ = 0;
  uint64_t peakHeldBytes_ = 0;
  uint32_t workThisCycle_ = 0;
};

using InflationBudgetRef = Ref<InflationBudget>;

}  // namespace kit

#endif
