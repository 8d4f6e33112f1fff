#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kit/net/TCPSockets.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::ServerThread;
using orvane::testing::TestServer;

class DumbFactory : public ReflectSessionFactory {
 public:
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef(new DumbReflectSession());
  }
};

// Takes every free descriptor of the process (under a lowered limit, so that there are not too
// many) until it is released, so that accept() fails with EMFILE as on a server at its limit.
class DescriptorHog {
 public:
  DescriptorHog() {
    exhausted_ = getrlimit(RLIMIT_NOFILE, &original_) == 0;
    if (!exhausted_) return;
    rlimit lowered = original_;
    if (lowered.rlim_cur > kLimit) lowered.rlim_cur = kLimit;
    exhausted_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    if (!exhausted_) return;
    for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO)) taken_.push_back(fd);
    exhausted_ = (errno == EMFILE);
  }
  ~DescriptorHog() { Release(); }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;
  bool Exhausted() const { return exhausted_; }
  void FreeOne() {
    if (taken_.empty()) return;
    (void)close(taken_.back());
    taken_.pop_back();
  }
  void Release() {
    for (int fd : taken_) (void)close(fd);
    taken_.clear();
    (void)setrlimit(RLIMIT_NOFILE, &original_);
  }

 private:
  static constexpr rlim_t kLimit = 1024;
  rlimit original_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

TEST(ReflectServerAcceptTest, AcceptFailingForLackOfDescriptorsRestsTheSocketAndLogsOncePerSecond) {
  CompleteSetupSystem setup;
  orvane::testing::ScopedFakeClock clock;
  LogCapture log;
  log.SilenceConsole();

  TestServer server;
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, ReflectSessionFactoryRef(new DumbFactory()),
                                      IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ServerThread thread(server);
  const uint32_t sessionsBefore = server.GetSessions().GetNumItems();
  thread.Start();
  ASSERT_TRUE(thread.Step());

  // The client takes the last free descriptor, so the server's accept finds none.
  DescriptorHog hog;
  ASSERT_TRUE(hog.Exhausted());
  hog.FreeOne();
  const ConstSocketRef client =
      Connect(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port), 20 * 1000 * 1000);
  ASSERT_TRUE(client);

  // With the kit's clock frozen, the resting socket is not watched again: the loop sleeps
  // instead of failing the same accept in a tight circle.
  const uint64_t cyclesBefore = server.GetCyclesEnded();
  for (int step = 0; step < 5; ++step) ASSERT_TRUE(thread.Step());
  EXPECT_LT(server.GetCyclesEnded() - cyclesBefore, 30u) << "the loop spins on the failed accept";
  EXPECT_EQ(log.Count(LogLevel::Error, "Accept() failed"), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(LogLevel::Error, "(1 times since the last such line), retrying in"))
      << log.Dump();

  // Past the rest the accept is tried again; within the second it fails unlogged.
  clock.Advance(ReflectServer::kAcceptRetryDelay);
  ASSERT_TRUE(thread.Step());
  ASSERT_TRUE(thread.Step());
  EXPECT_EQ(log.Count(LogLevel::Error, "Accept() failed"), 1u) << log.Dump();
  clock.Advance(ReflectServer::kAcceptErrorLogInterval);
  ASSERT_TRUE(thread.Step());
  ASSERT_TRUE(thread.Step());
  EXPECT_EQ(log.Count(LogLevel::Error, "Accept() failed"), 2u) << log.Dump();
  // The line tells of the failure within the second too.
  EXPECT_TRUE(log.Contains(LogLevel::Error, "(2 times since the last such line), retrying in"))
      << log.Dump();

  // Descriptors back: the waiting connection is accepted after the next rest.
  hog.Release();
  clock.Advance(ReflectServer::kAcceptRetryDelay);
  ASSERT_TRUE(thread.Step());
  ASSERT_TRUE(thread.Step());
  thread.Stop();
  EXPECT_TRUE(thread.Join().IsOK());
  EXPECT_EQ(server.GetSessions().GetNumItems(), sessionsBefore + 1);
  server.Cleanup();
}

#ifdef TCP_NOTSENT_LOWAT
// An accepted connection's socket holds at most kMaxUnsentSocketBytes of its output not sent
// yet: the rest waits in its one queue, where supersede and purges reach it.
TEST(ReflectServerAcceptTest, AnAcceptedConnectionHoldsLittleUnsentOutputInItsSocket) {
  CompleteSetupSystem setup;
  TestServer server;
  server.SetLoggingEnabled(false);
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, ReflectSessionFactoryRef(new DumbFactory()),
                                      IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ServerThread thread(server);
  const uint32_t sessionsBefore = server.GetSessions().GetNumItems();
  thread.Start();
  const ConstSocketRef client =
      Connect(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port), 20 * 1000 * 1000);
  ASSERT_TRUE(client);
  for (int step = 0; step < 3; ++step) ASSERT_TRUE(thread.Step());
  thread.Stop();
  ASSERT_TRUE(thread.Join().IsOK());
  ASSERT_EQ(server.GetSessions().GetNumItems(), sessionsBefore + 1);
  int checked = 0;
  for (auto it = server.GetSessions().GetIterator(); it.HasData(); ++it) {
    if (!it.GetValue() || !it.GetValue()->IsPeerConnection()) continue;
    const int fd =
        static_cast<int>(GetSocketDescriptor(it.GetValue()->GetSessionWriteSelectSocket()));
    ASSERT_GE(fd, 0);
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &length), 0);
    EXPECT_EQ(value, static_cast<int>(ReflectServer::kMaxUnsentSocketBytes));
    ++checked;
  }
  EXPECT_EQ(checked, 1);
  server.Cleanup();
}
#endif

}  // namespace
}  // namespace kit
