#ifndef KIT_PULSE_PULSENODEMANAGER_H
#define KIT_PULSE_PULSENODEMANAGER_H

#include <cstdint>

#include "kit/pulse/PulseNode.h"
#include "kit/support/Clock.h"

namespace kit {

// The role of a loop that drives top-level pulse nodes, once per cycle: first asks every node
// for its time (lowering a shared wake-up time), waits, then serves every node whose time has
// come. Adds no virtual operation; the server's event loop is the one such loop in the kit.
class PulseNodeManager {
 protected:
  PulseNodeManager() = default;
  ~PulseNodeManager() = default;

  PulseNodeManager(const PulseNodeManager&) = delete;
  PulseNodeManager& operator=(const PulseNodeManager&) = delete;

  // Registration phase for one top-level node.
  static void AskPulseTime(PulseNode& node, uint64_t now, uint64_t& wakeUpTime) {
    node.GetPulseTimeAux(now, wakeUpTime);
  }

  // Service phase for one top-level node: stamps its cycle-start time with the current time
  // and pulses it (and its due children) when its aggregate time has come.
  static void PulseIfDue(PulseNode& node) {
    node.SetCycleStartTime(GetMonotonicMicros());
    const uint64_t now = node.GetCycleStartTime();
    if (now >= node.GetAggregatePulseTime()) node.PulseAux(now);
  }
};

}  // namespace kit

#endif
