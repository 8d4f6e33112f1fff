#ifndef KIT_DATAIO_TCPSOCKETDATAIO_H
#define KIT_DATAIO_TCPSOCKETDATAIO_H

#include <cstdint>

#include "kit/dataio/DataIO.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace kit {

// A DataIO over a connected TCP socket. Reads and writes move what the socket takes at once
// (non-blocking mode) or wait for it (blocking mode); the end of the stream is an "I/O Error".
class TCPSocketDataIO : public DataIO {
 public:
  // A connection whose queued output does not move for this long is given up: 180 seconds.
  static constexpr uint64_t kDefaultOutputStallLimitMicros = 180ULL * 1000 * 1000;

  // Takes a share of the socket and puts it into the given mode.
  TCPSocketDataIO(const ConstSocketRef& socket, bool blocking);
  ~TCPSocketDataIO() override = default;

  IoResult Read(void* buffer, uint32_t size) override;
  IoResult Write(const void* buffer, uint32_t size) override;
  // One send system call for all the slices (up to kMaxStreamSendSlices of them).
  IoResult WriteGathered(const IoSlice* slices, uint32_t numSlices) override;

  uint64_t GetOutputStallLimit() const override { return outputStallLimit_; }
  void SetOutputStallLimit(uint64_t limitMicros) { outputStallLimit_ = limitMicros; }

  // Sends output held back by Nagle's algorithm at once. The first call turns the delay off for
  // good (one system call, once): gateways gather their frames into one write each, so there
  // is no run of small writes left for the delay to batch.
  void FlushOutput() override;

  // Lets go of the socket (closing it, unless someone else still holds it).
  void Shutdown() override { socket_.Reset(); }

  const ConstSocketRef& GetReadSelectSocket() const override { return socket_; }
  const ConstSocketRef& GetWriteSelectSocket() const override { return socket_; }
  const ConstSocketRef& GetSocket() const { return socket_; }

  Status SetBlockingIOEnabled(bool blocking);
  bool IsBlockingIOEnabled() const { return blocking_; }

 private:
  ConstSocketRef socket_;
  bool blocking_;
  bool noDelay_ = false;
  uint64_t outputStallLimit_ = kDefaultOutputStallLimitMicros;
};

using TCPSocketDataIORef = Ref<TCPSocketDataIO>;

}  // namespace kit

#endif
