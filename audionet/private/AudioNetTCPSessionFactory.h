#ifndef AUDIONET_PRIVATE_AUDIONETTCPSESSIONFACTORY_H
#define AUDIONET_PRIVATE_AUDIONETTCPSESSIONFACTORY_H

#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Ref.h"
#include "kit/support/String.h"

namespace audionet {

// The accept factory of the streaming server's TCP port: one AudioNetTCPSession per accepted
// connection, with the storage factory's message-size limit. Runs on the server's thread. A
// session that cannot be allocated (logged) refuses that one connection.
class AudioNetTCPSessionFactory : public kit::StorageReflectSessionFactory {
 public:
  AudioNetTCPSessionFactory() = default;
  ~AudioNetTCPSessionFactory() override = default;

  // factoryInfo carries the local address the connection arrived on, with its interface index
  // (none counts as 0). The first keep-alive is due a keep-alive interval from now.
  kit::AbstractReflectSessionRef CreateSession(const kit::String& clientAddress,
                                               const kit::IPAddressAndPort& factoryInfo) override;
};

using AudioNetTCPSessionFactoryRef = kit::Ref<AudioNetTCPSessionFactory>;

}  // namespace audionet

#endif
