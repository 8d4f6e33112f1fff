#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>
#include <string>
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

// A wake-up channel that does not depend on the loopback interface: in a namespace of its own,
// whose `lo` is down, the local pair still carries bytes both ways at once.
TEST_F(TCPSocketsPosixTest, LocalSocketPairCarriesBytesWhileLoopbackIsDown) {
  if (!testing::IsInsidePrivateNetworkNamespace()) {
    GTEST_SKIP() << "makes a network namespace of its own: only inside scripts/netns-run";
  }
  // A new namespace starts with `lo` down.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace";
  ConstSocketRef first;
  ConstSocketRef second;
  const Status status = CreateLocalSocketPair(first, second);
  ASSERT_TRUE(status.IsOK()) << status.GetText();
  for (const auto& [from, to] : {std::make_pair(first, second), std::make_pair(second, first)}) {
    const std::string text = "wake up";
    ASSERT_EQ(SendStreamData(from, text.data(), static_cast<uint32_t>(text.size())).GetByteCount(),
              static_cast<int32_t>(text.size()));
    ASSERT_TRUE(testing::WaitUntilReady(to, testing::WaitFor::Read)) << "no byte arrived";
    char buffer[16] = {};
    EXPECT_EQ(ReceiveStreamData(to, buffer, sizeof(buffer)).GetByteCount(),
              static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(buffer, text.size()), text);
  }
  char byte = 0;
  EXPECT_EQ(ReceiveStreamData(first, &byte, 1).GetByteCount(), 0) << "the pair is not non-blocking";
}

}  // namespace
}  // namespace kit
