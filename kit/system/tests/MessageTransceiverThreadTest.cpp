/*
 * Drives MessageTransceiverThread end to end over loopback TCP connections. TestOwner queues
 * commands to the internal thread and collects its events, which the tests take in order with
 * NextEvent, NextCodes or SkipToEvent and tell apart by their four-character code text. The
 * fixture sets up the kit, captures the log and binds the owner to a TestCallbackMechanism. A
 * typical test puts an accept factory up, starts the internal thread, connects TestClients, and
 * checks the events each step produces and what the clients receive. Other tests act before
 * StartInternalThread or after shutdown and Reset, and two build owners of their own: one polls
 * for events, one receives them on a ThreadedCallbackMechanism's dispatch thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/net/HostNames.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/support/String.h"
#include "kit/system/DrainTag.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/MessageTransceiverThread.h"
#include "kit/system/ThreadWorkerSession.h"
#include "kit/system/ThreadWorkerSessionFactory.h"
#include "kit/system/tests/TransceiverTestSupport.h"
#include "testing/reflector/ReflectServerTestSupport.h"
#include "testing/support/FakeClock.h"
#include "testing/support/LogCapture.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace kit {
namespace {

using orvane::testing::AcceptOne;
using orvane::testing::LogCapture;
using orvane::testing::Loopback;
using orvane::testing::MakeTextMessage;
using orvane::testing::ScopedFakeClock;
using orvane::testing::TestClient;
using orvane::testing::TextOf;
using transceiver_test::CodeText;
using transceiver_test::Event;
using transceiver_test::TestCallbackMechanism;
using transceiver_test::TestOwner;

using Codes = std::vector<std::string>;

// Far more than a loopback connection whose reader sleeps takes into its kernel buffers (a few
// MiB), so that most of it stays queued in the server.
constexpr uint32_t kSlowReaderChunkBytes = 2 * 1024 * 1024;
// Four chunks of 2 MiB each put 8 MiB in front of a reader that does not read.
constexpr int kSlowReaderChunks = 4;
// The number of start/run/stop rounds in the leak test at the end.
constexpr int kStartStopRounds = 50;

class MessageTransceiverThreadTest : public testing::Test {
 protected:
  // The log is captured so tests can check the error lines with ContainsExactly, without console
  // noise.
  MessageTransceiverThreadTest() { log_.SilenceConsole(); }

  // A worker factory on 127.0.0.1 and a port the system chooses, put up before the start; its
  // 'mcr6' is taken.
  uint16_t PutLoopbackFactory() {
    // Port 0 lets the system choose; because the thread is not yet running, the chosen port is
    // written back through &port.
    uint16_t port = 0;
    EXPECT_TRUE(owner_.PutAcceptFactory(0, ReflectSessionFactoryRef(), IPV4_LOOPBACK_ADDRESS, &port)
                    .IsOK());
    EXPECT_NE(port, 0);
    // Taking the factory's 'mcr6' here means the next NextEvent in a test returns that test's own
    // events.
    EXPECT_EQ(CodeText(owner_.NextEvent().what), "mcr6");
    return port;
  }

  // Connects a client to the factory and takes the accepted session's 'mcr1' and 'mcr2'; returns
  // the session's root path.
  std::string ConnectClient(TestClient& client, uint16_t port) {
    EXPECT_TRUE(client.Connect(Loopback(port)).IsOK());
    // The accepted and attached reports are taken in that order and must name the same session
    // path.
    const Event accepted = owner_.NextEvent();
    const Event attached = owner_.NextEvent();
    EXPECT_EQ(CodeText(accepted.what), "mcr1");
    EXPECT_EQ(CodeText(attached.what), "mcr2");
    EXPECT_EQ(accepted.from, attached.from);
    return attached.from;
  }

  // A TCP connection made by the test: the far end for a client, the near end for AddNewSession.
  void MakeConnection(ConstSocketRef& retClientEnd, ConstSocketRef& retServerEnd) {
    uint16_t port = 0;
    // The listener is only needed for the single accept and is released on return; both connection
    // ends live on in the caller's refs.
    const ConstSocketRef listener = CreateAcceptingSocket(0, 1, &port, IPV4_LOOPBACK_ADDRESS);
    ASSERT_TRUE(listener);
    retClientEnd = Connect(Loopback(port), 20 * 1000 * 1000);
    ASSERT_TRUE(retClientEnd);
    retServerEnd = AcceptOne(listener);
    ASSERT_TRUE(retServerEnd);
  }

  // Declared first, so the kit is set up before every other member and torn down after them.
  CompleteSetupSystem setup_;
  LogCapture log_;
  // Declared before owner_, so the mechanism is built before the owner that is bound to it and
  // destroyed after it.
  TestCallbackMechanism mechanism_;
  TestOwner owner_{mechanism_};
};

TEST_F(MessageTransceiverThreadTest, AcceptedClientIsReportedInOrderFromConnectToRemoval) {
  const uint16_t port = PutLoopbackFactory();
  // The factory is put up before the start, so its port is already known here.
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());

  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
  const Event accepted = owner_.NextEvent();
  ASSERT_EQ(CodeText(accepted.what), "mcr1");
  // The acceptance report carries the address and port the connection came in on.
  const IPAddressAndPort acceptedOn =
      accepted.msg->GetFlat<IPAddressAndPort>(MTT_NAME_IP_ADDRESS_AND_PORT);
  EXPECT_EQ(acceptedOn, Loopback(port)) << acceptedOn.ToString().Cstr();
  const std::string path = accepted.from;
  // Session paths begin with '/'; FailedConnectByName builds them as "/" + address + "/" + session
  // ID.
  EXPECT_EQ(path.front(), '/');

  const Event attached = owner_.NextEvent();
  EXPECT_EQ(CodeText(attached.what), "mcr2");
  EXPECT_EQ(attached.from, path);

  ASSERT_TRUE(client.Send(MakeTextMessage(1234, "from the client")).IsOK());
  const Event incoming = owner_.NextEvent();
  ASSERT_EQ(CodeText(incoming.what), "mcr0");
  EXPECT_EQ(incoming.from, path);
  // The client's Message reaches the owner wrapped in the 'mcr0' event, under MTT_NAME_MESSAGE.
  MessageRef carried;
  ASSERT_TRUE(incoming.msg->FindMessage(MTT_NAME_MESSAGE, 0, carried).IsOK());
  EXPECT_EQ(carried->what, 1234u);
  EXPECT_EQ(TextOf(carried), "from the client");

  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(5678, "to the client"), String(path.c_str()))
                  .IsOK());
  const MessageRef received = client.Receive();
  ASSERT_TRUE(received) << received.GetStatus().GetText();
  EXPECT_EQ(received->what, 5678u);
  EXPECT_EQ(TextOf(received), "to the client");

  // Closing the client is expected to give 'mcr4' and then 'mcr5', both from the same path.
  client.Close();
  const Event disconnected = owner_.NextEvent();
  const Event detached = owner_.NextEvent();
  EXPECT_EQ(CodeText(disconnected.what), "mcr4");
  EXPECT_EQ(disconnected.from, path);
  EXPECT_EQ(CodeText(detached.what), "mcr5");
  EXPECT_EQ(detached.from, path);

  // The factory is still attached when the loop ends: its detach report is not delivered.
  owner_.ShutdownInternalThread(true);
  // Only 'mcr9' arrives, and GetNumUntaken of 0 shows that nothing, such as a factory detach
  // report, followed it.
  EXPECT_EQ(owner_.NextCodes(1), Codes{"mcr9"});
  EXPECT_EQ(owner_.GetNumUntaken(), 0u);
}

TEST_F(MessageTransceiverThreadTest, MessageSentByPathReachesOnlyTheSessionsItNames) {
  const uint16_t port = PutLoopbackFactory();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient first;
  TestClient second;
  const std::string firstPath = ConnectClient(first, port);
  const std::string secondPath = ConnectClient(second, port);
  ASSERT_NE(firstPath, secondPath);

  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(1, "first only"), firstPath.c_str()).IsOK());
  // Any host, that session ID.
  const std::string secondID = secondPath.substr(secondPath.rfind('/') + 1);
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(2, "second only"),
                                           String("/*/") + secondID.c_str())
                  .IsOK());
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(3, "everyone")).IsOK());

  EXPECT_EQ(TextOf(first.Receive()), "first only");
  EXPECT_EQ(TextOf(first.Receive()), "everyone");
  EXPECT_EQ(TextOf(second.Receive()), "second only");
  EXPECT_EQ(TextOf(second.Receive()), "everyone");
}

