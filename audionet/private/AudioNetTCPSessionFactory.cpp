/*
 * Builds one AudioNetTCPSession per accepted connection: the interface index comes from the local
 * address in factoryInfo, the first keep-alive falls one interval after creation, and each session
 * gets the shared join bounds and the message-size limit.
 */
#include "audionet/private/AudioNetTCPSessionFactory.h"

#include <cstdint>

#include "audionet/private/AudioNetTCPSession.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddress.h"
#include "kit/support/NewObject.h"
#include "kit/support/Status.h"

namespace audionet {

kit::AbstractReflectSessionRef AudioNetTCPSessionFactory::CreateSession(
    const kit::String& /*clientAddress*/, const kit::IPAddressAndPort& factoryInfo) {
  const uint32_t index = factoryInfo.GetIPAddress().GetInterfaceIndex();
  const uint32_t acceptingInterfaceIndex = (index == kit::NO_INTERFACE_INDEX) ? 0 : index;
  const kit::Ref<AudioNetTCPSession> session = KIT_NEW_REF(AudioNetTCPSession)(
      acceptingInterfaceIndex,
      kit::GetMonotonicMicros() + AudioNetTCPSession::kKeepAliveIntervalMicros);
  // A failed allocation returns the null ref itself, carrying its status.
  if (!session) return session;
  session->SetListenerJoinBounds(joinBounds_);
  const kit::Status limited = ApplyMaxIncomingMessageSize(*session);
  if (limited.IsError()) return kit::AbstractReflectSessionRef(limited);
  return session;
}

}  // namespace audionet
