#include "audionet/private/AudioNetTCPSessionFactory.h"

#include <cstdint>
#include <new>

#include "audionet/private/AudioNetTCPSession.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Log.h"
#include "kit/support/Status.h"

namespace audionet {

kit::AbstractReflectSessionRef AudioNetTCPSessionFactory::CreateSession(
    const kit::String& /*clientAddress*/, const kit::IPAddressAndPort& factoryInfo) {
  const uint32_t index = factoryInfo.GetIPAddress().GetInterfaceIndex();
  const uint32_t acceptingInterfaceIndex = (index == kit::NO_INTERFACE_INDEX) ? 0 : index;
  AudioNetTCPSession* session = new (std::nothrow) AudioNetTCPSession(
      acceptingInterfaceIndex,
      kit::GetMonotonicMicros() + AudioNetTCPSession::kKeepAliveIntervalMicros);
  if (session == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::AbstractReflectSessionRef(kit::OutOfMemory);
  }
  kit::AbstractReflectSessionRef ref(session);
  const kit::Status limited = ApplyMaxIncomingMessageSize(*session);
  if (limited.IsError()) return kit::AbstractReflectSessionRef(limited);
  return ref;
}

}  // namespace audionet
