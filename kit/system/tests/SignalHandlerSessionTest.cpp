/*
 * Tests how console signals reach a SignalHandlerSession through the process-wide
 * ConsoleSignalDispatcher. Attaching a session to a TestServer registers it, which installs the
 * dispatcher's signal source. Dispatched signal numbers become readable input on the session's
 * socket, and reading that input logs each listed signal and ends the event loop. The fixture's
 * destructor cleans up the server first, and by then the source must be gone. Tests either read
 * the session's input by hand or let a ServerThread run the loop.
 */
#include <gtest/gtest.h>

#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/ConsoleSignalDispatcher.h"
#include "kit/system/SignalHandlerSession.h"
#include "kit/system/tests/NetworkConfigTestSupport.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::ServerThread;
using orvane::testing::TestServer;

class NullReceiver : public AbstractGatewayMessageReceiver {
 protected:
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {}
};

class SignalHandlerSessionTest : public testing::Test {
 protected:
  SignalHandlerSessionTest() { logs_.SilenceConsole(); }
  ~SignalHandlerSessionTest() override {
    server_.Cleanup();
    EXPECT_FALSE(ConsoleSignalDispatcher::GetInstance().IsSourceInstalled())
        << "the last handler's detach removes the source";
  }

  // Runs the session's input on this thread (the server's loop is not running), as the loop
  // would once the socket is readable.
  void ReadSignals(SignalHandlerSession& session) {
    // Waits, at most kSafetyBound, until the signal socket is readable, so that DoInput below
    // finds bytes to read.
    ASSERT_TRUE(orvane::testing::WaitForSocket(
        session.GetSessionReadSelectSocket(), false,
        orvane::testing::RealClock::now() + orvane::testing::kSafetyBound));
    NullReceiver receiver;
    EXPECT_GT(session.DoInput(receiver, ~0u).GetByteCount(), 0);
  }

  CompleteSetupSystem setup_;
  orvane::testing::LogCapture logs_;
  TestServer server_;
};

TEST_F(SignalHandlerSessionTest, ListedSignalsArriveInOrderOthersAndDetachedOnesAreIgnored) {
  Ref<SignalHandlerSession> session(new SignalHandlerSession());
  session->HandleSignal(CONSOLE_SIGNAL_INTERRUPT);  // not attached yet: ignored
  ASSERT_TRUE(server_.AddNewSession(session).IsOK());
  EXPECT_TRUE(ConsoleSignalDispatcher::GetInstance().IsSourceInstalled());

  ConsoleSignalDispatcher& dispatcher = ConsoleSignalDispatcher::GetInstance();
  // 3 and 200 are not among the session's signals, so of these five only shutdown, interrupt and
  // break are logged, as 6, 0 and 1, in dispatch order.
  const int received[] = {CONSOLE_SIGNAL_SHUTDOWN, 3, CONSOLE_SIGNAL_INTERRUPT, 200,
                          CONSOLE_SIGNAL_BREAK};
  for (int signalNumber : received) dispatcher.DispatchSignal(signalNumber);
  ReadSignals(*session);

  std::vector<std::string> lines;
  for (const auto& line : logs_.GetLines()) {
    if (line.text.find("received, ending event loop!") != std::string::npos)
      lines.push_back(line.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Signal 6 received, ending event loop!\n",
                                             "Signal 0 received, ending event loop!\n",
                                             "Signal 1 received, ending event loop!\n"}));
  // Shutdown must also be logged at critical-error level.
  EXPECT_TRUE(logs_.Contains(LogLevel::CriticalError, "Signal 6 received"));
}

TEST_F(SignalHandlerSessionTest, ASignalEndsTheServersLoop) {
  Ref<SignalHandlerSession> session(new SignalHandlerSession());
  ASSERT_TRUE(server_.AddNewSession(session).IsOK());
  ServerThread thread(server_);
  thread.Start();
  // Dispatching from this thread must wake the loop on the server's thread; Join succeeds without
  // any Stop only if the session ended the loop.
  ConsoleSignalDispatcher::GetInstance().DispatchSignal(CONSOLE_SIGNAL_CLOSE);
  EXPECT_TRUE(thread.Join().IsOK()) << "the loop returns by itself";
  EXPECT_TRUE(logs_.Contains("Signal 2 received, ending event loop!"));
}

// A loop run on a ServerThread is off the main thread, so it must add no signal session, and an
// explicit Stop is the only thing that ends it here.
TEST_F(SignalHandlerSessionTest, ALoopOffTheMainThreadInstallsNoSignalSession) {
  ServerThread thread(server_);
  thread.Start();
  thread.Stop();
  ASSERT_TRUE(thread.Join().IsOK());
  for (auto it = server_.GetSessions().GetIterator(); it.HasData(); ++it) {
    EXPECT_EQ(dynamic_cast<SignalHandlerSession*>(it.GetValue().get()), nullptr);
  }
  EXPECT_FALSE(ConsoleSignalDispatcher::GetInstance().IsSourceInstalled());
}

TEST_F(SignalHandlerSessionTest, UnregisteredHandlerIsNotCalledAgain) {
  struct CountingHandler : ISignalHandler {
    void HandleSignal(int /*signalNumber*/) override { ++calls; }
    int calls = 0;
  } handler;
  ConsoleSignalDispatcher& dispatcher = ConsoleSignalDispatcher::GetInstance();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(dispatcher.RegisterHandler(&handler).IsOK());
    // A second registration must not add a second entry, or the one Unregister below would leave
    // the handler listed and the source installed.
    ASSERT_TRUE(dispatcher.RegisterHandler(&handler).IsOK()) << "twice: once in the list";
    EXPECT_TRUE(dispatcher.IsSourceInstalled());
    dispatcher.DispatchSignal(CONSOLE_SIGNAL_INTERRUPT);
    dispatcher.UnregisterHandler(&handler);
    EXPECT_FALSE(dispatcher.IsSourceInstalled());
    // After unregistering, this dispatch must not reach the handler, so three rounds give exactly
    // three calls.
    dispatcher.DispatchSignal(CONSOLE_SIGNAL_INTERRUPT);
  }
  EXPECT_EQ(handler.calls, 3);
}

}  // namespace
}  // namespace kit
