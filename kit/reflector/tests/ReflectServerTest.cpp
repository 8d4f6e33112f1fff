/*
 * Unit tests of ReflectServer that mostly run no loop. They call the loop's own steps
 * (ClearLameDucks, DoAccept, DumpBoggedSessions) directly on the test thread and inspect the
 * outcome. ScriptedSession and ScriptedFactory count attaches, detaches and output calls. They
 * also let a test plant an attach status, a missing gateway or data I/O, or a callback run during
 * detach. The tests cover accept-factory keys and replacement, the ways a session gets attached,
 * and the order lame ducks are removed in. Memory-release pacing uses a fake clock and a gated
 * release override that must run off the loop's thread. Bogged-output dumping and accept logging
 * are also covered.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/net/HostNames.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/DumbReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/FreeMemory.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MakeTextMessage;
using orvane::testing::Probe;
using orvane::testing::ServerThread;
using orvane::testing::TestClient;
using orvane::testing::TestServer;
using orvane::testing::TextOf;

constexpr uint32_t kTextWhat = 0x74657874;  // 'text'
// The budget the server is expected to pass to DoOutput for the last flush before a session is
// detached.
constexpr uint32_t kUnlimited = AbstractReflectSession::kUnlimitedBytes;

// A session that counts what the server does to it and lets a test script its reactions.
class ScriptedSession : public AbstractReflectSession {
 public:
  // The name appears only in Probe notes.
  explicit ScriptedSession(std::string sessionName = "") : name(std::move(sessionName)) {}

  // Counts every attach attempt and returns the planted status. A non-OK status makes the server
  // undo the add.
  Status AttachedToServer() override {
    ++numAttached;
    if (probe != nullptr) probe->Note("attached " + name);
    return attachResult;
  }
  // The callback runs before the base detach. It therefore sees the session still in the server's
  // table and can end other sessions while this one is leaving.
  void AboutToDetachFromServer() override {
    ++numDetached;
    if (onAboutToDetach) onAboutToDetach(*this);
    if (probe != nullptr) probe->Note("detached " + name);
    AbstractReflectSession::AboutToDetachFromServer();
  }
  // Records the budget and then delegates, so the real output still happens. Tests compare
  // lastOutputBudget with kUnlimited to check the final flush.
  IoResult DoOutput(uint32_t maxBytes) override {
    ++numOutputCalls;
    lastOutputBudget = maxBytes;
    return AbstractReflectSession::DoOutput(maxBytes);
  }
  // Nothing is reflected: a message only runs the callback and adds a note.
  void MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
    if (onMessage) onMessage(*this, msg);
    if (probe != nullptr) probe->Note("message " + name);
  }
  // Returns whatever socket a test planted, which is null unless set.
  ConstSocketRef CreateDefaultSocket() override { return defaultSocket; }
  // A null gateway makes AddNewSession fail with "CreateGateway() returned NULL".
  AbstractMessageIOGatewayRef CreateGateway() override {
    return refuseGateway ? AbstractMessageIOGatewayRef() : AbstractReflectSession::CreateGateway();
  }
  DataIORef CreateDataIO(const ConstSocketRef& socket) override {
    if (refuseDataIO) return DataIORef();
    DataIORef dataIO = AbstractReflectSession::CreateDataIO(socket);
    // The stall limit is applied only when a test set one. The cast takes the base's data I/O as a
    // TCPSocketDataIO.
    if (outputStallLimit != TIME_NEVER) {
      static_cast<TCPSocketDataIO*>(dataIO.get())->SetOutputStallLimit(outputStallLimit);
    }
    return dataIO;
  }

  std::string name;
  Probe* probe = nullptr;
  // Default-constructed, which AddSession's callers treat as success.
  Status attachResult;
  ConstSocketRef defaultSocket;
  bool refuseGateway = false;
  bool refuseDataIO = false;
  // TIME_NEVER leaves the data I/O's own stall limit in place.
  uint64_t outputStallLimit = TIME_NEVER;
  std::function<void(ScriptedSession&)> onAboutToDetach;
  std::function<void(ScriptedSession&, const MessageRef&)> onMessage;
  int numAttached = 0;
  int numDetached = 0;
  int numOutputCalls = 0;
  // The maxBytes of the most recent DoOutput call. It stays 0 until one is made.
  uint32_t lastOutputBudget = 0;
};

// A factory whose sessions the test shapes with `make` (null: refuse every connection).
class ScriptedFactory : public ReflectSessionFactory {
 public:
  // A null make means CreateSession returns a null ref, which DoAccept answers with AccessDenied.
  explicit ScriptedFactory(std::function<AbstractReflectSessionRef()> make = nullptr)
      : make_(std::move(make)) {}
  AbstractReflectSessionRef CreateSession(const String& clientAddress,
                                          const IPAddressAndPort& factoryInfo) override {
    // The arguments are recorded even when the factory refuses, so tests can check what the server
    // passed.
    lastClientAddress = clientAddress;
    lastFactoryInfo = factoryInfo;
    return make_ ? make_() : AbstractReflectSessionRef();
  }
  // A non-OK status makes PutAcceptFactory return it and detach the factory again.
  Status AttachedToServer() override {
    ++numAttached;
    return attachResult;
  }
  void AboutToDetachFromServer() override {
    ++numDetached;
    ReflectSessionFactory::AboutToDetachFromServer();
  }

  Status attachResult;
  int numAttached = 0;
  int numDetached = 0;
  String lastClientAddress;
  IPAddressAndPort lastFactoryInfo;

 private:
  std::function<AbstractReflectSessionRef()> make_;
};

class ReflectServerTest : public ::testing::Test {
 protected:
  // Logging is off unless a test turns it on. The destructor's Cleanup detaches whatever a test
  // left behind.
  ReflectServerTest() { server_.SetLoggingEnabled(false); }
  ~ReflectServerTest() override { server_.Cleanup(); }

  Ref<ScriptedSession> AddSession(const std::string& name = "") {
    Ref<ScriptedSession> session(new ScriptedSession(name));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(server_.AddNewSession(session).IsOK());
    return session;
  }

  CompleteSetupSystem setup_;
  // Declared after setup_, so the server is destroyed before the setup system goes.
  ReflectServer server_;
};

// ---------------------------------------------------------------------------------------------
// Accept factories

TEST_F(ReflectServerTest, PortZeroFactoriesGetTheSystemsPortsAsTheirKeys) {
  Ref<ScriptedFactory> first(new ScriptedFactory);
  Ref<ScriptedFactory> second(new ScriptedFactory);
  uint16_t firstPort = 0;
  uint16_t secondPort = 0;
  // Port 0 asks the system for a free port. The factory is keyed under the real port, which is
  // written back.
  ASSERT_TRUE(server_.PutAcceptFactory(0, first, IPV4_LOOPBACK_ADDRESS, &firstPort).IsOK());
  ASSERT_TRUE(server_.PutAcceptFactory(0, second, IPV4_LOOPBACK_ADDRESS, &secondPort).IsOK());
  EXPECT_NE(firstPort, 0);
  EXPECT_NE(secondPort, 0);
  EXPECT_NE(firstPort, secondPort);

  // The table is keyed by interface and port together.
  const ReflectSessionFactoryRef* installed =
      server_.GetFactories().Get(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, firstPort));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->get(), first.get());
  EXPECT_EQ(server_.GetFactories().GetNumItems(), 2u);
  EXPECT_EQ(first->GetOwner(), &server_);
  EXPECT_TRUE(first->IsFullyAttachedToServer());
  EXPECT_EQ(first->numAttached, 1);
  // Listening on one interface only: not a factory "on all interfaces".
  EXPECT_FALSE(server_.GetFactory(firstPort));
}

TEST_F(ReflectServerTest, FactoryOnAnInstalledKeyReplacesTheOldOneWhichLivesUntilTheCycleEnds) {
  Ref<ScriptedFactory> old(new ScriptedFactory);
  Ref<ScriptedFactory> replacement(new ScriptedFactory);
  uint16_t port = 0;
  ASSERT_TRUE(server_.PutAcceptFactory(0, old, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  ASSERT_TRUE(server_.PutAcceptFactory(port, replacement, IPV4_LOOPBACK_ADDRESS).IsOK());

  // Replacing a factory detaches the old one at once.
  EXPECT_EQ(old->numDetached, 1);
  EXPECT_FALSE(old->IsAttachedToServer());
  // A count above 1 means the server still holds the old factory after detaching it.
  EXPECT_GT(old->GetRefCount(), 1u) << "the retired factory is kept until ClearLameDucks";
  EXPECT_EQ(server_.GetFactories().Get(IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port))->get(),
            replacement.get());
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  // 1 is the test's own Ref: ClearLameDucks dropped the server's last hold.
  EXPECT_EQ(old->GetRefCount(), 1u);
}

TEST_F(ReflectServerTest, SamePortOnTwoInterfacesGivesTwoFactoriesRemovedOneByOne) {
  Ref<ScriptedFactory> v4(new ScriptedFactory);
  Ref<ScriptedFactory> v6(new ScriptedFactory);
  uint16_t port = 0;
  ASSERT_TRUE(server_.PutAcceptFactory(0, v4, IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  // The same port on another interface is a separate key.
  ASSERT_TRUE(server_.PutAcceptFactory(port, v6, IPV6_LOOPBACK_ADDRESS).IsOK());
  EXPECT_EQ(server_.GetFactories().GetNumItems(), 2u);

  EXPECT_TRUE(server_.RemoveAcceptFactory(port, IPV4_LOOPBACK_ADDRESS).IsOK());
  EXPECT_EQ(server_.RemoveAcceptFactory(port, IPV4_LOOPBACK_ADDRESS), DataNotFound);
  // The address is matched exactly. An invalid address does not stand for any interface, so the
  // IPv6 entry is not found by it.
  EXPECT_EQ(server_.RemoveAcceptFactory(port, INVALID_IP_ADDRESS), DataNotFound);
  EXPECT_EQ(server_.GetFactories().GetNumItems(), 1u);
  EXPECT_TRUE(v6->IsAttachedToServer());
  EXPECT_FALSE(v4->IsAttachedToServer());
}

TEST_F(ReflectServerTest, OneFactoryUnderTwoKeysKeepsItsOwnerUntilTheLastIsRemoved) {
  Ref<ScriptedFactory> factory(new ScriptedFactory);
  uint16_t port1 = 0;
  uint16_t port2 = 0;
  ASSERT_TRUE(server_.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port1).IsOK());
  ASSERT_TRUE(server_.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port2).IsOK());
  ASSERT_TRUE(server_.RemoveAcceptFactory(port1, IPV4_LOOPBACK_ADDRESS).IsOK());
  // One attachment covers both keys. The owner stays set while either key remains.
  EXPECT_EQ(factory->GetOwner(), &server_);
  ASSERT_TRUE(server_.RemoveAcceptFactory(port2, IPV4_LOOPBACK_ADDRESS).IsOK());
  EXPECT_EQ(factory->GetOwner(), nullptr);
}

TEST_F(ReflectServerTest, RemovingPortZeroRemovesEveryFactory) {
  Ref<ScriptedFactory> a(new ScriptedFactory);
  Ref<ScriptedFactory> b(new ScriptedFactory);
  ASSERT_TRUE(server_.PutAcceptFactory(0, a, IPV4_LOOPBACK_ADDRESS).IsOK());
  ASSERT_TRUE(server_.PutAcceptFactory(0, b, IPV6_LOOPBACK_ADDRESS).IsOK());
  // Port 0 removes every factory, whichever address is given.
  EXPECT_TRUE(server_.RemoveAcceptFactory(0, IPV6_LOOPBACK_ADDRESS).IsOK());
  EXPECT_TRUE(server_.GetFactories().IsEmpty());
  EXPECT_EQ(a->numDetached, 1);
  EXPECT_EQ(b->numDetached, 1);
}

TEST_F(ReflectServerTest, FactoryFailuresLeaveNothingInstalled) {
  // A null factory is refused before any socket is opened.
  EXPECT_EQ(server_.PutAcceptFactory(0, ReflectSessionFactoryRef(), IPV4_LOOPBACK_ADDRESS),
            BadArgument);

  // The port is taken by a listener that is not the server's.
  uint16_t busyPort = 0;
  const ConstSocketRef busy = CreateAcceptingSocket(0, 1, &busyPort, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(busy);
  Ref<ScriptedFactory> factory(new ScriptedFactory);
  // The system's own reason, whatever the platform calls it ("Address already in use" on Linux).
  const Status systemReason =
      CreateAcceptingSocket(busyPort, 1, nullptr, IPV4_LOOPBACK_ADDRESS).GetStatus();
  ASSERT_TRUE(systemReason.IsError());
  EXPECT_NE(systemReason, Status("CreateAcceptingSocket() failed"));
  EXPECT_EQ(server_.PutAcceptFactory(busyPort, factory, IPV4_LOOPBACK_ADDRESS), systemReason);
  EXPECT_TRUE(server_.GetFactories().IsEmpty());
  EXPECT_FALSE(factory->IsAttachedToServer());

  // A factory that refuses to attach is detached again and its socket closed.
  factory->attachResult = Status("no thanks");
  uint16_t port = 0;
  EXPECT_EQ(server_.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS, &port),
            Status("no thanks"));
  EXPECT_EQ(factory->numDetached, 1);
  EXPECT_FALSE(factory->IsAttachedToServer());
  EXPECT_TRUE(server_.GetFactories().IsEmpty());
  factory->attachResult = StatusOK;
  // Reusing the port shows that the failed installation's listening socket was closed.
  EXPECT_TRUE(server_.PutAcceptFactory(port, factory, IPV4_LOOPBACK_ADDRESS).IsOK())
      << "the port of the failed installation is free again";
}

// ---------------------------------------------------------------------------------------------
// Adding and attaching sessions

TEST_F(ReflectServerTest, SessionWithoutSocketIsAttachedBareWithAnUnknownHostName) {
  Ref<ScriptedSession> session = AddSession();
  EXPECT_TRUE(session->IsFullyAttachedToServer());
  // Added without a socket: no gateway is made and the host name is the placeholder.
  EXPECT_FALSE(session->GetGateway());
  EXPECT_EQ(session->GetHostName(), String("_unknown_"));
  // The session can be looked up both by its ID string and by its numeric ID.
  EXPECT_EQ(server_.GetSession(session->GetSessionIDString()).get(), session.get());
  EXPECT_EQ(server_.GetSession(session->GetSessionID()).get(), session.get());
  EXPECT_EQ(server_.AddNewSession(AbstractReflectSessionRef()), BadArgument);
}

TEST_F(ReflectServerTest, SessionOnASocketGetsGatewayDataIOAndStallLimit) {
  ConstSocketRef serverEnd;
  ConstSocketRef clientEnd;
  ASSERT_TRUE(CreateSocketPair(serverEnd, clientEnd).IsOK());
  Ref<ScriptedSession> session(new ScriptedSession);
  ASSERT_TRUE(server_.AddNewSession(session, serverEnd).IsOK());
  ASSERT_TRUE(session->GetGateway());
  EXPECT_NE(dynamic_cast<MessageIOGateway*>(session->GetGateway().get()), nullptr);
  ASSERT_TRUE(session->GetDataIO());
  // The session reads from the socket it was given.
  EXPECT_EQ(session->GetSessionReadSelectSocket().get(), serverEnd.get());
  EXPECT_EQ(session->GetOutputStallLimit(), TCPSocketDataIO::kDefaultOutputStallLimitMicros);
  // The host name is the peer's IP, passed through ExpandLocalhostAddress.
  const IPAddress expectedPeer = ExpandLocalhostAddress(GetPeerIPAddress(serverEnd, false));
  EXPECT_EQ(session->GetHostName(), expectedPeer.ToString());
}

TEST_F(ReflectServerTest, SessionThatBringsGatewayAndDataIOKeepsBoth) {
  ConstSocketRef serverEnd;
  ConstSocketRef clientEnd;
  ASSERT_TRUE(CreateSocketPair(serverEnd, clientEnd).IsOK());
  AbstractMessageIOGatewayRef gateway(new MessageIOGateway);
  const DataIORef dataIO(new TCPSocketDataIO(serverEnd, false));
  gateway->SetDataIO(dataIO);
  Ref<ScriptedSession> session(new ScriptedSession);
  session->SetGateway(gateway);
  // The server keeps a gateway the session already has, along with that gateway's data I/O,
  // instead of making new ones.
  ASSERT_TRUE(server_.AddNewSession(session, serverEnd).IsOK());
  EXPECT_EQ(session->GetGateway().get(), gateway.get());
  EXPECT_EQ(session->GetDataIO().get(), dataIO.get());
}

TEST_F(ReflectServerTest, MissingGatewayOrDataIOFailsTheAdd) {
  ConstSocketRef serverEnd;
  ConstSocketRef clientEnd;
  ASSERT_TRUE(CreateSocketPair(serverEnd, clientEnd).IsOK());
  struct Case {
    const char* name;
    bool refuseGateway;
    bool refuseDataIO;
    const char* expected;
  };
  const Case cases[] = {{"no gateway", true, false, "CreateGateway() returned NULL"},
                        {"no data I/O", false, true, "CreateDataIO() returned NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ScriptedSession> session(new ScriptedSession);
    session->refuseGateway = c.refuseGateway;
    session->refuseDataIO = c.refuseDataIO;
    // Each case fails before attaching, so AttachedToServer is never called and the table stays
    // empty. This lets both cases share one socket pair.
    EXPECT_EQ(server_.AddNewSession(session, serverEnd), Status(c.expected));
    EXPECT_FALSE(session->IsAttachedToServer());
    EXPECT_EQ(session->numAttached, 0);
    EXPECT_TRUE(server_.GetSessions().IsEmpty());
  }
}

TEST_F(ReflectServerTest, SessionRefusingToAttachIsUndoneAfterALastOutput) {
  // Logging is on so the abort line is written. `other` is there to make the count read "1 left".
  server_.SetLoggingEnabled(true);
  LogCapture log;
  Ref<ScriptedSession> other = AddSession();
  Ref<ScriptedSession> session(new ScriptedSession);
  session->attachResult = Status("not today");
  bool sawItselfInTable = false;
  session->onAboutToDetach = [&](ScriptedSession& s) {
    // Checks, at detach time, that the session was still in the table.
    sawItselfInTable = s.GetSessions().ContainsKey(s.GetSessionIDString());
  };
  EXPECT_EQ(server_.AddNewSession(session), Status("not today"));
  EXPECT_EQ(session->numDetached, 1);
  EXPECT_TRUE(sawItselfInTable);
  // Even a refused session gets one flush with an unlimited budget before it is detached.
  EXPECT_EQ(session->numOutputCalls, 1);
  EXPECT_EQ(session->lastOutputBudget, kUnlimited);
  EXPECT_FALSE(session->IsAttachedToServer());
  EXPECT_EQ(server_.GetSessions().GetNumItems(), 1u);
  EXPECT_FALSE(server_.GetSession(session->GetSessionID()));
  // The expected line is the description, the reason in brackets and the number of sessions left.
  const std::string expected = std::string(session->GetSessionDescriptionString().Cstr()) +
                               " aborted startup [not today] (1 left)\n";
  EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug, expected)) << log.Dump();
}

TEST_F(ReflectServerTest, NewAndClosedLinesOnlyWhileLogging) {
  LogCapture log;
  Ref<ScriptedSession> quiet = AddSession();
  quiet->EndSession();
  // With logging off, neither adding nor closing logs anything.
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_FALSE(log.Contains("New ")) << log.Dump();
  EXPECT_FALSE(log.Contains("Closed ")) << log.Dump();

  server_.SetLoggingEnabled(true);
  Ref<ScriptedSession> first = AddSession();
  Ref<ScriptedSession> second = AddSession();
  // `quiet` is already gone, so the second of the two new sessions makes "2 total".
  EXPECT_TRUE(log.ContainsExactly(
      LogLevel::Debug, std::string("New ") + second->GetSessionDescriptionString().Cstr() +
                           " (2 total)\n"))
      << log.Dump();
  first->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  // `second` remains after `first` closes: "1 left".
  EXPECT_TRUE(log.ContainsExactly(
      LogLevel::Debug, std::string("Closed ") + first->GetSessionDescriptionString().Cstr() +
                           " (1 left)\n"))
      << log.Dump();
}

// ---------------------------------------------------------------------------------------------
// Lame ducks

TEST_F(ReflectServerTest, SessionEndedTwiceIsDetachedOnce) {
  Ref<ScriptedSession> session = AddSession();
  // Ending only marks the session as a lame duck. A second end changes nothing.
  session->EndSession();
  session->EndSession();
  EXPECT_TRUE(session->IsFullyAttachedToServer()) << "a lame duck stays until the cycle ends";
  // ClearLameDucks flushes and detaches the session exactly once.
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(session->numDetached, 1);
  EXPECT_EQ(session->numOutputCalls, 1);
  EXPECT_EQ(session->lastOutputBudget, kUnlimited);
  EXPECT_FALSE(session->IsAttachedToServer());
  EXPECT_TRUE(server_.GetSessions().IsEmpty());
  // 1 is the test's own Ref: the server holds nothing more.
  EXPECT_EQ(session->GetRefCount(), 1u);
  // Ending a detached session is a no-op, and a further ClearLameDucks still succeeds.
  session->EndSession();  // detached: nothing
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
}

TEST_F(ReflectServerTest, SessionEndedByADetachingSessionGoesInTheSameCall) {
  Ref<ScriptedSession> first = AddSession();
  Ref<ScriptedSession> second = AddSession();
  Ref<ScriptedSession> third = AddSession();
  // first takes second with it, and second ends first again (already on its way out).
  first->onAboutToDetach = [&](ScriptedSession&) { second->EndSession(); };
  second->onAboutToDetach = [&](ScriptedSession& s) {
    s.EndSession();
    first->EndSession();
  };
  // The chain started here is finished within this one ClearLameDucks call: second is detached
  // too, once. Ending first again and ending second itself do nothing, and third is untouched.
  first->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(first->numDetached, 1);
  EXPECT_EQ(second->numDetached, 1);
  EXPECT_EQ(third->numDetached, 0);
  EXPECT_EQ(server_.GetSessions().GetNumItems(), 1u);
}

TEST_F(ReflectServerTest, SessionEndingEveryOtherDuringATableWalk) {
  std::vector<Ref<ScriptedSession>> sessions;
  for (int i = 0; i < 5; ++i) sessions.push_back(AddSession());
  AbstractReflectSession& killer = *sessions[2];
  // Ending sessions while walking the table is allowed, because removal waits for ClearLameDucks
  // and the walk sees an unchanged table.
  for (auto it = killer.GetSessions().GetIterator(); it.HasData(); ++it) {
    if (it.GetValue().get() != &killer) it.GetValue()->EndSession();
  }
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(server_.GetSessions().GetNumItems(), 1u);
  // Only index 2, the one doing the walk, survives.
  for (size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(sessions[i]->numDetached, i == 2 ? 0 : 1);
}

// What a crowd of peers made the server hold (stored nodes, queued output) is given back to the
// system once they are let go, not kept by the allocator; peers leaving one by one make it
// happen at most once an interval.
// Stands in for the allocator's release: counts the releases and the thread each ran on, and
// runs while the test holds the gate.
struct ReleaseWatch {
  // Guards every static below.
  static std::mutex mutex;
  static std::condition_variable changed;
  // While false, a release made off the loop's thread waits.
  static bool gateOpen;
  static int numStarted;
  static std::vector<std::thread::id> threads;
  static std::thread::id loopThread;
  // The start is counted and announced before waiting, so WaitForStarted sees it while the release
  // is still held. The wait is bounded by kSafetyBound, so a gate that is never opened ends the
  // wait rather than hanging the test.
  static void Release() {
    std::unique_lock<std::mutex> lock(mutex);
    ++numStarted;
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
    // A release run by the loop itself would never see the gate open: the test fails instead.
    if (std::this_thread::get_id() == loopThread) return;
    (void)changed.wait_for(lock, orvane::testing::kSafetyBound, [] { return gateOpen; });
  }
  // True once at least `count` releases have started within the bound.
  static bool WaitForStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, orvane::testing::kSafetyBound,
                            [count] { return numStarted >= count; });
  }
  static void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = true;
    changed.notify_all();
  }
  static int NumStarted() {
    std::lock_guard<std::mutex> lock(mutex);
    return numStarted;
  }
};
// Definitions of the static members.
std::mutex ReleaseWatch::mutex;
std::condition_variable ReleaseWatch::changed;
bool ReleaseWatch::gateOpen = false;
int ReleaseWatch::numStarted = 0;
std::vector<std::thread::id> ReleaseWatch::threads;
std::thread::id ReleaseWatch::loopThread;

class ScopedReleaseWatch {
 public:
  // Resets all shared state under the mutex before installing the override, so counts start from
  // zero in each test.
  explicit ScopedReleaseWatch(bool gateOpen) {
    std::lock_guard<std::mutex> lock(ReleaseWatch::mutex);
    ReleaseWatch::gateOpen = gateOpen;
    ReleaseWatch::numStarted = 0;
    ReleaseWatch::threads.clear();
    // The tests run the loop's steps (ClearLameDucks) on their own thread.
    ReleaseWatch::loopThread = std::this_thread::get_id();
    SetFreeHeapReleaseOverride(&ReleaseWatch::Release);
  }
  // The gate is opened first, so any release still waiting returns before the override is removed.
  ~ScopedReleaseWatch() {
    ReleaseWatch::Open();
    SetFreeHeapReleaseOverride(nullptr);
  }
};

// The loop, idle long enough for the round asked for to run to its end (until `until` holds).
template <class Until>
void IdleUntil(FreeMemoryReleaser& releaser, Until until) {
  // Static, so it carries on across calls. Each call first moves it ahead by 1000 * 1000, so
  // reported times never go backwards.
  static uint64_t now = 100ULL * 1000 * 1000 * 1000;
  now += 1000 * 1000;
  releaser.LoopWaited(now, now);
  // Jumps past the quiet period, so every later report comes after it.
  now += FreeMemoryReleaser::kQuietBeforeRelease;
  // Each step reports a wait of kStepInterval and lets the releaser's batch finish. It stops once
  // `until` holds, or after 100000 steps.
  for (int i = 0; i < 100000 && !until(); ++i) {
    releaser.LoopWaited(now, now + FreeMemoryReleaser::kStepInterval);
    now += FreeMemoryReleaser::kStepInterval;
    releaser.WaitForBatch();
  }
}
void RunReleaseWhileIdle(FreeMemoryReleaser& releaser) {
  // Idles until no release is due and then waits for the releaser to go idle, so the counts read
  // afterwards are final.
  IdleUntil(releaser, [&] { return !releaser.IsReleaseDue(); });
  releaser.WaitUntilIdle();
}

TEST_F(ReflectServerTest, MemoryFreedWithPeersLetGoIsGivenBackAtMostOnceAnInterval) {
  orvane::testing::ScopedFakeClock clock(10 * 1000 * 1000);
  ScopedReleaseWatch watch(true);
  const uint64_t interval = ReflectServer::kFreeMemoryReleaseInterval;
  // Sessions added through AddNewDormantConnectSession are the peers whose leaving asks for a
  // release.
  auto addPeer = [&] {
    Ref<ScriptedSession> peer(new ScriptedSession);
    EXPECT_TRUE(server_
                    .AddNewDormantConnectSession(peer, IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, 9),
                                                 TIME_NEVER, TIME_NEVER)
                    .IsOK());
    return peer;
  };
  auto numDone = [&] {
    // Runs any release that was asked for before reading the count, so the count covers it.
    RunReleaseWhileIdle(server_.GetFreeMemoryReleaser());
    return server_.GetFreeMemoryReleaser().GetNumReleasesDone();
  };
  Ref<ScriptedSession> local = AddSession();
  Ref<ScriptedSession> first = addPeer();
  Ref<ScriptedSession> second = addPeer();

  // A session added directly is not a peer, so its leaving asks for nothing.
  local->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(server_.GetNumFreeMemoryReleases(), 0u) << "no peer was let go";
  EXPECT_EQ(numDone(), 0u);

  first->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(server_.GetNumFreeMemoryReleases(), 1u) << "the first peer let go";
  EXPECT_EQ(numDone(), 1u);

  second->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  // The clock starts at 10000000, and both peers left at that time. At 10000000 + interval - 1 the
  // second ask is held back. At 10000000 + interval, the full interval has passed and it goes
  // through.
  clock.Set(clock.Now() + interval - 1);
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(server_.GetNumFreeMemoryReleases(), 1u) << "within the interval";
  EXPECT_EQ(numDone(), 1u);
  clock.Set(clock.Now() + 1);
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(server_.GetNumFreeMemoryReleases(), 2u) << "the second peer, an interval later";
  EXPECT_EQ(numDone(), 2u);

  // Time alone asks for nothing: no peer left in those ten intervals.
  clock.Set(clock.Now() + 10 * interval);
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(server_.GetNumFreeMemoryReleases(), 2u) << "nobody left since";
  EXPECT_EQ(numDone(), 2u);
}

// However long the allocator takes to give memory back (seconds on a fragmented heap), the
// loop goes on meanwhile: the release runs on a thread of its own, and asks made while it runs
// make one more release after it.
TEST_F(ReflectServerTest, MemoryIsGivenBackWhileTheLoopGoesOn) {
  orvane::testing::ScopedFakeClock clock(10 * 1000 * 1000);
  // The gate starts closed, so the first release stays running until the test opens it.
  ScopedReleaseWatch watch(false);
  std::vector<Ref<ScriptedSession>> peers;
  for (int i = 0; i < 3; ++i) {
    Ref<ScriptedSession> peer(new ScriptedSession);
    ASSERT_TRUE(server_
                    .AddNewDormantConnectSession(peer, IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, 9),
                                                 TIME_NEVER, TIME_NEVER)
                    .IsOK());
    peers.push_back(peer);
  }
  const uint64_t interval = ReflectServer::kFreeMemoryReleaseInterval;
  peers[0]->EndSession();
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  // Idles only until the first release has started, not until it is done.
  IdleUntil(server_.GetFreeMemoryReleaser(), [] { return ReleaseWatch::NumStarted() > 0; });
  ASSERT_TRUE(ReleaseWatch::WaitForStarted(1));
  // The release is still running (held at the gate): the loop goes on and asks again.
  for (int i = 1; i < 3; ++i) {
    clock.Set(clock.Now() + interval);
    peers[static_cast<size_t>(i)]->EndSession();
    ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  }
  EXPECT_EQ(server_.GetNumFreeMemoryReleases(), 3u);
  EXPECT_EQ(ReleaseWatch::NumStarted(), 1) << "a release ran before the one before it ended";
  // Once opened, the held release ends. Both asks made meanwhile are served by one more release, 2
  // in all.
  ReleaseWatch::Open();
  RunReleaseWhileIdle(server_.GetFreeMemoryReleaser());
  EXPECT_EQ(server_.GetFreeMemoryReleaser().GetNumReleasesDone(), 2u)
      << "the asks made while one ran are one release after it";
  // Read under the mutex that Release writes under.
  std::lock_guard<std::mutex> lock(ReleaseWatch::mutex);
  for (const std::thread::id& id : ReleaseWatch::threads) {
    EXPECT_NE(id, std::this_thread::get_id()) << "the release ran on the loop's thread";
  }
}

TEST_F(ReflectServerTest, AfterEndServerClearLameDucksStillDetachesThenSaysError) {
  Ref<ScriptedSession> session = AddSession();
  session->EndSession();
  // After EndServer, ClearLameDucks returns GenericError, but only after it has detached the lame
  // duck.
  session->EndServer();
  EXPECT_EQ(server_.ClearLameDucks(), GenericError);
  EXPECT_EQ(session->numDetached, 1);
  EXPECT_TRUE(server_.GetSessions().IsEmpty());
}

TEST_F(ReflectServerTest, CleanupDetachesEverythingWithALastOutput) {
  Ref<ScriptedSession> a = AddSession();
  Ref<ScriptedSession> b = AddSession();
  Ref<ScriptedFactory> factory(new ScriptedFactory);
  ASSERT_TRUE(server_.PutAcceptFactory(0, factory, IPV4_LOOPBACK_ADDRESS).IsOK());
  // Cleanup gives each session one unlimited flush and one detach, whether or not it was already
  // ending. It drops every reference and detaches the factory too.
  b->EndSession();  // already a lame duck: detached once all the same
  server_.Cleanup();
  for (ScriptedSession* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->numDetached, 1);
    EXPECT_EQ(s->numOutputCalls, 1);
    EXPECT_EQ(s->lastOutputBudget, kUnlimited);
    EXPECT_FALSE(s->IsAttachedToServer());
    EXPECT_EQ(s->GetRefCount(), 1u);
  }
  EXPECT_EQ(factory->numDetached, 1);
  EXPECT_EQ(factory->GetRefCount(), 1u);
  EXPECT_TRUE(server_.GetSessions().IsEmpty());
  EXPECT_TRUE(server_.GetFactories().IsEmpty());
}

TEST_F(ReflectServerTest, ReplaceSessionHandsTheConnectionOver) {
  ConstSocketRef serverEnd;
  ConstSocketRef clientEnd;
  ASSERT_TRUE(CreateSocketPair(serverEnd, clientEnd).IsOK());
  Ref<ScriptedSession> old(new ScriptedSession);
  ASSERT_TRUE(server_.AddNewSession(old, serverEnd).IsOK());
  const AbstractMessageIOGatewayRef gateway = old->GetGateway();

  Ref<ScriptedSession> refused(new ScriptedSession);
  refused->attachResult = Status("refused");
  // A refused replacement leaves the old session with its gateway, and the replacement gets none.
  EXPECT_EQ(old->ReplaceSession(refused), Status("refused"));
  EXPECT_FALSE(refused->GetGateway());
  EXPECT_EQ(old->GetGateway().get(), gateway.get());

  Ref<ScriptedSession> replacement(new ScriptedSession);
  // The accepted replacement takes over the gateway and the host name. The old session is left
  // gateway-less and is detached at the next ClearLameDucks.
  ASSERT_TRUE(old->ReplaceSession(replacement).IsOK());
  EXPECT_EQ(replacement->GetGateway().get(), gateway.get());
  EXPECT_EQ(replacement->GetHostName(), old->GetHostName());
  EXPECT_FALSE(old->GetGateway());
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(old->numDetached, 1);
  EXPECT_TRUE(replacement->IsFullyAttachedToServer());
  // A null replacement is refused with BadArgument.
  EXPECT_EQ(server_.ReplaceSession(AbstractReflectSessionRef(), replacement.get()), BadArgument);
}

// A Message whose flattened size is exactly `size` bytes.
MessageRef MessageOfFlattenedSize(uint32_t size) {
  // First measures the overhead of an empty string field. Then it pads with size - overhead
  // characters. For example, an overhead of 40 and a size of 100 give 60 'x's. Needs size to be at
  // least the overhead.
  MessageRef msg = GetMessageFromPool(kTextWhat);
  EXPECT_TRUE(msg->AddString("text", "").IsOK());
  const uint32_t overhead = msg->FlattenedSize();
  msg = GetMessageFromPool(kTextWhat);
  EXPECT_TRUE(msg->AddString("text", String(std::string(size - overhead, 'x'))).IsOK());
  EXPECT_EQ(msg->FlattenedSize(), size);
  return msg;
}

TEST_F(ReflectServerTest, DumpBoggedSessionsAbortsOnlyExpendableSessionsBeyondTheLimit) {
  // Outgoing sessions are expendable; their queued output stays put while no loop runs.
  uint16_t port = 0;
  const ConstSocketRef listener = CreateAcceptingSocket(0, 5, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);
  Ref<ScriptedSession> atLimit(new ScriptedSession);
  Ref<ScriptedSession> beyond(new ScriptedSession);
  // Outgoing sessions count as expendable. One added straight to the server does not.
  ASSERT_TRUE(server_.AddNewConnectSession(atLimit, Loopback(port)).IsOK());
  ASSERT_TRUE(server_.AddNewConnectSession(beyond, Loopback(port)).IsOK());
  Ref<ScriptedSession> local(new ScriptedSession);  // added directly: never expendable
  ConstSocketRef serverEnd;
  ConstSocketRef clientEnd;
  ASSERT_TRUE(CreateSocketPair(serverEnd, clientEnd).IsOK());
  ASSERT_TRUE(server_.AddNewSession(local, serverEnd).IsOK());
  EXPECT_TRUE(atLimit->IsExpendable());
  EXPECT_FALSE(local->IsExpendable());

  // Exactly the limit, one byte more, and far more.
  const uint32_t half = static_cast<uint32_t>(ReflectServer::kMaxBoggedOutputBytes / 2);
  const MessageRef halfMessage = MessageOfFlattenedSize(half);
  for (ScriptedSession* s : {atLimit.get(), beyond.get(), local.get()}) {
    ASSERT_TRUE(s->AddOutgoingMessage(halfMessage).IsOK());
    ASSERT_TRUE(s->AddOutgoingMessage(MessageRef()).IsOK());  // an empty entry counts nothing
  }
  ASSERT_TRUE(atLimit->AddOutgoingMessage(halfMessage).IsOK());
  ASSERT_TRUE(beyond->AddOutgoingMessage(MessageOfFlattenedSize(half + 1)).IsOK());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(local->AddOutgoingMessage(halfMessage).IsOK());

  // Only beyond is over and expendable, so 1 is aborted. It is detached at the following
  // ClearLameDucks.
  EXPECT_EQ(server_.DumpBoggedSessions(), 1u);
  ASSERT_TRUE(server_.ClearLameDucks().IsOK());
  EXPECT_EQ(beyond->numDetached, 1);
  EXPECT_EQ(atLimit->numDetached, 0);
  EXPECT_EQ(local->numDetached, 0);
}

// ---------------------------------------------------------------------------------------------
// Accepting

// A listener of the test's own stands in for a factory's: DoAccept is what the loop calls when
// the factory's socket is readable.
class ReflectServerDoAcceptTest : public ReflectServerTest {
 protected:
  // Binds on loopback with a system-picked port. factoryInfo_ is the key PutAcceptFactory would
  // use for it.
  void SetUp() override {
    listener_ = CreateAcceptingSocket(0, 5, &port_, IPV4_LOOPBACK_ADDRESS);
    ASSERT_TRUE(listener_);
    factoryInfo_ = IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port_);
  }
  ConstSocketRef listener_;
  uint16_t port_ = 0;
  IPAddressAndPort factoryInfo_;
};

TEST_F(ReflectServerDoAcceptTest, AcceptedSessionIsExpendableConnectedAndDescribedByItsFactory) {
  server_.SetLoggingEnabled(true);
  Ref<ScriptedSession> made;
  Ref<ScriptedFactory> factory(new ScriptedFactory([&]() {
    made.SetRef(new ScriptedSession);
    return AbstractReflectSessionRef(made);
  }));
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port_)).IsOK());
  // The client's connection is already pending, so DoAccept takes it from the listener straight
  // away.
  ASSERT_TRUE(server_.DoAccept(factoryInfo_, listener_, factory.get()).IsOK());
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IsFullyAttachedToServer());
  EXPECT_TRUE(made->IsExpendable());
  EXPECT_TRUE(made->IsConnected());
  EXPECT_TRUE(made->WasConnected());
  // The session records the factory key it was accepted under. Its port is the listener's port.
  EXPECT_EQ(made->GetAcceptedAt(), factoryInfo_);
  EXPECT_EQ(made->GetPort(), port_);

  const String peer = ExpandLocalhostAddress(IPV4_LOOPBACK_ADDRESS).ToString();
  EXPECT_EQ(factory->lastClientAddress.StdString(), peer.StdString());
  EXPECT_EQ(factory->lastFactoryInfo, IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port_));
  // The description is the class name, which includes the anonymous namespace, then the session
  // ID, then peer and port in brackets.
  EXPECT_EQ(made->GetSessionDescriptionString().StdString(),
            String::Format("(anonymous namespace)::ScriptedSession %s at [%s:%u]",
                           made->GetSessionIDString().Cstr(), peer.Cstr(),
                           static_cast<unsigned>(port_))
                .StdString());

  // The connection works: what the session queues reaches the client.
  ASSERT_TRUE(made->AddOutgoingMessage(MakeTextMessage(kTextWhat, "welcome")).IsOK());
  // With no loop running, this flush is what puts the message on the socket.
  EXPECT_TRUE(made->DoOutput(kUnlimited).IsOK());
  EXPECT_EQ(TextOf(client.Receive()), "welcome");
}

TEST_F(ReflectServerDoAcceptTest, RefusedOrFailedAcceptsAreLoggedAndClosed) {
  server_.SetLoggingEnabled(true);
  LogCapture log;
  Ref<ScriptedFactory> refusing(new ScriptedFactory);
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port_)).IsOK());
  // A factory that returns no session gets AccessDenied. The accepted socket is closed, and
  // nothing is added.
  EXPECT_EQ(server_.DoAccept(factoryInfo_, listener_, refusing.get()), AccessDenied);
  const std::string peer = ExpandLocalhostAddress(IPV4_LOOPBACK_ADDRESS).ToString().StdString();
  EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug,
                                  "Session creation denied for [" + peer + "] on port " +
                                      std::to_string(port_) + " on interface [127.0.0.1].\n"))
      << log.Dump();
  std::vector<MessageRef> nothing;
  EXPECT_TRUE(client.ReceiveUntilClosed(nothing)) << "a refused connection is closed";
  EXPECT_TRUE(server_.GetSessions().IsEmpty());

  TestClient second;
  ASSERT_TRUE(second.Connect(Loopback(port_)).IsOK());
  // A null factory gives GenericError.
  EXPECT_EQ(server_.DoAccept(factoryInfo_, listener_, nullptr), GenericError);

  // Nothing waiting on a non-blocking listener.
  ASSERT_TRUE(SetSocketBlocking(listener_, false).IsOK());
  log.Clear();
  EXPECT_EQ(server_.DoAccept(IPAddressAndPort(INVALID_IP_ADDRESS, port_), listener_,
                             refusing.get()),
            Status("Accept() failed"));
  EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug, "Accept() failed for [???] on port " +
                                                       std::to_string(port_) + ".\n"))
      << log.Dump();
}

TEST_F(ReflectServerTest, LogAcceptFailedFormsAndQuietServers) {
  LogCapture log;
  const IPAddressAndPort anyInterface(INVALID_IP_ADDRESS, 2960);
  // Nothing is logged while logging is off.
  server_.LogAcceptFailed(LogLevel::Debug, "Quiet", "x", anyInterface);
  EXPECT_TRUE(log.GetLines().empty()) << "nothing while logging is off";
  server_.SetLoggingEnabled(true);
  server_.LogAcceptFailed(LogLevel::Debug, "Why", nullptr, anyInterface);
  server_.LogAcceptFailed(LogLevel::Debug, "Why", "1.2.3.4",
                          IPAddressAndPort(IPV6_LOOPBACK_ADDRESS, 2960));
  EXPECT_TRUE(log.ContainsExactly(LogLevel::Debug, "Why for [???] on port 2960.\n"));
  EXPECT_TRUE(
      log.ContainsExactly(LogLevel::Debug, "Why for [1.2.3.4] on port 2960 on interface [::1].\n"));
}

TEST_F(ReflectServerTest, ServerIdentityAndMemoryFigures) {
  // The server's ID is nonzero, and every session reports the same one.
  EXPECT_NE(server_.GetServerSessionID(), 0u);
  Ref<ScriptedSession> session = AddSession();
  EXPECT_EQ(session->GetServerSessionID(), server_.GetServerSessionID());
  // With no limit set, the byte figures are all ones (~0) and nothing counts as used.
  EXPECT_EQ(session->GetMaxNumBytes(), ~0ULL);
  EXPECT_EQ(session->GetNumAvailableBytes(), ~0ULL);
  EXPECT_EQ(session->GetNumUsedBytes(), 0u);
  // Sessions see the server's one central state, whose `what` starts at 0.
  EXPECT_EQ(&session->GetCentralState(), &server_.GetCentralState());
  EXPECT_EQ(server_.GetCentralState().what, 0u);
}

}  // namespace
}  // namespace kit
