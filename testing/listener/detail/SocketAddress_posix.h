#ifndef ORVANE_TESTING_LISTENER_DETAIL_SOCKETADDRESS_POSIX_H
#define ORVANE_TESTING_LISTENER_DETAIL_SOCKETADDRESS_POSIX_H

#include <string>
#include <sys/socket.h>

#include "testing/listener/WireAddress.h"

namespace orvane::wire::detail {

// Numeric conversions between WireAddress and the socket API's address structures.
bool ToSockAddr(const WireAddress& address, sockaddr_storage* out, socklen_t* length,
                std::string* error);
WireAddress FromSockAddr(const sockaddr_storage& address);
std::string ErrnoText(const char* call);

}  // namespace orvane::wire::detail

#endif