// A client's path-less user Message is reflected to every session: the supervisor's copy for the
// owner carries the sender's path, while the Message the other clients receive stays as it was
// sent (the supervisor must not change what other sessions still hold queued).
TEST_F(MessageTransceiverThreadTest, TheOwnersMessagesToAClientAreNotChargedToAnyPeer) {
  // The kit's clock stands still: a peer that owed what the owner sends would never be paid.
  ScopedFakeClock clock;
  const uint16_t port = PutLoopbackFactory();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient client;
  const std::string path = ConnectClient(client, port);

  // Far beyond what the server forwards per second on a peer's behalf.
  const std::string chunk(400 * 1024, 'x');
  constexpr int kNumMessages = 8;
  for (int i = 0; i < kNumMessages; ++i) {
    ASSERT_TRUE(owner_
                    .SendMessageToSessions(MakeTextMessage(static_cast<uint32_t>(i), chunk.c_str()),
                                           String(path.c_str()))
                    .IsOK());
  }
  for (int i = 0; i < kNumMessages; ++i) {
    const MessageRef msg = client.Receive();
    ASSERT_TRUE(msg) << i << ": " << msg.GetStatus().GetText();
    EXPECT_EQ(msg->what, static_cast<uint32_t>(i));
  }
}

TEST_F(MessageTransceiverThreadTest, ReflectedMessageReachesOtherClientsUnchanged) {
  // A factory of the test's own, configured before it is put up, so the accepted sessions take
  // this setting.
  ThreadWorkerSessionFactory* reflecting = new ThreadWorkerSessionFactory();
  reflecting->SetForwardAllIncomingMessagesToSupervisorIfNotAlreadySet(false);
  uint16_t port = 0;
  ASSERT_TRUE(owner_.PutAcceptFactory(0, ReflectSessionFactoryRef(reflecting), IPV4_LOOPBACK_ADDRESS, &port)
                  .IsOK());
  ASSERT_EQ(CodeText(owner_.NextEvent().what), "mcr6");
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient sender;
  TestClient receiver;
  const std::string senderPath = ConnectClient(sender, port);
  (void)ConnectClient(receiver, port);

  const MessageRef sent = MakeTextMessage(0x75736572, "to everyone");  // 'user'
  ASSERT_TRUE(sender.Send(sent).IsOK());
  const MessageRef received = receiver.Receive();
  ASSERT_TRUE(received) << received.GetStatus().GetText();
  // The missing MTT_NAME_FROM_SESSION item and the equality with the sent Message show that the
  // receiver got the Message exactly as sent.
  EXPECT_FALSE(received->HasName(MTT_NAME_FROM_SESSION)) << "the reflected Message was altered";
  EXPECT_TRUE(*received == *sent);

  // SkipToEvent passes over other events until one with this code arrives; the owner's copy names
  // the sender's path.
  const Event reflected = owner_.SkipToEvent(0x75736572);
  ASSERT_EQ(CodeText(reflected.what), "user");
  EXPECT_EQ(reflected.from, senderPath);
  EXPECT_EQ(TextOf(reflected.msg), "to everyone");
}

