#ifndef AUDIONET_PRIVATE_UDPAUDIONETSENDERSESSION_H
#define AUDIONET_PRIVATE_UDPAUDIONETSENDERSESSION_H

#include <cstdint>

#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioNetSenderSession.h"
#include "kit/dataio/DataIO.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/net/Socket.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/String.h"

namespace audionet {

// The sender of a stream published by UDP (unicast or multicast): one UDP socket of its own
// (dual-stack, bound to a port the system chooses) and an AudioNetUDPSenderGateway that packs the
// supervisor's stamped uploads into datagrams and answers resend requests.
//
// Unicast destinations are the listeners' subscriber nodes of the stream: the node's host clause
// and its "uuport" (nodes without a usable port or host are skipped), sorted and without
// duplicates. Multicast destinations are the stream's groups on the interfaces where its
// listeners' TCP connections were accepted, for the address families that have listeners.
// Resend requests are taken from the listeners' addresses only. Messages from any session but
// the supervisor are refused, with at most one log line a second telling how many.
//
// Threads: the server's thread only. Failures: a socket that cannot be bound is used unbound (the
// system binds it on the first send); a broken socket is replaced (see AudioNetSenderSession).
class UDPAudioNetSenderSession : public AudioNetSenderSession {
 public:
  UDPAudioNetSenderSession(const kit::String& streamName, const AudioNetStreamFormat& streamFormat,
                           kit::GNIIFlags startFlags);
  ~UDPAudioNetSenderSession() override = default;

  // msg is a stamped 'ansc' of the stream; userData points to the stream's packed listener count
  // (IPv4 listeners in bits 16 to 31, IPv6 in bits 0 to 15) or is null.
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override;
  kit::ConstSocketRef CreateDefaultSocket() override;
  // A non-blocking UDPSocketDataIO; marks the destinations dirty.
  kit::DataIORef CreateDataIO(const kit::ConstSocketRef& socket) override;
  kit::AbstractMessageIOGatewayRef CreateGateway() override;
  // Nothing unless the channel is a UDPSocketDataIO.
  void UpdateUDPDestinations() override;

  // The subscriber nodes' destinations, sorted, without duplicates. Attached sessions only.
  void GetUDPUnicastDestinations(kit::Queue<kit::IPAddressAndPort>& retDestinations);
  // The stream's groups on the listeners' accepting interfaces; empty on failure.
  void GetUDPMulticastDestinations(uint32_t packedListenerCount,
                                   kit::Queue<kit::IPAddressAndPort>& retDestinations);
  // The addresses of the stream's subscriber nodes' hosts (those that parse).
  void GetSubscriberAddresses(kit::Queue<kit::IPAddress>& retAddresses);

  uint32_t GetLastListenerCount() const { return lastListenerCount_; }

 private:
  kit::String GetSubscriberPattern() const;
  // This stream's subscriber nodes under every session; false when the search fails.
  bool FindSubscriberNodes(kit::Queue<kit::DataNodeRef>& retNodes);

  uint32_t lastListenerCount_ = 0;
  // Messages from sessions other than the supervisor, logged at most once a second.
  kit::LogRateLimiter ignoredLog_;
};

using UDPAudioNetSenderSessionRef = kit::Ref<UDPAudioNetSenderSession>;

}  // namespace audionet

#endif
