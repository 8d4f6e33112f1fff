/*
 * Drives a ReflectServer's event loop with scripted sessions and real loopback clients.
 * CommandSession treats each received text Message as a command: end itself, end other sessions,
 * flood its client, end the server, or echo. It notes attach, message and detach events in a
 * shared Probe, which the test thread waits on. CommandFactory builds one such session per
 * accepted connection, names them by count, and lets a test-supplied shape function set stall
 * limits, policies or detach hooks first. HookedServer lets a test choose the start-up result and
 * counts how many cycles begin, so a test can end or fail the server before any cycle runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/AbstractSessionIOPolicy.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/LogCapture.h"

// The server's event loop: start-up and end, sessions ended from inside the loop's callbacks,
// many clients at once, output stalls, I/O policies, the outgoing-queue warning and connections
// whose byte stream can no longer be trusted.
namespace kit {
namespace {

using orvane::testing::kSafetyBound;
using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MakeTextMessage;
using orvane::testing::Probe;
using orvane::testing::RealClock;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using orvane::testing::TextOf;
using orvane::testing::WaitForSocket;

// The what code for every command Message the tests send and for the flood payload.
constexpr uint32_t kTextWhat = 0x74657874;  // 'text'

// A session whose client's text Messages are commands (see ScriptedFactory).
class CommandSession : public AbstractReflectSession {
 public:
  // The probe is held by reference, so it must outlive the session.
  CommandSession(std::string sessionName, Probe& probe) : name(std::move(sessionName)), probe_(probe) {}

  // The note comes before the base class runs, so a test that waits for "attached N" may then send
  // to that client.
  Status AttachedToServer() override {
    probe_.Note("attached " + name);
    return AbstractReflectSession::AttachedToServer();
  }
  // Records the server's ended-cycle count under this session's name only when both pointers are
  // set. The optional hook then runs before the probe note and before the base class detaches the
  // session.
  void AboutToDetachFromServer() override {
    if (detachCycles != nullptr && cycleCounter != nullptr) {
      (*detachCycles)[name] = cycleCounter->GetCyclesEnded();
    }
    if (onAboutToDetach) onAboutToDetach(*this);
    probe_.Note("detached " + name);
    AbstractReflectSession::AboutToDetachFromServer();
  }
  // Any text that is not one of the commands is echoed back to the same client. The "message" note
  // follows the command, so once a test sees it, the command's effect has already been requested.
  void MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
    const std::string command = TextOf(msg);
    if (command == "end me") {
      EndSession();
    } else if (command == "end me twice") {
      // The test expects a single detach from this, so a second request for an already-ended
      // session must add nothing.
      EndSession();
      EndSession();
    } else if (command == "end others") {
      // Walks the server's session table while ending entries in it. Only CommandSessions other
      // than this one are ended, so sessions of any other type are left running.
      for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
        if (it.GetValue().get() != this && dynamic_cast<CommandSession*>(it.GetValue().get())) {
          it.GetValue()->EndSession();
        }
      }
    } else if (command == "flood") {
      // One 1 MiB Message (1 << 20 bytes) queued 24 times gives 24 MiB of output. That is far more
      // than a client that stops reading can take, so its output stalls.
      const MessageRef big = GetMessageFromPool(kTextWhat);
      (void)big->AddString("text", String(std::string(1 << 20, 'f')));
      for (int i = 0; i < 24; ++i) (void)AddOutgoingMessage(big);
    } else if (command == "end server") {
      EndServer();
    } else {
      (void)AddOutgoingMessage(msg);  // echo
    }
    probe_.Note("message " + name);
  }
  // A stall limit is set only when a test chose one. The cast relies on the base class having made
  // a TCPSocketDataIO for the accepted TCP socket.
  DataIORef CreateDataIO(const ConstSocketRef& socket) override {
    DataIORef dataIO = AbstractReflectSession::CreateDataIO(socket);
    if (outputStallLimit != TIME_NEVER) {
      static_cast<TCPSocketDataIO*>(dataIO.get())->SetOutputStallLimit(outputStallLimit);
    }
    return dataIO;
  }

  std::string name;
  // In microseconds. TIME_NEVER leaves the data I/O's own limit untouched.
  uint64_t outputStallLimit = TIME_NEVER;
  // Where to note the cycle in which the session detached (read after the loop has ended).
  TestServer* cycleCounter = nullptr;
  // Keyed by session name, so two sessions with the same name would overwrite each other's entry.
  std::map<std::string, uint64_t>* detachCycles = nullptr;
  // Runs first in the detach, so whatever it ends is requested while this session is still
  // detaching.
  std::function<void(CommandSession&)> onAboutToDetach;

 private:
  Probe& probe_;
};

// Names its sessions "0", "1", ... in the order of the connections, and lets the test shape
// each one as it is made.
class CommandFactory : public ReflectSessionFactory {
 public:
  // shape may be null. When set, it runs on each new session before that session is returned to
  // the server.
  CommandFactory(Probe& probe, std::function<void(CommandSession&)> shape = nullptr)
      : probe_(probe), shape_(std::move(shape)) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    // The name is the count before the increment, so the first connection becomes "0" and numMade
    // ends as the number of sessions built.
    Ref<CommandSession> session(new CommandSession(std::to_string(numMade++), probe_));
    if (shape_) shape_(*session);
    return AbstractReflectSessionRef(session);
  }
  // The server alone holds the sessions, so that each one's connection closes when it goes.
  size_t numMade = 0;

 private:
  Probe& probe_;
  std::function<void(CommandSession&)> shape_;
};

// A server whose start-up hook the test chooses.
class HookedServer : public TestServer {
 public:
  // Without a hook, start-up goes ahead. A hook can end the server or fail start-up before the
  // first cycle.
  Status ReadyToRun() override { return readyToRun ? readyToRun() : StatusOK; }
  // Counted on the loop's thread. The tests that read it call ServerProcessLoop on their own
  // thread, so the value is final once that call returns.
  void EventLoopCycleBegins() override { ++cyclesBegun; }
  std::function<Status()> readyToRun;
  int cyclesBegun = 0;
};

class ReflectServerEventLoopTest : public ::testing::Test {
 protected:
  CompleteSetupSystem setup_;
};

// EndServer from the start-up hook: the loop begins no cycle, yet the session ended beforehand is
// still detached and the start time is set. A second run of the loop also begins none.
TEST_F(ReflectServerEventLoopTest, EndServerBeforeTheFirstCycleRunsNoCycle) {
  Probe probe;
  HookedServer server;
  server.SetLoggingEnabled(false);
  Ref<CommandSession> ended(new CommandSession("ended", probe));
  ASSERT_TRUE(server.AddNewSession(ended).IsOK());
  ended->EndSession();
  server.readyToRun = [&]() {
    server.EndServer();
    return StatusOK;
  };
  EXPECT_TRUE(server.ServerProcessLoop().IsOK());
  EXPECT_EQ(server.cyclesBegun, 0);
  EXPECT_EQ(probe.Count("detached ended"), 1) << "lame ducks are cleared all the same";
  EXPECT_NE(server.GetServerStartTime(), 0u);
  EXPECT_TRUE(server.ServerProcessLoop().IsOK()) << "an ended server runs no cycle again";
  EXPECT_EQ(server.cyclesBegun, 0);
}

// A failing ReadyToRun is returned from ServerProcessLoop unchanged. Unlike EndServer, it leaves
// even the already-ended session undetached.
TEST_F(ReflectServerEventLoopTest, FailingReadyToRunStopsTheLoopBeforeAnything) {
  Probe probe;
  HookedServer server;
  LogCapture log;
  log.SilenceConsole();
  Ref<CommandSession> ended(new CommandSession("ended", probe));
  ASSERT_TRUE(server.AddNewSession(ended).IsOK());
  ended->EndSession();
  server.readyToRun = [] { return Status("not ready"); };
  EXPECT_EQ(server.ServerProcessLoop(), Status("not ready"));
  EXPECT_EQ(server.cyclesBegun, 0);
  EXPECT_EQ(probe.Count("detached ended"), 0) << "no lame ducks are cleared";
  EXPECT_TRUE(log.ContainsExactly(LogLevel::CriticalError,
                                  "Server:  ReadyToRun() failed [not ready], aborting.\n"))
      << log.Dump();
}

// With logging off nothing at all is logged. With logging on the banner lines appear, followed by
// either the listening-port line or the no-ports line.
TEST_F(ReflectServerEventLoopTest, StartUpBannerAndListeningPortsOnlyWhileLogging) {
  struct Case {
    const char* name;
    bool logging;
    bool withFactory;
  };
  for (const Case& c : {Case{"quiet", false, true}, Case{"no factory", true, false},
                        Case{"one factory", true, true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HookedServer server;
    server.SetLoggingEnabled(c.logging);
    // Port 0 lets the system choose one; the chosen port is written here and must appear in the
    // log line.
    uint16_t port = 0;
    if (c.withFactory) {
      Probe probe;
      ASSERT_TRUE(server
                      .PutAcceptFactory(0, ReflectSessionFactoryRef(new CommandFactory(probe)),
                                        IPV4_LOOPBACK_ADDRESS, &port)
                      .IsOK());
    }
    server.readyToRun = [&]() {
      server.EndServer();
      return StatusOK;
    };
    ASSERT_TRUE(server.ServerProcessLoop().IsOK());
    // The loop runs the same way in every case; only the log checks differ.
    if (!c.logging) {
      EXPECT_TRUE(log.GetLines().empty()) << log.Dump();
      continue;
    }
    EXPECT_TRUE(log.Contains(LogLevel::Debug, "This KIT server was compiled on ")) << log.Dump();
    EXPECT_TRUE(log.ContainsExactly(
        LogLevel::Debug, "The server was compiled with KIT version 9.23.  IPv6 support is enabled.\n"));
    EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug,
                                    "This server's session ID is " +
                                        std::to_string(server.GetServerSessionID()) + ".\n"));
    if (c.withFactory) {
      EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug, "KIT is listening on port " +
                                                           std::to_string(port) +
                                                           " on network interface 127.0.0.1\n"))
          << log.Dump();
    } else {
      EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug, "Server is not listening on any ports.\n"));
    }
  }
}

// Due at once, once: its pulse ends the server in the middle of the first cycle.
class EndServerPulseSession : public AbstractReflectSession {
 public:
  // Zero makes the first pulse due at once. Once it has fired, the base class decides the pulse
  // time.
  uint64_t GetPulseTime(const PulseArgs& args) override {
    return pulsed_ ? AbstractReflectSession::GetPulseTime(args) : 0;
  }
  // EndServer is requested in the middle of the first cycle, after this pulse.
  void Pulse(const PulseArgs& args) override {
    AbstractReflectSession::Pulse(args);
    pulsed_ = true;
    EndServer();
  }
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {}

 private:
  bool pulsed_ = false;
};

// The client connects before the loop starts, so its connection waits until the only cycle accepts
// it. One cycle begun and one ended shows that EndServer stops the loop only after finishing the
// current cycle, accepts included.
TEST_F(ReflectServerEventLoopTest, EndServerDuringACycleLetsTheCycleFinishWithItsAccepts) {
  Probe probe;
  HookedServer server;
  server.SetLoggingEnabled(false);
  Ref<CommandFactory> factory(new CommandFactory(probe));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());  // waits in the listener's backlog
  ASSERT_TRUE(server.AddNewSession(AbstractReflectSessionRef(new EndServerPulseSession)).IsOK());

  EXPECT_TRUE(server.ServerProcessLoop().IsOK());
  EXPECT_EQ(server.cyclesBegun, 1);
  EXPECT_EQ(server.GetCyclesEnded(), 1u);
  EXPECT_EQ(factory->numMade, 1u) << "the accept of the last cycle still happened";
}

// Sessions ended from inside the loop's callbacks: by themselves (twice), by another during a
// walk of the session table, by a detaching session, from a pulse; and a client that leaves.
TEST_F(ReflectServerEventLoopTest, SessionsEndedFromInsideTheLoopAreReleasedAtTheCycleEnd) {
  Probe probe;
  LogCapture log;
  TestServer server;  // logging on: every Closed line, and no "Connection for" line
  Ref<CommandFactory> factory(new CommandFactory(probe, [&](CommandSession& s) {
    s.cycleCounter = &server;
  }));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());

  ServerThread loop(server);
  constexpr int kNumClients = 7;
  TestClient clients[kNumClients];
  loop.Start();
  for (int i = 0; i < kNumClients; ++i) {
    ASSERT_TRUE(clients[i].Connect(Loopback(port)).IsOK());
    // Waiting for each attach before the next connect keeps the names in connection order: client
    // i is served by session "i".
    ASSERT_TRUE(probe.WaitForCount("attached " + std::to_string(i), 1));
  }
  ASSERT_TRUE(clients[0].Send(MakeTextMessage(kTextWhat, "end me twice")).IsOK());
  ASSERT_TRUE(probe.WaitForCount("detached 0", 1));
  std::vector<MessageRef> rest;
  // Reads until the server closes the socket, showing that the connection went away with the
  // session.
  EXPECT_TRUE(clients[0].ReceiveUntilClosed(rest));

  // Session 1 ends sessions 2 to 6 while walking the table; session 0 is already gone by then.
  ASSERT_TRUE(clients[1].Send(MakeTextMessage(kTextWhat, "end others")).IsOK());
  for (int i = 2; i < kNumClients; ++i) {
    ASSERT_TRUE(probe.WaitForCount("detached " + std::to_string(i), 1));
    EXPECT_TRUE(clients[i].ReceiveUntilClosed(rest));
  }
  // Session 1 is still served.
  ASSERT_TRUE(clients[1].Send(MakeTextMessage(kTextWhat, "still there?")).IsOK());
  EXPECT_EQ(TextOf(clients[1].Receive()), "still there?");
  ASSERT_TRUE(clients[1].Send(MakeTextMessage(kTextWhat, "end me")).IsOK());
  ASSERT_TRUE(probe.WaitForCount("detached 1", 1));

  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
  // Each session detached exactly once, including the one ended twice and those ended by another
  // session.
  for (int i = 0; i < kNumClients; ++i) {
    EXPECT_EQ(probe.Count("detached " + std::to_string(i)), 1) << "session " << i;
  }
  // One Closed line per session shows that each was released only once.
  EXPECT_EQ(log.Count(LogLevel::Debug, "Closed (anonymous namespace)::CommandSession"),
            static_cast<size_t>(kNumClients))
      << log.Dump();
  EXPECT_FALSE(log.Contains("Connection for")) << log.Dump();
}

TEST_F(ReflectServerEventLoopTest, DetachingSessionTakesAnotherWithItInTheSameCycle) {
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  // Filled by both sessions' detach code with GetCyclesEnded. Equal values mean both left in the
  // same cycle.
  std::map<std::string, uint64_t> detachCycles;
  // Session 0 ends session 1 while it detaches.
  Ref<CommandFactory> factory(new CommandFactory(probe, [&](CommandSession& s) {
    s.cycleCounter = &server;
    s.detachCycles = &detachCycles;
    // Only session 0 gets the hook; session 1 just records the cycle it left in.
    if (s.name != "0") return;
    s.onAboutToDetach = [](CommandSession& self) {
      for (auto it = self.GetSessions().GetIterator(); it.HasData(); ++it) {
        auto* other = dynamic_cast<CommandSession*>(it.GetValue().get());
        // Ends "1" from inside session 0's detach. The test requires the server to detach "1" in
        // that same cycle, not the next.
        if (other != nullptr && other->name == "1") other->EndSession();
      }
    };
  }));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  ServerThread loop(server);
  loop.Start();
  TestClient first;
  TestClient second;
  ASSERT_TRUE(first.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(probe.WaitForCount("attached 0", 1));
  ASSERT_TRUE(second.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(probe.WaitForCount("attached 1", 1));
  ASSERT_TRUE(first.Send(MakeTextMessage(kTextWhat, "end me")).IsOK());
  ASSERT_TRUE(probe.WaitForCount("detached 1", 1));
  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
  EXPECT_EQ(probe.Count("detached 0"), 1);
  EXPECT_EQ(probe.Count("detached 1"), 1);
  ASSERT_EQ(detachCycles.size(), 2u);
  EXPECT_EQ(detachCycles["0"], detachCycles["1"]) << "not detached in the same cycle";
}

TEST_F(ReflectServerEventLoopTest, SessionEndedFromItsPulseAndClientsThatLeave) {
  Probe probe;
  LogCapture log;
  TestServer server;
  Ref<CommandFactory> factory(new CommandFactory(probe));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());

  class PulseEnder : public CommandSession {
   public:
    using CommandSession::CommandSession;
    // Due at once until it has pulsed, then the base class's pulse time.
    uint64_t GetPulseTime(const PulseArgs& args) override {
      return ended_ ? AbstractReflectSession::GetPulseTime(args) : 0;
    }
    void Pulse(const PulseArgs& args) override {
      AbstractReflectSession::Pulse(args);
      ended_ = true;
      // Ends itself twice from its own pulse; the test expects one detach.
      EndSession();
      EndSession();
    }

   private:
    bool ended_ = false;
  };
  // Added before the loop starts, so its first pulse is due in the first cycle.
  ASSERT_TRUE(server.AddNewSession(AbstractReflectSessionRef(new PulseEnder("pulser", probe))).IsOK());

  ServerThread loop(server);
  loop.Start();
  ASSERT_TRUE(probe.WaitForCount("detached pulser", 1));
  TestClient leaving;
  ASSERT_TRUE(leaving.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(probe.WaitForCount("attached 0", 1));
  // The client leaves on its own; its session must detach without a "Connection for" line.
  leaving.Close();
  ASSERT_TRUE(probe.WaitForCount("detached 0", 1));
  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
  EXPECT_EQ(probe.Count("detached pulser"), 1);
  EXPECT_FALSE(log.Contains("Connection for")) << "a dropped session gets no such line\n"
                                               << log.Dump();
}

// More sessions than a select()-style wait set could hold, all served in the same cycles, while
// one client that stops reading is dropped once its output has not moved for the stall limit.
TEST_F(ReflectServerEventLoopTest, ManyClientsAtOnceWhileAStalledClientIsDropped) {
  Probe probe;
  // Plus one more client that stalls, so 121 connections in all.
  constexpr int kNumClients = 120;
  constexpr uint64_t kStallLimit = 300000;  // 0.3 s
  LogCapture log;
  TestServer server;
  // The clients share one address, whose forwarding budget the stalled one's flood would use up
  // for all of them: this is about the wait set and the stall limit alone.
  server.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  server.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Ref<CommandFactory> factory(new CommandFactory(probe, [&](CommandSession& s) {
    s.outputStallLimit = kStallLimit;
  }));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  ServerThread loop(server);
  loop.Start();

  std::vector<std::unique_ptr<TestClient>> clients;
  // <= makes kNumClients + 1 clients. The last one, session "120", floods and never reads.
  for (int i = 0; i <= kNumClients; ++i) {  // the last one will stall
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(Loopback(port)).IsOK());
    ASSERT_TRUE(probe.WaitForCount("attached " + std::to_string(i), 1));
  }
  // Moved out of the vector so that the rounds below touch only the readers.
  const std::unique_ptr<TestClient> stalled = std::move(clients.back());
  clients.pop_back();
  ASSERT_TRUE(stalled->Send(MakeTextMessage(kTextWhat, "flood")).IsOK());

  // Round 0 runs while the stalled session is still held; round 1 runs after it has been dropped.
  // Every reader must be served in both.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNumClients; ++i) {
      const std::string text = "ping " + std::to_string(round) + "/" + std::to_string(i);
      // All pings are sent before any reply is read, so the server has many readable sockets in
      // the same cycles.
      ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send(MakeTextMessage(kTextWhat, text.c_str())).IsOK());
    }
    for (int i = 0; i < kNumClients; ++i) {
      const std::string text = "ping " + std::to_string(round) + "/" + std::to_string(i);
      EXPECT_EQ(TextOf(clients[static_cast<size_t>(i)]->Receive()), text);
    }
    if (round == 0) {
      // The session is named by the count: "120".
      ASSERT_TRUE(probe.WaitForCount("detached " + std::to_string(kNumClients), 1))
          << "the stalled client was not dropped";
    }
  }
  // None of the readers was dropped along with the stalled one.
  for (int i = 0; i < kNumClients; ++i) EXPECT_EQ(probe.Count("detached " + std::to_string(i)), 0);
  // Exactly one stall warning, for the flooding session alone.
  EXPECT_EQ(log.Count(LogLevel::Warning,
                      "timed out (output stall, no data movement for 0 seconds).\n"),
            1u)
      << log.Dump();
  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
}

// A reader closed by the output rules learns which closed it, also from a server whose own
// logging is off (the engine's): the stall limit says so, as the queue's bound does.
TEST_F(ReflectServerEventLoopTest, AStalledClientsCloseIsLoggedAlsoWithTheServersLoggingOff) {
  Probe probe;
  LogCapture log;
  log.SilenceConsole();
  TestServer server;
  // Server logging is off, yet the stall warning must still appear once.
  server.SetLoggingEnabled(false);
  server.SetMaxForwardedBytesPerAddress(ReflectServer::kUnlimitedForwarding);
  server.SetMaxForwardedBytesPerServer(ReflectServer::kUnlimitedForwarding);
  Ref<CommandFactory> factory(new CommandFactory(probe, [&](CommandSession& s) {
    s.outputStallLimit = 300000;
  }));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  ServerThread loop(server);
  loop.Start();
  TestClient stalled;
  ASSERT_TRUE(stalled.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(probe.WaitForCount("attached 0", 1));
  ASSERT_TRUE(stalled.Send(MakeTextMessage(kTextWhat, "flood")).IsOK());
  ASSERT_TRUE(probe.WaitForCount("detached 0", 1)) << "the stalled client was not dropped";
  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
  EXPECT_EQ(log.Count(LogLevel::Warning,
                      "timed out (output stall, no data movement for 0 seconds).\n"),
            1u)
      << log.Dump();
}

// An input policy that lets each session read a few bytes per cycle.
class TricklePolicy : public AbstractSessionIOPolicy {
 public:
  // Seven bytes a cycle, so even a small frame takes several cycles to read.
  static constexpr uint32_t kBytesPerCycle = 7;
  void SessionJoined(const PolicyClient& /*client*/) override { ++joined; }
  void SessionLeft(const PolicyClient& /*client*/) override { ++left; }
  // BeginCycle and EndCycle must alternate. inCycle catches a second BeginCycle, and EndCycle
  // catches a missing one.
  void BeginCycle(uint64_t /*now*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(inCycle) << "BeginCycle twice";
    inCycle = true;
    ++cyclesBegun;
  }
  // Installed only as an input policy, so every client it is asked about must be an input.
  bool MayTransfer(const PolicyClient& client) override {
    EXPECT_TRUE(client.isInput);
    return true;
  }
  // Caps each read. RecordTransfer then checks that no read went over the cap.
  uint32_t GetTransferBudget(const PolicyClient& /*client*/) override { return kBytesPerCycle; }
  void RecordTransfer(const PolicyClient& /*client*/, uint32_t numBytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(numBytes, kBytesPerCycle);
    bytesRecorded += numBytes;
  }
  void EndCycle(uint64_t /*now*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(inCycle) << "EndCycle without BeginCycle";
    inCycle = false;
    ++cyclesEnded;
  }
  // Guards the counters, which are written on the loop's thread and read by the test after the
  // join.
  std::mutex mutex;
  bool inCycle = false;
  int joined = 0;
  int left = 0;
  int cyclesBegun = 0;
  int cyclesEnded = 0;
  // Summed over all reads; the test expects exactly one whole frame.
  uint64_t bytesRecorded = 0;
};

TEST_F(ReflectServerEventLoopTest, InputPolicyLimitsWhatASessionReadsPerCycle) {
  Probe probe;
  TestServer server;
  server.SetLoggingEnabled(false);
  Ref<TricklePolicy> policy(new TricklePolicy);
  Ref<CommandFactory> factory(new CommandFactory(probe, [&](CommandSession& s) {
    // Every accepted session gets this same policy object, so joined counts sessions.
    s.SetInputPolicy(policy);
  }));
  uint16_t port = 0;
  ASSERT_TRUE(server.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  ServerThread loop(server);
  loop.Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
  const MessageRef msg = MakeTextMessage(kTextWhat, "a message read a few bytes at a time");
  ASSERT_TRUE(client.Send(msg).IsOK());
  EXPECT_EQ(TextOf(client.Receive()), "a message read a few bytes at a time");
  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());

  std::lock_guard<std::mutex> lock(policy->mutex);
  // Every byte of the one frame passed through the policy: the gateway's header plus the flattened
  // Message.
  EXPECT_EQ(policy->bytesRecorded, MessageIOGateway::kHeaderSize + msg->FlattenedSize());
  // At least ceil(bytes / 7) cycles: 60 bytes, for example, need (60 + 6) / 7 = 9 cycles.
  EXPECT_GE(policy->cyclesBegun,
            static_cast<int>((policy->bytesRecorded + TricklePolicy::kBytesPerCycle - 1) /
                             TricklePolicy::kBytesPerCycle));
  // Every begun cycle also ended, so the calls stayed paired through shutdown.
  EXPECT_EQ(policy->cyclesBegun, policy->cyclesEnded);
  EXPECT_EQ(policy->joined, 1);
}

TEST_F(ReflectServerEventLoopTest, GrowingQueueWithoutASocketIsReportedEveryHundredMessages) {
  Probe probe;
  LogCapture log;
  TestServer server;
  server.SetLoggingEnabled(false);  // the warning does not depend on it
  Ref<CommandSession> stranded(new CommandSession("stranded", probe));
  // With a gateway but no socket, the Messages it queues can never be written.
  stranded->SetGateway(AbstractMessageIOGatewayRef(new MessageIOGateway));  // never a data I/O
  ASSERT_TRUE(server.AddNewSession(stranded).IsOK());
  const MessageRef msg = MakeTextMessage(kTextWhat, "queued");
  // 101 are queued before the first cycle, so the first warning reports 101.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(stranded->AddOutgoingMessage(msg).IsOK());
  std::atomic<int> toAdd{0};
  // Runs on the loop's thread. exchange takes the whole count at once, so each requested Message
  // is added once.
  server.onCycleEnd = [&]() {
    for (int n = toAdd.exchange(0); n > 0; --n) (void)stranded->AddOutgoingMessage(msg);
  };

  const std::string warning = "Messages in its outgoing-Message-Queue, but no writeable socket";
  ServerThread loop(server);
  loop.Start();
  ASSERT_TRUE(loop.Step());
  EXPECT_EQ(log.Count(LogLevel::Warning, "has 101 " + warning), 1u) << log.Dump();
  // 100 more makes 201, which is not more than 101 + 100, so no second warning appears. A Message
  // added at one cycle's end is seen in the next, hence two steps.
  toAdd = 100;
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(loop.Step());
  EXPECT_EQ(log.Count(LogLevel::Warning, warning), 1u) << "201 is not more than 101 + 100";
  // One more makes 202, past 201, so a second warning reports 202.
  toAdd = 1;
  ASSERT_TRUE(loop.Step());
  ASSERT_TRUE(loop.Step());
  EXPECT_EQ(log.Count(LogLevel::Warning, "has 202 " + warning), 1u) << log.Dump();
  // The warning shows that there is no data I/O.
  EXPECT_TRUE(log.Contains("dio=[(null)]"));
  loop.Stop();
  ASSERT_TRUE(loop.Join().IsOK());
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// Notes, on the server's thread, when its connection was found closed.
class ClosingSession : public DumbReflectSession {
 public:
  // Called on the loop's thread. The test reads closed from onCycleEnd, on that same thread.
  bool ClientConnectionClosed() override {
    closed = true;
    return DumbReflectSession::ClientConnectionClosed();
  }
  bool closed = false;
};

// A snapshot at each cycle's end: whether the gateway reported the stream hosed, and whether the
// session had seen its connection close.
struct HosedCycle {
  bool hosed;
  bool closed;
};

// A frame after which the byte stream cannot be trusted ends its connection in the cycle that
// read it: the peer sees the close without sending anything more.
TEST_F(ReflectServerEventLoopTest, HosingFrameClosesTheConnectionInTheCycleThatReadIt) {
  struct Case {
    const char* name;
    uint8_t frame[12];
  };
  const Case cases[] = {
      // body size 4, encoding word 'XXXX'
      {"unknown encoding word", {4, 0, 0, 0, 'X', 'X', 'X', 'X', 'j', 'u', 'n', 'k'}},
      // body size 2^31, 'Enc0'
      {"size of 2^31", {0, 0, 0, 0x80, '0', 'c', 'n', 'E', 'j', 'u', 'n', 'k'}},
      // body size 4, 'Enc0', a body that is no flattened Message
      {"body that does not parse", {4, 0, 0, 0, '0', 'c', 'n', 'E', 'j', 'u', 'n', 'k'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    log.SilenceConsole();
    TestServer server;
    ConstSocketRef serverEnd;
    ConstSocketRef peerEnd;
    ASSERT_TRUE(CreateSocketPair(serverEnd, peerEnd).IsOK());
    Ref<ClosingSession> session(new ClosingSession());
    ASSERT_TRUE(server.AddNewSession(AbstractReflectSessionRef(session), serverEnd).IsOK());
    serverEnd.Reset();  // the server holds the only reference: the socket closes with the session
    // All 12 bytes are written before the loop starts, so the first read can take the whole frame.
    ASSERT_EQ(SendStreamData(peerEnd, c.frame, sizeof(c.frame)).GetByteCount(), 12);

    std::vector<HosedCycle> cycles;  // written on the server's thread, read after it ended
    // A snapshot that is hosed but not closed fails the test: the close must come in the cycle
    // that read the frame.
    server.onCycleEnd = [&] {
      const AbstractMessageIOGatewayRef& gateway = session->GetGateway();
      // A missing gateway counts as not hosed.
      cycles.push_back({gateway && gateway->IsHosed(), session->closed});
    };
    ServerThread thread(server);
    thread.Start();
    bool sawClose = false;
    // A close makes the peer end readable, and the one-byte read on it then fails. A timeout
    // leaves sawClose false.
    if (WaitForSocket(peerEnd, false, RealClock::now() + kSafetyBound)) {
      uint8_t byte = 0;
      sawClose = ReceiveStreamData(peerEnd, &byte, 1).IsError();
    }
    thread.Stop();
    ASSERT_TRUE(thread.Join().IsOK());
    EXPECT_TRUE(sawClose) << "the connection stayed open";
    for (size_t i = 0; i < cycles.size(); ++i) {
      // Hosed implies closed at the end of the same cycle.
      EXPECT_TRUE(!cycles[i].hosed || cycles[i].closed) << "cycle " << i << " ended with the session open";
    }
  }
}

}  // namespace
}  // namespace kit