TEST_F(MessageTransceiverThreadTest, ClientsNodeDatabaseRequestIsForwardedNotExecuted) {
  const uint16_t port = PutLoopbackFactory();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient client;
  const std::string path = ConnectClient(client, port);
  // The ping reaches the owner inside 'mcr0'; the client's first received Message is the owner's
  // answer, so the session sent no reply of its own before it.
  ASSERT_TRUE(client.Send(GetMessageFromPool(STORAGE_COMMAND_PING)).IsOK());
  const Event incoming = owner_.NextEvent();
  ASSERT_EQ(CodeText(incoming.what), "mcr0");
  MessageRef carried;
  ASSERT_TRUE(incoming.msg->FindMessage(MTT_NAME_MESSAGE, 0, carried).IsOK());
  EXPECT_EQ(carried->what, STORAGE_COMMAND_PING);

  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(1, "first answer"), path.c_str()).IsOK());
  EXPECT_EQ(TextOf(client.Receive()), "first answer") << "the session did not answer the ping";
}

TEST_F(MessageTransceiverThreadTest, OwnersNodeDatabaseRequestIsAnsweredFromTheSupervisor) {
  (void)PutLoopbackFactory();  // builds the server, so the supervisor can be named
  // The server exists after PutLoopbackFactory although the thread has not started; its first
  // session is taken as the supervisor.
  const AbstractReflectSessionRef* supervisor = owner_.GetServer()->GetSessions().GetFirstValue();
  ASSERT_NE(supervisor, nullptr);
  const std::string supervisorPath = (*supervisor)->GetSessionRootPath().StdString();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());

  // A ping sent straight to the thread is expected back as STORAGE_RESULT_PONG, with the same text
  // and the supervisor's path as its source.
  ASSERT_TRUE(owner_.SendMessageToThread(MakeTextMessage(STORAGE_COMMAND_PING, "anyone there?")).IsOK());
  const Event pong = owner_.NextEvent();
  EXPECT_EQ(pong.what, STORAGE_RESULT_PONG) << CodeText(pong.what);
  EXPECT_EQ(TextOf(pong.msg), "anyone there?");
  EXPECT_EQ(pong.from, supervisorPath);
}

TEST_F(MessageTransceiverThreadTest, NullMessageIsRefusedAndNothingQueued) {
  // The null Message is refused with BadArgument, and the empty command queue then makes the wait
  // with 0 return TimedOut.
  EXPECT_EQ(owner_.SendMessageToSessions(MessageRef()), BadArgument);
  MessageRef command;
  EXPECT_EQ(owner_.WaitForNextMessageFromOwner(command, 0), TimedOut);
}

TEST_F(MessageTransceiverThreadTest, DrainedNotificationComesAtOnceWhenNothingIsPending) {
  const uint16_t port = PutLoopbackFactory();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient client;
  const std::string path = ConnectClient(client, port);

  struct Case {
    const char* name;
    const char* distPath;
    const char* expectedFrom;  // the "sfrm" items of the reply
  };
  // Only one session exists, so "every session" reports that session's path as its source.
  const std::string everyone = path;
  const Case cases[] = {
      {"every session", "", everyone.c_str()},
      {"the session by path", path.c_str(), path.c_str()},
      {"a path that names no session", "/nobody/here", "/nobody/here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is queued toward the client, so each notification comes back at once, before the
    // next case's request.
    ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MakeTextMessage(77, c.name), c.distPath)
                    .IsOK());
    const Event drained = owner_.NextEvent();
    ASSERT_EQ(CodeText(drained.what), "mcr8");
    EXPECT_EQ(drained.from, c.expectedFrom);
    MessageRef note;
    ASSERT_TRUE(drained.msg->FindMessage(MTT_NAME_MESSAGE, 0, note).IsOK());
    EXPECT_EQ(TextOf(note), c.name);
  }
}

