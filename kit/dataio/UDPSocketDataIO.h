#ifndef KIT_DATAIO_UDPSOCKETDATAIO_H
#define KIT_DATAIO_UDPSOCKETDATAIO_H

#include <cstdint>

#include "kit/dataio/PacketDataIO.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace kit {

// A PacketDataIO over a UDP socket. Its default destination is a list: a plain Write sends the
// datagram to every destination in turn.
class UDPSocketDataIO : public PacketDataIO {
 public:
  // Fits, with IPv6 and UDP headers and some tunnelling overhead, into an Ethernet frame, so
  // datagrams are not fragmented on common networks.
  static constexpr uint32_t kDefaultMaximumPacketSize = 1388;

  // Takes a share of the socket and puts it into the given mode.
  UDPSocketDataIO(const ConstSocketRef& socket, bool blocking);
  ~UDPSocketDataIO() override = default;

  // One datagram; its source is dropped (ReadFrom keeps it).
  IoResult Read(void* buffer, uint32_t size) override;
  // Sends the datagram to every packet send destination. It counts as sent (the full size) when
  // at least one destination took it, and also when the list is empty (sent to nobody). When
  // none took it: 0 if a destination would have blocked (try again later), else the first error.
  IoResult Write(const void* buffer, uint32_t size) override;

  IoResult ReadFrom(void* buffer, uint32_t size, IPAddressAndPort& retSource) override;
  IoResult WriteTo(const void* buffer, uint32_t size, const IPAddressAndPort& destination) override;

  // Datagrams longer than this are refused by Write and WriteTo ("Bad Argument").
  uint32_t GetMaximumPacketSize() const override { return maximumPacketSize_; }

  // Lets go of the socket (closing it, unless someone else still holds it).
  void Shutdown() override { socket_.Reset(); }

  const ConstSocketRef& GetReadSelectSocket() const override { return socket_; }
  const ConstSocketRef& GetWriteSelectSocket() const override { return socket_; }
  const ConstSocketRef& GetSocket() const { return socket_; }

  // The destinations of a plain Write; replaces the list ("Out of Memory" leaves it unchanged).
  Status SetPacketSendDestinations(const Queue<IPAddressAndPort>& destinations);
  // Makes `destination` the only one.
  Status SetPacketSendDestination(const IPAddressAndPort& destination);
  const Queue<IPAddressAndPort>& GetPacketSendDestinations() const { return destinations_; }

 private:
  ConstSocketRef socket_;
  uint32_t maximumPacketSize_ = kDefaultMaximumPacketSize;
  Queue<IPAddressAndPort> destinations_;
};

using UDPSocketDataIORef = Ref<UDPSocketDataIO>;

}  // namespace kit

#endif
