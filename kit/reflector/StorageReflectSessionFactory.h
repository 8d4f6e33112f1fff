#ifndef KIT_REFLECTOR_STORAGEREFLECTSESSIONFACTORY_H
#define KIT_REFLECTOR_STORAGEREFLECTSESSIONFACTORY_H

#include <cstdint>

#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// The accept factory of the node database: a StorageReflectSession for every connection, with
// an optional limit on the size of the Messages its client may send.
//
// The limit "unset" (kUseGatewayDefaultLimit, 0xFFFFFFFF, also the value callers give for
// "unlimited") leaves each session's MessageIOGateway at its own default (16 MiB), so no peer can
// make the server hold a 4 GiB frame. Runs on the server's thread.
class StorageReflectSessionFactory : public ReflectSessionFactory {
 public:
  static constexpr uint32_t kUseGatewayDefaultLimit = 0xFFFFFFFF;

  StorageReflectSessionFactory() = default;
  ~StorageReflectSessionFactory() override = default;

  // A new StorageReflectSession with the limit applied; empty with "Out of Memory" (logged) or
  // with the error of ApplyMaxIncomingMessageSize, which refuses the connection.
  AbstractReflectSessionRef CreateSession(const String& clientAddress,
                                          const IPAddressAndPort& factoryInfo) override;

  // Gives the session's MessageIOGateway the factory's limit, creating the gateway through the
  // session's CreateGateway when it has none. Nothing while the limit is unset. "Bad Object"
  // when the gateway is not a MessageIOGateway (or cannot be created).
  Status ApplyMaxIncomingMessageSize(AbstractReflectSession& session) const;

  void SetMaxIncomingMessageSize(uint32_t maxBytes) { maxIncomingMessageSize_ = maxBytes; }
  uint32_t GetMaxIncomingMessageSize() const { return maxIncomingMessageSize_; }

 private:
  uint32_t maxIncomingMessageSize_ = kUseGatewayDefaultLimit;
};

}  // namespace kit

#endif
