#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "kit/net/TCPSockets.h"
#include "kit/net/tests/NetTestSupport.h"

namespace kit {
namespace {

class TCPSocketsPosixTest : public testing::NetTest {};

// Writing to a connection whose peer has gone raises SIGPIPE unless every send suppresses it;
// with the default action this test process would die instead of failing.
TEST_F(TCPSocketsPosixTest, SendToClosedPeerDoesNotRaiseSigPipe) {
  struct sigaction previous;
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &defaultAction, &previous), 0);

  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  second.Reset();  // the peer closes

  // The first send may still be taken; the peer's reset makes a later one fail.
  const std::vector<char> chunk(64 * 1024, 'x');
  IoResult result;
  for (int attempt = 0; attempt < 100 && result.IsOK(); ++attempt) {
    result = SendStreamData(first, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (result.IsOK()) (void)testing::WaitUntilReady(first, testing::WaitFor::Write);
  }
  EXPECT_TRUE(result.IsError()) << "sends to a closed peer kept succeeding";
  EXPECT_EQ(result.GetByteCount(), -1);

  ASSERT_EQ(sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
}  // namespace kit
