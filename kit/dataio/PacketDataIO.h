#ifndef KIT_DATAIO_PACKETDATAIO_H
#define KIT_DATAIO_PACKETDATAIO_H

#include <cstdint>

#include "kit/dataio/DataIO.h"
#include "kit/net/IoResult.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Ref.h"

namespace kit {

// A datagram channel: every Read takes one whole datagram and every Write sends one. A plain
// Write goes to the channel's default destination; ReadFrom and WriteTo carry the peer's address.
class PacketDataIO : public DataIO {
 public:
  PacketDataIO() = default;
  ~PacketDataIO() override = default;

  // The largest datagram this channel sends or receives.
  virtual uint32_t GetMaximumPacketSize() const = 0;

  // Reads one datagram and its source address and port. A datagram longer than `size` is
  // dropped and reported as DatagramTooLong (kit/net/UDPSockets.h), with its source filled in.
  virtual IoResult ReadFrom(void* buffer, uint32_t size, IPAddressAndPort& retSource) = 0;

  // Sends one datagram to `destination`.
  virtual IoResult WriteTo(const void* buffer, uint32_t size,
                           const IPAddressAndPort& destination) = 0;
};

using PacketDataIORef = Ref<PacketDataIO>;

}  // namespace kit

#endif
