/*
 * Builds a StorageReflectSession for each accepted connection and, when a size limit is set, puts
 * that limit on the session's MessageIOGateway first; if that fails, an error reference comes back
 * instead of the session.
 */
#include "kit/reflector/StorageReflectSessionFactory.h"

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/NewObject.h"

namespace kit {

AbstractReflectSessionRef StorageReflectSessionFactory::CreateSession(
    const String& /*clientAddress*/, const IPAddressAndPort& /*factoryInfo*/) {
  const Ref<StorageReflectSession> session = KIT_NEW_REF(StorageReflectSession)();
  if (!session) return session;
  const Status status = ApplyMaxIncomingMessageSize(*session);
  if (status.IsError()) return AbstractReflectSessionRef(status);
  return session;
}

Status StorageReflectSessionFactory::ApplyMaxIncomingMessageSize(
    AbstractReflectSession& session) const {
  if (maxIncomingMessageSize_ == kUseGatewayDefaultLimit) return StatusOK;
  // The limit is stored on the gateway, so one is made here when the session has none yet.
  if (!session.GetGateway()) session.SetGateway(session.CreateGateway());
  auto* gateway = dynamic_cast<MessageIOGateway*>(session.GetGateway().get());
  if (gateway == nullptr) return BadObject;
  gateway->SetMaxIncomingMessageSize(maxIncomingMessageSize_);
  return StatusOK;
}

}  // namespace kit
