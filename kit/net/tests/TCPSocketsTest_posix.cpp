#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

// What the loopback-down check found wrong, or empty when the pair carried the bytes. Runs in
// a child process: plain checks, no gtest assertions, which would be recorded in the child.
std::string CheckLocalPairWithLoopbackDown() {
  // A new namespace starts with `lo` down.
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace: ") + std::strerror(errno);
  }
  ConstSocketRef first;
  ConstSocketRef second;
  const Status status = CreateLocalSocketPair(first, second);
  if (!status.IsOK()) return std::string("no local pair: ") + status.GetText();
  for (const auto& [from, to] : {std::make_pair(first, second), std::make_pair(second, first)}) {
    const std::string text = "wake up";
    if (SendStreamData(from, text.data(), static_cast<uint32_t>(text.size())).GetByteCount() !=
        static_cast<int32_t>(text.size())) {
      return "the send did not take the bytes";
    }
    if (!testing::WaitUntilReady(to, testing::WaitFor::Read)) return "no byte arrived";
    char buffer[16] = {};
    if (ReceiveStreamData(to, buffer, sizeof(buffer)).GetByteCount() !=
            static_cast<int32_t>(text.size()) ||
        std::string(buffer, text.size()) != text) {
      return "other bytes arrived";
    }
  }
  char byte = 0;
  if (ReceiveStreamData(first, &byte, 1).GetByteCount() != 0) return "the pair is not non-blocking";
  return std::string();
}

// A wake-up channel that does not depend on the loopback interface: in a namespace of its own,
// whose `lo` is down, the local pair still carries bytes both ways at once. The namespace is a
// child process's, so the tests after this one keep their working loopback.
int GetIntOption(const ConstSocketRef& socket, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  const int fd = static_cast<int>(socket->GetFileDescriptor());
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

// An idle connection whose peer vanished without a word fails within seconds: keep-alive
// probes once it is quiet. No bound on unacknowledged data is set (TCP_USER_TIMEOUT): Linux
// applies it to a peer that answers every probe with a closed window, a slow reader that is there.
TEST_F(TCPSocketsPosixTest, DeadPeerDetectionSetsKeepAliveProbesAndNoUnacknowledgedBound) {
  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  EXPECT_EQ(GetIntOption(first, SOL_SOCKET, SO_KEEPALIVE), 0);
  ASSERT_TRUE(SetDeadPeerDetection(first, 5, 2, 4, 15).IsOK());
  EXPECT_EQ(GetIntOption(first, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetIntOption(first, IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(GetIntOption(first, IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(GetIntOption(first, IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(GetIntOption(first, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  EXPECT_EQ(SetDeadPeerDetection(ConstSocketRef(), 5, 2, 4, 15), BadArgument);
}

// The system tells when the peer last acknowledged: a peer that reads nothing, its receive
// window closed, still acknowledges (it is there); what was sent and not acknowledged shows.
TEST_F(TCPSocketsPosixTest, PeerStateTellsTheLastAcknowledgementAlsoOfAPeerWithAClosedWindow) {
  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  StreamPeerState state;
  ASSERT_TRUE(GetStreamPeerState(first, state).IsOK());
  EXPECT_EQ(state.numUnacknowledgedSegments, 0u);
  EXPECT_EQ(state.numUnansweredProbes, 0u);

  // Fill the peer until its window closes (nothing more is taken).
  const std::vector<char> chunk(64 * 1024, 'x');
  for (int i = 0; i < 1000; ++i) {
    const IoResult sent =
        SendStreamData(first, chunk.data(), static_cast<uint32_t>(chunk.size()));
    ASSERT_TRUE(sent.IsOK()) << sent.GetStatus().GetText();
    if (sent.GetByteCount() == 0) break;
  }
  ASSERT_TRUE(GetStreamPeerState(first, state).IsOK());
  EXPECT_LT(state.microsSinceLastAck, 5ULL * 1000 * 1000) << "a slow reader acknowledges";
  EXPECT_EQ(GetStreamPeerState(ConstSocketRef(), state), BadArgument);
}

// What the system holds of a connection's output, not sent yet, is bounded on Linux
// (TCP_NOTSENT_LOWAT), however large its send buffer may grow.
TEST_F(TCPSocketsPosixTest, UnsentOutputIsBoundedWhereTheSystemAllowsIt) {
  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  ASSERT_TRUE(LimitUnsentStreamOutput(first, 16 * 1024).IsOK());
  EXPECT_EQ(GetIntOption(first, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 16 * 1024);
  EXPECT_EQ(LimitUnsentStreamOutput(ConstSocketRef(), 16 * 1024), BadArgument);
}

TEST_F(TCPSocketsPosixTest, LocalSocketPairCarriesBytesWhileLoopbackIsDown) {
  if (!testing::IsInsidePrivateNetworkNamespace()) {
    GTEST_SKIP() << "makes a network namespace of its own: only inside scripts/netns-run";
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1) << std::strerror(errno);
  if (child == 0) {
    close(report[0]);
    const std::string problem = CheckLocalPairWithLoopbackDown();
    size_t written = 0;
    while (written < problem.size()) {
      const ssize_t n = write(report[1], problem.data() + written, problem.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    _exit(problem.empty() ? 0 : 1);
  }
  close(report[1]);
  std::string problem;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    problem.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << problem;
  EXPECT_EQ(problem, "");

  // This process's namespace still has its loopback up.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  struct ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const int asked = ioctl(probe, SIOCGIFFLAGS, &request);
  close(probe);
  ASSERT_EQ(asked, 0) << std::strerror(errno);
  EXPECT_NE(request.ifr_flags & IFF_UP, 0) << "this process's loopback went down";
}

}  // namespace
}  // namespace kit
