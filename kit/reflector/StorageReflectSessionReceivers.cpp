#include "kit/reflector/StorageReflectSession.h"

namespace kit {

// Not the flags' answer (DumbReflectSession's): commands, node writes and addressed user
// Messages reach receivers of their own, whatever the flags say about plain reflection.
uint32_t StorageReflectSession::GetNumReceiversOfInput(uint32_t numPeerConnections) const {
  return AbstractReflectSession::GetNumReceiversOfInput(numPeerConnections);
}

}  // namespace kit