TEST_F(MessageTransceiverThreadTest, DrainedNotificationWithoutTargetsOrPathHasNoSource) {
  // No factory and no session: the request has no target at all.
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MessageRef()).IsOK());
  const Event drained = owner_.NextEvent();
  ASSERT_EQ(CodeText(drained.what), "mcr8");
  EXPECT_EQ(drained.from, "");
  // Without a Message there is no MTT_NAME_MESSAGE item, and without targets or a path the source
  // is empty.
  EXPECT_FALSE(drained.msg->HasName(MTT_NAME_MESSAGE));
}

TEST_F(MessageTransceiverThreadTest, DrainedNotificationWaitsUntilASlowReaderHasReadEverything) {
  ConstSocketRef clientEnd;
  ConstSocketRef serverEnd;
  MakeConnection(clientEnd, serverEnd);
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  ASSERT_TRUE(owner_.AddNewSession(serverEnd).IsOK());
  // The test drops its server end; the session goes on using the connection.
  serverEnd.Reset();
  const Event attached = owner_.NextEvent();
  ASSERT_EQ(CodeText(attached.what), "mcr2");
  const String path(attached.from.c_str());

  // Each chunk is sent to the session's path while the client end is left unread.
  const std::string chunk(kSlowReaderChunkBytes, 'x');
  for (int i = 0; i < kSlowReaderChunks; ++i) {
    ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(static_cast<uint32_t>(i), chunk.c_str()), path)
                    .IsOK());
  }
  ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MakeTextMessage(1, "slow"), path).IsOK());
  // Executed after the first request, and answered at once: it has no target.
  ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MakeTextMessage(2, "marker"), "/none")
                  .IsOK());
  // The marker arrives first, which shows the slow request was held back while queued bytes
  // remained.
  Event first = owner_.NextEvent();
  ASSERT_EQ(CodeText(first.what), "mcr8");
  MessageRef note;
  ASSERT_TRUE(first.msg->FindMessage(MTT_NAME_MESSAGE, 0, note).IsOK());
  EXPECT_EQ(TextOf(note), "marker") << "the slow reader's request was answered before it read";

  TestClient reader;
  // Reading begins only now, after the marker has been checked.
  ASSERT_TRUE(reader.UseSocket(clientEnd).IsOK());
  for (int i = 0; i < kSlowReaderChunks; ++i) {
    const MessageRef msg = reader.Receive();
    ASSERT_TRUE(msg) << i << ": " << msg.GetStatus().GetText();
    EXPECT_EQ(msg->what, static_cast<uint32_t>(i));
  }
  // Once all four chunks have been read, the held notification arrives with the session's path as
  // its source.
  const Event drained = owner_.NextEvent();
  ASSERT_EQ(CodeText(drained.what), "mcr8");
  ASSERT_TRUE(drained.msg->FindMessage(MTT_NAME_MESSAGE, 0, note).IsOK());
  EXPECT_EQ(TextOf(note), "slow");
  EXPECT_EQ(drained.from, attached.from);
}

TEST_F(MessageTransceiverThreadTest, DrainRequestStillPendingAtShutdownIsNeverAnswered) {
  ConstSocketRef clientEnd;
  ConstSocketRef serverEnd;
  MakeConnection(clientEnd, serverEnd);
  // Added before the start, so its 'mcr2' report is already there to take.
  ASSERT_TRUE(owner_.AddNewSession(serverEnd).IsOK());
  serverEnd.Reset();
  const Event attached = owner_.NextEvent();
  ASSERT_EQ(CodeText(attached.what), "mcr2");
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());

  const std::string chunk(kSlowReaderChunkBytes, 'x');
  for (int i = 0; i < kSlowReaderChunks; ++i) {
    ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(1, chunk.c_str())).IsOK());
  }
  // The drain request sits behind the 8 MiB of broadcasts that nobody reads.
  ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MessageRef()).IsOK());
  owner_.ShutdownInternalThread(true);
  // Only 'mcr9' arrives and nothing is left untaken, so the pending drain request got no answer.
  EXPECT_EQ(owner_.NextCodes(1), Codes{"mcr9"});
  EXPECT_EQ(owner_.GetNumUntaken(), 0u);
}

