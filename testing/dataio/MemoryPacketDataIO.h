#ifndef ORVANE_TESTING_DATAIO_MEMORYPACKETDATAIO_H
#define ORVANE_TESTING_DATAIO_MEMORYPACKETDATAIO_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "kit/dataio/PacketDataIO.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace orvane {
namespace testing {

// A datagram channel in memory: datagrams given with AppendDatagram are read one per read (with
// their source); every datagram written is kept with its destination (the invalid address for a
// plain Write, which goes to the channel's default destination). A datagram longer than the read
// buffer is consumed and reported as DatagramTooLong with its source filled in, as the kit's UDP
// channel does. No sockets.
class MemoryPacketDataIO : public kit::PacketDataIO {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    kit::IPAddressAndPort address;  // source of a read datagram, destination of a written one
  };

  explicit MemoryPacketDataIO(uint32_t maximumPacketSize = 1388)
      : maximumPacketSize_(maximumPacketSize) {}

  kit::IoResult Read(void* buffer, uint32_t size) override {
    kit::IPAddressAndPort ignored;
    return ReadFrom(buffer, size, ignored);
  }
  kit::IoResult Write(const void* buffer, uint32_t size) override {
    return WriteTo(buffer, size, kit::IPAddressAndPort());
  }
  kit::IoResult ReadFrom(void* buffer, uint32_t size, kit::IPAddressAndPort& retSource) override {
    if (incoming_.empty()) return 0;
    Datagram datagram = std::move(incoming_.front());
    incoming_.pop_front();
    retSource = datagram.address;
    if (datagram.bytes.size() > size) return kit::DatagramTooLong;
    if (!datagram.bytes.empty()) std::memcpy(buffer, datagram.bytes.data(), datagram.bytes.size());
    return static_cast<int32_t>(datagram.bytes.size());
  }
  kit::IoResult WriteTo(const void* buffer, uint32_t size,
                        const kit::IPAddressAndPort& destination) override {
    if (size > maximumPacketSize_) return kit::BadArgument;
    if (blockWrites) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    written.push_back(Datagram{std::vector<uint8_t>(bytes, bytes + size), destination});
    return static_cast<int32_t>(size);
  }

  uint32_t GetMaximumPacketSize() const override { return maximumPacketSize_; }
  void Shutdown() override {}
  const kit::ConstSocketRef& GetReadSelectSocket() const override { return kit::GetNullSocket(); }
  const kit::ConstSocketRef& GetWriteSelectSocket() const override { return kit::GetNullSocket(); }

  void AppendDatagram(const std::vector<uint8_t>& bytes, const kit::IPAddressAndPort& source) {
    incoming_.push_back(Datagram{bytes, source});
  }
  size_t GetNumDatagramsWaiting() const { return incoming_.size(); }

  std::vector<Datagram> written;
  bool blockWrites = false;  // writes would block while set

 private:
  uint32_t maximumPacketSize_;
  std::deque<Datagram> incoming_;
};

using MemoryPacketDataIORef = kit::Ref<MemoryPacketDataIO>;

}  // namespace testing
}  // namespace orvane

#endif
