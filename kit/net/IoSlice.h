#ifndef KIT_NET_IOSLICE_H
#define KIT_NET_IOSLICE_H

#include <cstdint>

namespace kit {

// One piece of a gathered write: numBytes bytes at `bytes`, owned by the caller, which keeps
// them alive for the call. Several slices go out in order as one system call.
struct IoSlice {
  const void* bytes = nullptr;
  uint32_t numBytes = 0;
};

}  // namespace kit

#endif