TEST_F(MessageTransceiverThreadTest, ConnectSessionReportsAttachAndConnectThenItsLoss) {
  uint16_t port = 0;
  // The test's own listener stands in for the remote side that the connect session reaches.
  const ConstSocketRef listener = CreateAcceptingSocket(0, 1, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  ASSERT_TRUE(owner_.AddNewConnectSession(Loopback(port)).IsOK());

  ConstSocketRef accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  const Event attached = owner_.NextEvent();
  ASSERT_EQ(CodeText(attached.what), "mcr2");
  const Event connected = owner_.NextEvent();
  ASSERT_EQ(CodeText(connected.what), "mcr3");
  EXPECT_EQ(connected.from, attached.from);
  EXPECT_EQ(connected.msg->GetFlat<IPAddressAndPort>(MTT_NAME_IP_ADDRESS_AND_PORT), Loopback(port));

  accepted.Reset();  // the peer goes away
  // The loss of the peer gives 'mcr4' and then 'mcr5'.
  EXPECT_EQ(owner_.NextCodes(2), (Codes{"mcr4", "mcr5"}));
}

TEST_F(MessageTransceiverThreadTest, FailedConnectByNameIsReportedAsADisconnect) {
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"a name that does not resolve", "no-such-host.invalid", 2960},
      {"port 0", "127.0.0.1", 0},
  };
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps the session ref so that its ID can be compared with the reported path.
    const Ref<ThreadWorkerSession> session(new ThreadWorkerSession());
    ASSERT_TRUE(owner_.AddNewConnectSessionByName(c.host, c.port, session).IsOK())
        << "while running the name is resolved later";
    const Event event = owner_.NextEvent();
    ASSERT_EQ(CodeText(event.what), "mcr4") << "and the session is never attached";
    // The expected path is built as "/" + address + "/" + session ID, with the address resolved
    // here using the same host name.
    const String address = ResolveHostName(c.host, false, true).ToString(true, false);
    EXPECT_EQ(event.from, std::string("/") + address.Cstr() + "/" +
                              std::to_string(session->GetSessionID()));
  }
}

TEST_F(MessageTransceiverThreadTest, ConnectByNameBeforeTheStartResolvesAtOnce) {
  // Before the start the name is resolved on the caller's thread, so the failure comes back
  // directly as this status.
  EXPECT_EQ(owner_.AddNewConnectSessionByName("no-such-host.invalid", 2960),
            Status("GetHostByName() failed"));
  uint16_t port = 0;
  const ConstSocketRef listener = CreateAcceptingSocket(0, 1, &port, IPV4_LOOPBACK_ADDRESS);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(owner_.AddNewConnectSessionByName("127.0.0.1", port).IsOK());
  EXPECT_EQ(CodeText(owner_.NextEvent().what), "mcr2") << "attached on the owner's thread";
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  ConstSocketRef accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  const Event next = owner_.NextEvent();
  EXPECT_EQ(CodeText(next.what), "mcr3");
}

TEST_F(MessageTransceiverThreadTest, CommandsQueuedBeforeTheStartRunInOrderAfterIt) {
  ConstSocketRef clientEnd;
  ConstSocketRef serverEnd;
  MakeConnection(clientEnd, serverEnd);
  ASSERT_TRUE(owner_.AddNewSession(serverEnd).IsOK());
  serverEnd.Reset();
  ASSERT_EQ(CodeText(owner_.NextEvent().what), "mcr2");

  // Queued before the start: a Message, a switch to MESSAGE_ENCODING_ZLIB_9, a second Message,
  // then removal of all sessions.
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(1, "one")).IsOK());
  ASSERT_TRUE(owner_.SetOutgoingMessageEncoding(static_cast<int32_t>(MESSAGE_ENCODING_ZLIB_9)).IsOK());
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(2, "two")).IsOK());
  ASSERT_TRUE(owner_.RemoveSessions().IsOK());
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());

  TestClient reader;
  ASSERT_TRUE(reader.UseSocket(clientEnd).IsOK());
  std::vector<MessageRef> received;
  // Both Messages arrive in the order they were queued, across the encoding change, and the
  // connection then closes because of the removal.
  EXPECT_TRUE(reader.ReceiveUntilClosed(received));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(TextOf(received[0]), "one");
  EXPECT_EQ(TextOf(received[1]), "two");
  // Ended by command: it leaves without a disconnect report.
  EXPECT_EQ(owner_.NextCodes(1), Codes{"mcr5"});
}

TEST_F(MessageTransceiverThreadTest, DefaultPathChangesTheTargetsOfLaterCommands) {
  // Before the server exists: its supervisor starts with the path.
  ASSERT_TRUE(owner_.SetDefaultDistributionPath("/nobody").IsOK());
  const uint16_t port = PutLoopbackFactory();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient client;
  (void)ConnectClient(client, port);

  // Sent while the path is "/nobody", so the client never receives it; its first received Message
  // is "to everyone".
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(1, "to nobody")).IsOK());
  ASSERT_TRUE(owner_.SetDefaultDistributionPath("").IsOK());
  EXPECT_EQ(owner_.GetDefaultDistributionPath(), "/nobody") << "only the supervisor's copy changes";
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(2, "to everyone")).IsOK());
  EXPECT_EQ(TextOf(client.Receive()), "to everyone");
}

