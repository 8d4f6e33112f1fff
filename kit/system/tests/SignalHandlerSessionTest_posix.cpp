/*
 * Checks in a real child process that each POSIX console signal ends a main-thread server loop,
 * which then exits cleanly. The parent reads the child's combined output from a pipe, waits for
 * "ready", sends the signal, reads on to end-of-file, then reaps the child. ReadOutput and
 * WaitForExit each stop at a twenty-second bound, so a hung child fails the test instead of
 * stalling it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

constexpr auto kSafetyBound = std::chrono::seconds(20);

// Reads the child's output until `until` appears (empty: until end of output) or the safety
// bound passes. False on time-out.
bool ReadOutput(int descriptor, std::string& output, const std::string& until) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyBound;
  while (until.empty() || output.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched = {descriptor, POLLIN, 0};
    // A poll time-out or error goes back to the deadline check instead of reading.
    if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t numRead = read(descriptor, buffer, sizeof(buffer));
    // End-of-file or a read error counts as success only when reading to the end was asked for.
    if (numRead <= 0) return until.empty();
    output.append(buffer, static_cast<size_t>(numRead));
  }
  return true;
}

// The exit status once the child has ended by itself; -1 (after killing it) past the bound.
int WaitForExit(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Polls with WNOHANG every millisecond instead of blocking, so that the bound can be kept.
    if (waitpid(child, &status, WNOHANG) == child) return status;
    usleep(1000);
  }
  // The killed child is still reaped, so no zombie is left behind.
  kill(child, SIGKILL);
  int status = 0;
  (void)waitpid(child, &status, 0);
  return -1;
}

TEST(SignalHandlerSessionProcessTest, MainThreadServerLoopInAChildEndsOnAConsoleSignal) {
  struct Case {
    int posixSignal;
    const char* expectedLine;
  };
  const Case cases[] = {
      {SIGINT, "Signal 0 received, ending event loop!"},
      {SIGQUIT, "Signal 1 received, ending event loop!"},
      {SIGHUP, "Signal 2 received, ending event loop!"},
      {SIGTERM, "Signal 6 received, ending event loop!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedLine);
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      sigset_t none;
      sigemptyset(&none);
      // The child inherits the parent's signal mask through fork and exec, and a signal that stays
      // blocked would never reach its handler.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(output[1], STDOUT_FILENO);
      dup2(output[1], STDERR_FILENO);
      execl(KIT_SYSTEM_SIGNAL_CHILD, KIT_SYSTEM_SIGNAL_CHILD, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(output[1]);
    std::string text;
    const bool ready = ReadOutput(output[0], text, "ready\n");
    EXPECT_TRUE(ready) << "the child never got ready: " << text;
    // The signal is sent only once "ready" has been seen; otherwise the test goes straight on to
    // reading and reaping.
    if (ready) kill(child, c.posixSignal);
    (void)ReadOutput(output[0], text, "");
    close(output[0]);
    const int status = WaitForExit(child);
    ASSERT_NE(status, -1) << "the child did not end by itself: " << text;
    // A child killed by the signal's default action fails here: the loop must return and the
    // program must exit by itself.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal, not by its loop: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find(c.expectedLine), std::string::npos) << text;
    EXPECT_NE(text.find("loop returned: OK"), std::string::npos) << text;
  }
}

}  // namespace
