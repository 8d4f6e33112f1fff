/*
 * Implements a gateway that throws away all outgoing Messages and turns each nonempty read from
 * its data I/O into one delivery of the stored signal Message.
 */
#include "kit/iogateway/SignalMessageIOGateway.h"

#include <algorithm>

namespace kit {

IoResult SignalMessageIOGateway::DoOutputImplementation(uint32_t /*maxBytes*/) {
  ClearOutgoingMessages();
  return 0;
}

IoResult SignalMessageIOGateway::DoInputImplementation(AbstractGatewayMessageReceiver& receiver,
                                                       uint32_t maxBytes) {
  const DataIORef& dataIO = GetDataIO();
  if (!dataIO) return BadObject;
  uint8_t discarded[kReadChunkBytes];
  const IoResult result = dataIO->Read(discarded, std::min(maxBytes, kReadChunkBytes));
  // Several signals that arrive together are read as one chunk of up to 256 bytes, so they give a
  // single delivery; an empty or failed read delivers nothing.
  if (result.GetByteCount() > 0) receiver.CallMessageReceivedFromGateway(signalMessage_, nullptr);
  return result;
}

}  // namespace kit