TEST_F(MessageTransceiverThreadTest, FactoriesComeAndGoWhileRunning) {
  // Removing a factory before the start does not create the server.
  ASSERT_TRUE(owner_.RemoveAcceptFactory(0).IsOK());
  EXPECT_FALSE(owner_.GetServer()) << "removing needs no server";

  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  // 4321 is a sentinel; the check below expects the call to leave it unchanged while the thread is
  // running.
  uint16_t port = 4321;
  ASSERT_TRUE(owner_.PutAcceptFactory(0, ReflectSessionFactoryRef(), IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  EXPECT_EQ(port, 4321) << "the port is not known while running";
  const Event attached = owner_.NextEvent();
  ASSERT_EQ(CodeText(attached.what), "mcr6");
  // -1 is the default for a missing item; the detach report must carry the same ID as the attach
  // report.
  const int32_t factoryID = attached.msg->GetInt32(MTT_NAME_FROM_FACTORY, -1);
  EXPECT_GE(factoryID, 0);

  ASSERT_TRUE(owner_.RemoveAcceptFactory(0).IsOK());
  const Event detached = owner_.NextEvent();
  ASSERT_EQ(CodeText(detached.what), "mcr7");
  EXPECT_EQ(detached.msg->GetInt32(MTT_NAME_FROM_FACTORY, -1), factoryID);
}

TEST_F(MessageTransceiverThreadTest, AddSessionCommandWithoutSessionIsLoggedAndSkipped) {
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  // Both commands lack the session or factory item they need; each is logged and skipped while the
  // thread keeps running.
  ASSERT_TRUE(owner_.SendMessageToThread(GetMessageFromPool(MTT_COMMAND_ADD_NEW_SESSION)).IsOK());
  ASSERT_TRUE(owner_.SendMessageToThread(GetMessageFromPool(MTT_COMMAND_PUT_ACCEPT_FACTORY)).IsOK());
  // Answered after both commands: by then their log lines are written.
  ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MessageRef()).IsOK());
  EXPECT_EQ(owner_.NextCodes(1), Codes{"mcr8"});
  EXPECT_TRUE(log_.ContainsExactly(LogLevel::Error,
                                   "MTT_COMMAND_ADD_NEW_SESSION:  Could not get sessionRef!\n"));
  EXPECT_TRUE(log_.ContainsExactly(LogLevel::Error,
                                   "MTT_COMMAND_PUT_ACCEPT_FACTORY:  Could not get factoryRef!\n"));
}

// Counts nothing; only its identity matters here.
class NullPolicy : public AbstractSessionIOPolicy {
 public:
  // Every hook does nothing; MayTransfer always allows, and the budget is 0xFFFFFFFF, the largest
  // uint32_t.
  void SessionJoined(const PolicyClient& /*client*/) override {}
  void SessionLeft(const PolicyClient& /*client*/) override {}
  void BeginCycle(uint64_t /*now*/) override {}
  bool MayTransfer(const PolicyClient& /*client*/) override { return true; }
  uint32_t GetTransferBudget(const PolicyClient& /*client*/) override { return 0xFFFFFFFF; }
  void RecordTransfer(const PolicyClient& /*client*/, uint32_t /*numBytes*/) override {}
  void EndCycle(uint64_t /*now*/) override {}
};

TEST_F(MessageTransceiverThreadTest, PoliciesAreSetAndRemovedByCommand) {
  // The test keeps the session so that it can inspect the policies after the join.
  const Ref<ThreadWorkerSession> session(new ThreadWorkerSession());
  ASSERT_TRUE(owner_.AddNewSession(session).IsOK());
  const AbstractSessionIOPolicyRef input(new NullPolicy());
  const AbstractSessionIOPolicyRef output(new NullPolicy());
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  ASSERT_TRUE(owner_.SetNewInputPolicy(input).IsOK());
  ASSERT_TRUE(owner_.SetNewOutputPolicy(output).IsOK());
  // The notification is answered after both set commands, so waiting for it ensures they ran
  // before the removal below.
  ASSERT_TRUE(owner_.RequestOutputQueuesDrainedNotification(MessageRef()).IsOK());
  (void)owner_.SkipToEvent(MTT_EVENT_OUTPUT_QUEUES_DRAINED);
  // A null ref removes the input policy; the output policy stays.
  ASSERT_TRUE(owner_.SetNewInputPolicy(AbstractSessionIOPolicyRef()).IsOK());
  owner_.ShutdownInternalThread(true);

  // Joined: the session may be looked at from here again.
  EXPECT_FALSE(session->GetInputPolicy()) << "a command without a policy removes it";
  EXPECT_EQ(session->GetOutputPolicy(), output);
}

// Stops a transceiver that a test made itself, also when the test ends early.
struct StopOnExit {
  // Declared after the transceiver in the test, so the stopper is destroyed first and joins while
  // the transceiver still exists.
  MessageTransceiverThread& thread;
  ~StopOnExit() { thread.ShutdownInternalThread(true); }
};

