#include "kit/reflector/StorageReflectSessionFactory.h"

#include <new>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/Log.h"

namespace kit {

AbstractReflectSessionRef StorageReflectSessionFactory::CreateSession(
    const String& /*clientAddress*/, const IPAddressAndPort& /*factoryInfo*/) {
  StorageReflectSession* session = new (std::nothrow) StorageReflectSession();
  if (session == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return AbstractReflectSessionRef(OutOfMemory);
  }
  AbstractReflectSessionRef ref(session);
  const Status status = ApplyMaxIncomingMessageSize(*session);
  if (status.IsError()) return AbstractReflectSessionRef(status);
  return ref;
}

Status StorageReflectSessionFactory::ApplyMaxIncomingMessageSize(
    AbstractReflectSession& session) const {
  if (maxIncomingMessageSize_ == kUseGatewayDefaultLimit) return StatusOK;
  if (!session.GetGateway()) session.SetGateway(session.CreateGateway());
  auto* gateway = dynamic_cast<MessageIOGateway*>(session.GetGateway().get());
  if (gateway == nullptr) return BadObject;
  gateway->SetMaxIncomingMessageSize(maxIncomingMessageSize_);
  return StatusOK;
}

}  // namespace kit
