// Where a connection comes from: the system's choice, or a local address it is bound to first
// (a bench's many peers come from distinct loopback addresses), and a local address that cannot
// be bound fails the connect with a reason.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/listener/WireTcpConnection.h"

namespace orvane::wire {
namespace {

constexpr int kTimeoutMs = 5000;

// A listening socket on 127.0.0.1 that never accepts: the kernel completes connects anyway.
class LoopbackListener {
 public:
  LoopbackListener() {
    handle_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (handle_ < 0 || bind(handle_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(handle_, 8) != 0 ||
        getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (handle_ >= 0) close(handle_);
  }
  uint16_t Port() const { return port_; }

 private:
  int handle_ = -1;
  uint16_t port_ = 0;
};

TEST(WireTcpConnectionTest, ConnectsFromTheLocalHostItIsGiven) {
  LoopbackListener listener;
  ASSERT_NE(listener.Port(), 0);
  struct Case {
    const char* name;
    std::string localHost;
    std::string expectedLocal;
  };
  const Case cases[] = {
      {"the system's choice", "", "127.0.0.1"},
      {"a loopback address of its own", "127.0.0.7", "127.0.0.7"},
  };
  for (const Case& c : cases) {
    WireTcpConnection connection;
    std::string error;
    ASSERT_TRUE(connection.Connect(WireAddress{"127.0.0.1", listener.Port()}, kTimeoutMs, &error,
                                   c.localHost))
        << c.name << ": " << error;
    EXPECT_EQ(connection.LocalAddress().host, c.expectedLocal) << c.name;
  }
}

TEST(WireTcpConnectionTest, ALocalHostThatCannotBeBoundFailsTheConnectWithItsName) {
  LoopbackListener listener;
  ASSERT_NE(listener.Port(), 0);
  WireTcpConnection connection;
  std::string error;
  // 192.0.2.1 (documentation range) is on no interface here: bind refuses it.
  EXPECT_FALSE(connection.Connect(WireAddress{"127.0.0.1", listener.Port()}, kTimeoutMs, &error,
                                  "192.0.2.1"));
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_NE(error.find("192.0.2.1"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvane::wire
