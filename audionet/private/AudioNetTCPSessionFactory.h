#ifndef AUDIONET_PRIVATE_AUDIONETTCPSESSIONFACTORY_H
#define AUDIONET_PRIVATE_AUDIONETTCPSESSIONFACTORY_H

#include "audionet/private/ListenerJoinBounds.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/NewObject.h"
#include "kit/support/Ref.h"
#include "kit/support/String.h"

namespace audionet {

// The accept factory of the streaming server's TCP port: one AudioNetTCPSession per accepted
// connection, whose incoming Messages are limited to kMaxControlMessageSize, and whose unicast
// listeners all count against one ListenerJoinBounds. Runs on the server's
// thread. A session that cannot be allocated (logged) refuses that one connection.
class AudioNetTCPSessionFactory : public kit::StorageReflectSessionFactory {
 public:
  // A listener's connection carries control Messages only: node-database requests and its
  // subscriber nodes, each well under 2 KiB (a batch of requests for many streams a few tens of
  // kilobytes). A quarter of a MiB leaves more than a hundredfold margin over one request, while
  // a frame a peer compresses from megabytes is refused before it is inflated, so that hostile
  // connections cannot make the server hold megabytes each.
  static constexpr uint32_t kMaxControlMessageSize = 256 * 1024;

  // The listeners of every session it makes are held to one ListenerJoinBounds of these limits.
  explicit AudioNetTCPSessionFactory(
      const ListenerJoinBounds::Limits& joinLimits = ListenerJoinBounds::Limits())
      : AudioNetTCPSessionFactory(KIT_NEW_REF(ListenerJoinBounds)(joinLimits)) {}
  // The listeners of every session it makes count against joinBounds, which factories of other
  // ports of the same server may share.
  explicit AudioNetTCPSessionFactory(const ListenerJoinBoundsRef& joinBounds)
      : joinBounds_(joinBounds) {
    SetMaxIncomingMessageSize(kMaxControlMessageSize);
  }
  ~AudioNetTCPSessionFactory() override = default;

  // factoryInfo carries the local address the connection arrived on, with its interface index
  // (none counts as 0). The first keep-alive is due a keep-alive interval from now.
  kit::AbstractReflectSessionRef CreateSession(const kit::String& clientAddress,
                                               const kit::IPAddressAndPort& factoryInfo) override;

  const ListenerJoinBoundsRef& GetListenerJoinBounds() const { return joinBounds_; }

 private:
  const ListenerJoinBoundsRef joinBounds_;
};

using AudioNetTCPSessionFactoryRef = kit::Ref<AudioNetTCPSessionFactory>;

}  // namespace audionet

#endif
