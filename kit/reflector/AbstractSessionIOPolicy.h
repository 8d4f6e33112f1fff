#ifndef KIT_REFLECTOR_ABSTRACTSESSIONIOPOLICY_H
#define KIT_REFLECTOR_ABSTRACTSESSIONIOPOLICY_H

#include <cstdint>

#include "kit/pulse/PulseNode.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"

namespace kit {

class AbstractReflectSession;

// Who asks a policy, and for which direction. session is null when the session has nothing to
// transfer in that direction in the current cycle.
struct PolicyClient {
  AbstractReflectSession* session;
  bool isInput;
};

// An optional limiter of session input or output that several sessions may share. The server
// loop begins the policy's cycle with the first session that wants to transfer through it
// (BeginCycle), asks MayTransfer and GetTransferBudget of each such session, reports what moved
// (RecordTransfer) and ends the cycle (EndCycle). Sessions announce themselves with
// SessionJoined and SessionLeft when they install or drop the policy.
class AbstractSessionIOPolicy : public PulseNode, public RefCountable {
 public:
  AbstractSessionIOPolicy() = default;
  ~AbstractSessionIOPolicy() override = default;

  virtual void SessionJoined(const PolicyClient& client) = 0;
  virtual void SessionLeft(const PolicyClient& client) = 0;
  virtual void BeginCycle(uint64_t now) = 0;
  virtual bool MayTransfer(const PolicyClient& client) = 0;
  virtual uint32_t GetTransferBudget(const PolicyClient& client) = 0;
  virtual void RecordTransfer(const PolicyClient& client, uint32_t numBytes) = 0;
  virtual void EndCycle(uint64_t now) = 0;

  // True between the loop's BeginCycle and EndCycle calls.
  bool IsCycleBegun() const { return cycleBegun_; }

 private:
  friend class ReflectServer;

  bool cycleBegun_ = false;
};

using AbstractSessionIOPolicyRef = Ref<AbstractSessionIOPolicy>;

}  // namespace kit

#endif