TEST_F(MessageTransceiverThreadTest, PollingOwnerGetsEventsWithTheirFields) {
  MessageTransceiverThread poller;
  const StopOnExit stopper{poller};
  uint32_t code = 0;
  // The outputs are pre-filled so that the TimedOut call below shows it resets msg, from and
  // factoryID.
  MessageRef msg = GetMessageFromPool(1);
  String from("stale");
  uint32_t factoryID = 99;
  IPAddressAndPort location;
  EXPECT_EQ(poller.GetNextEventFromInternalThread(code, &msg, &from, &factoryID, &location), TimedOut);
  EXPECT_FALSE(msg);
  EXPECT_TRUE(from.IsEmpty());
  EXPECT_EQ(factoryID, 0u);

  uint16_t port = 0;
  ASSERT_TRUE(poller.PutAcceptFactory(0, ReflectSessionFactoryRef(), IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  // The factory's report is waiting before the start and can be polled like any other event.
  ASSERT_TRUE(poller.GetNextEventFromInternalThread(code, &msg, &from, &factoryID, &location).IsOK());
  EXPECT_EQ(CodeText(code), "mcr6");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->what, code) << "without \"mssg\" the event itself";
  EXPECT_TRUE(from.IsEmpty());
  // The factory report carries no address, so location stays default.
  EXPECT_EQ(location, IPAddressAndPort());

  ASSERT_TRUE(poller.StartInternalThread().IsOK());
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(client.Send(MakeTextMessage(42, "polled")).IsOK());
  std::vector<uint32_t> codes;
  // Events may come in several batches: each pass waits on the wakeup socket and then takes every
  // available event until the call fails, until three have been collected.
  while (codes.size() < 3) {
    // kSafetyBound turns a wakeup that never comes into a failure instead of a hang.
    ASSERT_TRUE(orvane::testing::WaitForSocket(poller.GetOwnerWakeupSocket(), false,
                                               orvane::testing::RealClock::now() +
                                                   orvane::testing::kSafetyBound));
    while (poller.GetNextEventFromInternalThread(code, &msg, &from, &factoryID, &location).IsOK()) {
      codes.push_back(code);
      if (code == MTT_EVENT_SESSION_ACCEPTED) {
        EXPECT_EQ(location, Loopback(port));
      }
      if (code == MTT_EVENT_INCOMING_MESSAGE) {
        EXPECT_EQ(TextOf(msg), "polled") << "the carried Message";
        EXPECT_FALSE(from.IsEmpty());
      }
    }
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{MTT_EVENT_SESSION_ACCEPTED, MTT_EVENT_SESSION_ATTACHED,
                                          MTT_EVENT_INCOMING_MESSAGE}));
}

TEST_F(MessageTransceiverThreadTest, CommandsAreRefusedOnceTheThreadHasGone) {
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  // false ends the thread without joining it; 'mcr9' still arrives.
  owner_.ShutdownInternalThread(false);
  EXPECT_EQ(owner_.NextCodes(1), Codes{"mcr9"});
  // Ended but not yet joined: nothing would ever execute the command.
  EXPECT_EQ(owner_.SendMessageToSessions(MakeTextMessage(1, "lost")), BadObject);
  EXPECT_EQ(owner_.RemoveSessions(), BadObject);
  EXPECT_EQ(owner_.RequestOutputQueuesDrainedNotification(MessageRef()), BadObject);
  // After the join, commands are accepted again and held for the next run.
  ASSERT_TRUE(owner_.WaitForInternalThreadToExit().IsOK());
  EXPECT_TRUE(owner_.RemoveSessions().IsOK()) << "joined: queued for the next run";
}

TEST_F(MessageTransceiverThreadTest, CommandsThatCannotBeBuiltReportOutOfMemory) {
  const MessageRef msg = MakeTextMessage(1, "never queued");
  {
    // Inside each scope the command cannot be built, and the call reports OutOfMemory.
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(owner_.SendMessageToSessions(msg), OutOfMemory);
  }
  {
    ObjectPoolFailureInjection::Scope failNext(1);
    EXPECT_EQ(owner_.RequestOutputQueuesDrainedNotification(MessageRef()), OutOfMemory);
  }
  MessageRef command;
  // Neither failed call left a command in the queue.
  EXPECT_EQ(owner_.WaitForNextMessageFromOwner(command, 0), TimedOut) << "nothing was queued";
}

TEST_F(MessageTransceiverThreadTest, ResetStartsTheNextRunAfresh) {
  uint16_t port = PutLoopbackFactory();
  // Set before the start, so the supervisor begins with "/nobody"; the "" set while running
  // changes only the supervisor's copy.
  ASSERT_TRUE(owner_.SetDefaultDistributionPath("/nobody").IsOK());
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  ASSERT_TRUE(owner_.SetDefaultDistributionPath("").IsOK());
  owner_.ShutdownInternalThread(true);
  // Queued after the join, and dropped by the Reset below.
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(1, "dropped by the reset")).IsOK());
  // Reset drops the server along with the queued commands and events, as the next three checks
  // show.
  owner_.Reset();
  EXPECT_FALSE(owner_.GetServer());
  MessageRef leftOver;
  EXPECT_EQ(owner_.WaitForNextMessageFromOwner(leftOver, 0), TimedOut) << "commands dropped";
  EXPECT_EQ(owner_.GetNextReplyFromInternalThread(leftOver, 0), TimedOut) << "events dropped";

  // The new supervisor starts with the owner-side path again.
  port = PutLoopbackFactory();
  ASSERT_TRUE(owner_.StartInternalThread().IsOK());
  TestClient client;
  (void)ConnectClient(client, port);
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(2, "to nobody")).IsOK());
  ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(3, "to the client"), "/*/*").IsOK());
  EXPECT_EQ(TextOf(client.Receive()), "to the client");
}

