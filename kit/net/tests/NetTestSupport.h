#ifndef KIT_NET_TESTS_NETTESTSUPPORT_H
#define KIT_NET_TESTS_NETTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"

namespace kit::testing {

// Every socket test needs the kit set up (Windows starts its sockets there).
class NetTest : public ::testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

// A bound on waits that should end at once, so that a broken platform fails the test instead of
// hanging it. Nothing is measured against it.
inline constexpr uint64_t kSafetyBoundMicros = 30ULL * 1000 * 1000;

enum class WaitFor { Read, Write };

// Waits (up to the safety bound) until the socket is readable or writable (or shows an
// exception, for writes); false when the bound passed first.
inline bool WaitUntilReady(const ConstSocketRef& socket, WaitFor what) {
  const uint64_t deadline = GetMonotonicMicros() + kSafetyBoundMicros;
  SocketWaitSet waitSet;
  while (GetMonotonicMicros() < deadline) {
    if (what == WaitFor::Read) {
      if (waitSet.WatchForRead(socket).IsError()) return false;
    } else {
      if (waitSet.WatchForWrite(socket).IsError()) return false;
      if (waitSet.WatchForException(socket).IsError()) return false;
    }
    if (waitSet.WaitForEvents(deadline).IsError()) return false;
    if (what == WaitFor::Read ? waitSet.IsReadable(socket)
                              : (waitSet.IsWritable(socket) || waitSet.HasException(socket))) {
      return true;
    }
  }
  return false;
}

// The address a text stands for; the test fails when the text is none.
inline IPAddress ParseAddress(const char* text) {
  IPAddress address;
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address;
}

// An Ethernet interface as the system would list it, with one address (none for "").
inline NetworkInterfaceInfo InterfaceEntry(const char* name, const char* address, bool enabled) {
  return NetworkInterfaceInfo(name, name, *address ? ParseAddress(address) : INVALID_IP_ADDRESS,
                              INVALID_IP_ADDRESS, INVALID_IP_ADDRESS, enabled, enabled, 0,
                              NetworkInterfaceHardwareType::Ethernet, 1500);
}

// Sockets bound to every interface (and multicast) are only safe inside the private network
// namespace that scripts/netns-run provides for the test suite.
inline bool IsInsidePrivateNetworkNamespace() { return std::getenv("ORVANE_NETNS") != nullptr; }

}  // namespace kit::testing

#endif
