#ifndef ORVANE_TESTING_PLUGIN_FAKEASSEMBLYSENDER_H
#define ORVANE_TESTING_PLUGIN_FAKEASSEMBLYSENDER_H

#include <string>

#include "kit/support/CompleteSetupSystem.h"
#include "plugin/AudioNetSender.h"
#include "plugin/StreamPublisher.h"
#include "testing/plugin/FakeServerAssembly.h"

namespace orvane {
namespace testing {

// A sender on a fake server assembly, for tests of the screens that show it: no network, the
// listener counts chosen by the test. Preparing starts the sender's funnels on real time; the
// tests never wait for them.
//
// Threads: as AudioNetSender. Ownership: owns the assembly and the sender (sender last made,
// first gone).
class FakeAssemblySender {
 public:
  FakeAssemblySender() : sender(&assembly) {}

  // What the server reports when the listeners of every stream change: ipv4 listeners on the
  // first stream, none on the others.
  void reportListeners(uint32_t ipv4) {
    for (int i = 0; i < sender.getNumPublishers(); ++i)
      assembly.reportListenerCounts(sender.getPublisher(i).getStreamId(), i == 0 ? ipv4 : 0, 0);
  }

  kit::CompleteSetupSystem setup;
  FakeServerAssembly assembly;
  AudioNetSender sender;
};

}  // namespace testing
}  // namespace orvane

#endif