// An owner whose events arrive on a dispatch thread of the mechanism's own, as in a program.
class DispatchThreadOwner : public MessageTransceiverThread {
 public:
  // The mechanism is kept so that each event can check IsDispatchThread.
  explicit DispatchThreadOwner(orvane::testing::ThreadedCallbackMechanism& mechanism)
      : MessageTransceiverThread(&mechanism), mechanism_(mechanism) {}
  // Unregisters from the mechanism first, so no dispatch runs on an object being torn down, then
  // joins the thread.
  ~DispatchThreadOwner() override {
    (void)SetCallbackMechanism(nullptr);
    ShutdownInternalThread(true);
  }

  // The codes received so far, once one with that code has come (empty after the safety bound).
  std::vector<uint32_t> WaitForCode(uint32_t what) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate scans codes_ under the lock; the wait gives up after kSafetyBound.
    const bool arrived = changed_.wait_for(lock, orvane::testing::kSafetyBound, [&] {
      for (uint32_t code : codes_) {
        if (code == what) return true;
      }
      return false;
    });
    // Returns a copy, so the caller can read it after the lock is released.
    return arrived ? codes_ : std::vector<uint32_t>();
  }
  bool AllOnDispatchThread() const { return allOnDispatchThread_.load(); }

 protected:
  // Called once per delivered event; a null msg is recorded as 0, and any call off the dispatch
  // thread clears the atomic flag that the test reads without the mutex.
  void MessageReceivedFromInternalThread(const MessageRef& msg, uint32_t /*numLeft*/) override {
    if (!mechanism_.IsDispatchThread()) allOnDispatchThread_.store(false);
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(msg ? msg->what : 0);
    changed_.notify_all();
  }

 private:
  orvane::testing::ThreadedCallbackMechanism& mechanism_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> codes_;
  std::atomic<bool> allOnDispatchThread_{true};
};

TEST_F(MessageTransceiverThreadTest, EventsReachAnOwnerOnItsMechanismsDispatchThread) {
  orvane::testing::ThreadedCallbackMechanism mechanism;
  DispatchThreadOwner owner(mechanism);
  uint16_t port = 0;
  ASSERT_TRUE(owner.PutAcceptFactory(0, ReflectSessionFactoryRef(), IPV4_LOOPBACK_ADDRESS, &port).IsOK());
  ASSERT_TRUE(owner.StartInternalThread().IsOK());
  TestClient client;
  ASSERT_TRUE(client.Connect(Loopback(port)).IsOK());
  ASSERT_TRUE(client.Send(MakeTextMessage(1, "hello")).IsOK());
  // The reply is sent only once the incoming Message has been seen on the dispatch thread.
  ASSERT_FALSE(owner.WaitForCode(MTT_EVENT_INCOMING_MESSAGE).empty());
  ASSERT_TRUE(owner.SendMessageToSessions(MakeTextMessage(2, "back")).IsOK());
  EXPECT_EQ(TextOf(client.Receive()), "back");
  owner.ShutdownInternalThread(true);

  // The full sequence has no factory detach report before the exit.
  EXPECT_EQ(owner.WaitForCode(MTT_EVENT_SERVER_EXITED),
            (std::vector<uint32_t>{MTT_EVENT_FACTORY_ATTACHED, MTT_EVENT_SESSION_ACCEPTED,
                                   MTT_EVENT_SESSION_ATTACHED, MTT_EVENT_INCOMING_MESSAGE,
                                   MTT_EVENT_SERVER_EXITED}));
  EXPECT_TRUE(owner.AllOnDispatchThread());
}

// Each round: a new server, a client whose message comes in and whose answer goes out, then
// shutdown and reset. The sanitizer passes find what a round leaves behind.
TEST_F(MessageTransceiverThreadTest, StartStopRoundsWithTrafficLeaveNothingBehind) {
  // Each round puts up a new factory because the Reset at its end dropped the server.
  for (int round = 0; round < kStartStopRounds; ++round) {
    SCOPED_TRACE(round);
    const uint16_t port = PutLoopbackFactory();
    ASSERT_TRUE(owner_.StartInternalThread().IsOK());
    TestClient client;
    const std::string path = ConnectClient(client, port);
    ASSERT_TRUE(client.Send(MakeTextMessage(1, "ping")).IsOK());
    ASSERT_EQ(CodeText(owner_.NextEvent().what), "mcr0");
    ASSERT_TRUE(owner_.SendMessageToSessions(MakeTextMessage(2, "pong"), path.c_str()).IsOK());
    ASSERT_EQ(TextOf(client.Receive()), "pong");
    owner_.ShutdownInternalThread(true);
    // SkipToEvent passes over the disconnect reports that precede the exit.
    ASSERT_EQ(CodeText(owner_.SkipToEvent(MTT_EVENT_SERVER_EXITED).what), "mcr9");
    // Resetting clears the finished run so the next PutLoopbackFactory builds a new server.
    owner_.Reset();
  }
}

}  // namespace
}  // namespace kit
