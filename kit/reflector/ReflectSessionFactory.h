#ifndef KIT_REFLECTOR_REFLECTSESSIONFACTORY_H
#define KIT_REFLECTOR_REFLECTSESSIONFACTORY_H

#include <cstdint>

#include "kit/reflector/ServerComponent.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/String.h"

namespace kit {

// An accept factory: the server listens on a TCP port for it and asks it for a session for
// every connection that arrives there.
class ReflectSessionFactory : public ServerComponent {
 public:
  // Draws the factory's ID from the process-wide factory counter.
  ReflectSessionFactory();
  ~ReflectSessionFactory() override = default;

  // The session for a newly accepted connection from clientAddress (the peer's address as
  // text), arrived on the local interface address and port in factoryInfo; a null reference
  // refuses the connection.
  virtual AbstractReflectSessionRef CreateSession(const String& clientAddress,
                                                  const IPAddressAndPort& factoryInfo) = 0;
  // While false the server does not watch the factory's listening socket: connections wait in
  // the system's backlog. The base is always ready.
  virtual bool IsReadyToAcceptSessions() const;

  uint32_t GetFactoryID() const { return factoryID_; }

 private:
  uint32_t factoryID_;
};

}  // namespace kit

#endif
