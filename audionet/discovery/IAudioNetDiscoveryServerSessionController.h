#ifndef AUDIONET_DISCOVERY_IAUDIONETDISCOVERYSERVERSESSIONCONTROLLER_H
#define AUDIONET_DISCOVERY_IAUDIONETDISCOVERYSERVERSESSIONCONTROLLER_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/support/IPAddressAndPort.h"

namespace audionet {

// Decides whether and what a discovery session answers to a ping. Called on the server's thread
// with every datagram that parsed as a Message, whatever its what code: the Message is a peer's
// and may hold anything.
class IAudioNetDiscoveryServerSessionController {
 public:
  IAudioNetDiscoveryServerSessionController() = default;
  virtual ~IAudioNetDiscoveryServerSessionController() = default;
  IAudioNetDiscoveryServerSessionController(const IAudioNetDiscoveryServerSessionController&) =
      default;
  IAudioNetDiscoveryServerSessionController& operator=(
      const IAudioNetDiscoveryServerSessionController&) = default;

  // queryInReplyOut holds the query; to answer, put the reply into it. Returns -1 for no reply,
  // 0 to send the reply at once, or a delay in microseconds after which to send it.
  virtual int64_t HandleDiscoveryPing(kit::MessageRef& queryInReplyOut,
                                      const kit::IPAddressAndPort& source) = 0;
};

}  // namespace audionet

#endif
