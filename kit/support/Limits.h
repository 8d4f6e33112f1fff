#ifndef KIT_SUPPORT_LIMITS_H
#define KIT_SUPPORT_LIMITS_H

#include <cstdint>

namespace kit {

// The most bytes one incoming unit from a peer may take unless its owner sets another limit:
// the default for a gateway's incoming message and for the inflated form of a compressed body.
inline constexpr uint32_t kDefaultMaxIncomingBytes = 16 * 1024 * 1024;

}  // namespace kit

#endif
