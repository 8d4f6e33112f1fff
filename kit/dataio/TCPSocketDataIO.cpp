#include "kit/dataio/TCPSocketDataIO.h"

#include "kit/net/TCPSockets.h"

namespace kit {

TCPSocketDataIO::TCPSocketDataIO(const ConstSocketRef& socket, bool blocking)
    : socket_(socket), blocking_(blocking) {
  // An empty or broken socket is reported by the first read or write instead.
  (void)SetSocketBlocking(socket_, blocking);
}

IoResult TCPSocketDataIO::Read(void* buffer, uint32_t size) {
  return ReceiveStreamData(socket_, buffer, size);
}

IoResult TCPSocketDataIO::Write(const void* buffer, uint32_t size) {
  return SendStreamData(socket_, buffer, size);
}

IoResult TCPSocketDataIO::WriteGathered(const IoSlice* slices, uint32_t numSlices) {
  return SendStreamDataGathered(socket_, slices, numSlices);
}

void TCPSocketDataIO::FlushOutput() {
  if (noDelay_ || !socket_) return;
  // A socket that cannot flush still sends its data, only later: nothing to report, and it is
  // tried again at the next flush.
  noDelay_ = DisableStreamOutputDelay(socket_).IsOK();  // also sends what was held back
}

Status TCPSocketDataIO::SetBlockingIOEnabled(bool blocking) {
  const Status status = SetSocketBlocking(socket_, blocking);
  if (status.IsOK()) blocking_ = blocking;
  return status;
}

}  // namespace kit
