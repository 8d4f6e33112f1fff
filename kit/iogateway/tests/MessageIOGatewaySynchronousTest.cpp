/*
 * Checks the gateway's blocking helpers. ExecuteSynchronousMessaging queues a '!Pc9' ping carrying
 * an "_miosp" id, writes it, and then reads until the '!Pr5' reply with that id comes back; it
 * hands every other Message to the receiver and keeps the reply itself back.
 * SendRequestAndAwaitReply and SendMessageAndAwaitDrain connect to an address, work over a
 * temporary connection, and then give the gateway back its own data I/O and queue. In the fixture,
 * the gateway sits on one end of a socket pair, and the test plays the peer on the other end.
 * PeerThread is a real listener on a thread of its own, and a fake clock drives the time-out
 * cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/dataio/MemoryDataIO.h"
#include "testing/support/FakeClock.h"

namespace kit {
namespace {

using gateway_testing::Bytes;
using gateway_testing::DecodeFrames;
using gateway_testing::DoBracketedInput;
using gateway_testing::FramesOf;
using gateway_testing::JournalReceiver;
using gateway_testing::kSafetyBoundMicros;
using gateway_testing::MakeMessage;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;

constexpr uint32_t kPing = 0x21506339;       // '!Pc9'
constexpr uint32_t kPingReply = 0x21507235;  // '!Pr5'
// Codes understood only by PeerThread below: it answers kRequest with kReply, echoing the "id".
constexpr uint32_t kRequest = 0x72657121;    // 'req!'
constexpr uint32_t kReply = 0x72657021;      // 'rep!'

// Builds a reply as a peer would, carrying the ping's id in "_miosp".
MessageRef PingReply(int32_t id) {
  MessageRef reply = GetMessageFromPool(kPingReply);
  EXPECT_TRUE(reply->AddInt32("_miosp", id).IsOK());
  return reply;
}

class MessageIOGatewaySynchronousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // near_ carries the gateway under test, and far_ is the end the test reads and writes as the
    // peer.
    ASSERT_TRUE(CreateSocketPair(near_, far_).IsOK());
    gateway_.SetRef(new MessageIOGateway);
    gateway_->SetDataIO(DataIORef(new TCPSocketDataIO(near_, false)));
  }

  // SendStreamData may take only part of the bytes, so the loop resends the rest until everything
  // is written or the safety bound passes.
  void WriteToFarEnd(const Bytes& bytes) {
    uint32_t offset = 0;
    const uint64_t deadline = GetMonotonicMicros() + kSafetyBoundMicros;
    while (offset < bytes.size() && GetMonotonicMicros() < deadline) {
      const IoResult sent = SendStreamData(far_, bytes.data() + offset, static_cast<uint32_t>(bytes.size() - offset));
      ASSERT_TRUE(sent.IsOK());
      offset += static_cast<uint32_t>(sent.GetByteCount());
    }
  }

  // Everything that is waiting at the far end.
  Bytes DrainFarEnd() {
    // Reads in 4 KiB pieces until a read returns no bytes or an error.
    Bytes bytes;
    for (;;) {
      uint8_t buffer[4096];
      const IoResult got = ReceiveStreamData(far_, buffer, sizeof(buffer));
      if (got.GetByteCount() <= 0) return bytes;
      bytes.insert(bytes.end(), buffer, buffer + got.GetByteCount());
    }
  }

  CompleteSetupSystem setup_;
  ConstSocketRef near_;
  ConstSocketRef far_;
  MessageIOGatewayRef gateway_;
};

TEST_F(MessageIOGatewaySynchronousTest, PingBehindTenMessagesEndsTheLoopOnlyAtItsReply) {
  std::vector<MessageRef> queued;
  for (uint32_t what = 1; what <= 10; ++what) {
    queued.push_back(MakeMessage(what));
    ASSERT_TRUE(gateway_->AddOutgoingMessage(queued.back()).IsOK());
  }
  // The peer's answers: ten replies, then the ping's reply.
  std::vector<MessageRef> answers;
  for (uint32_t what = 101; what <= 110; ++what) answers.push_back(MakeMessage(what));
  answers.push_back(PingReply(0));
  // The whole answer is waiting before the call, so the loop finds the ping's reply only after
  // reading the ten Messages ahead of it.
  WriteToFarEnd(FramesOf(answers, MESSAGE_ENCODING_ZLIB_4));

  JournalReceiver receiver;
  const Status status = gateway_->ExecuteSynchronousMessaging(&receiver, kSafetyBoundMicros);
  ASSERT_TRUE(status.IsOK()) << status.GetText();
  // Only the ten ordinary answers reach the receiver, all between one begin and one end.
  ASSERT_EQ(receiver.messages.size(), 10u) << "the ping's reply is not passed on";
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(receiver.messages[i]->what, 101 + i);
  EXPECT_EQ(receiver.journal.front(), "begin");
  EXPECT_EQ(receiver.journal.back(), "end");

  // The ten queued Messages go out first, then the ping with id 0.
  const std::vector<MessageRef> sent = DecodeFrames(DrainFarEnd());
  ASSERT_EQ(sent.size(), 11u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(*sent[i], *queued[i]);
  EXPECT_EQ(sent[10]->what, kPing);
  EXPECT_EQ(sent[10]->GetInt32("_miosp", -1), 0);

  // The next ping uses the next id: a stale reply to id 0 is an ordinary Message now.
  WriteToFarEnd(FramesOf({PingReply(0), PingReply(1)}, MESSAGE_ENCODING_DEFAULT));
  // The second call pings with id 1. The leftover reply with id 0 no longer matches, so it is
  // delivered like any other Message, and the reply with id 1 ends the loop.
  JournalReceiver second;
  ASSERT_TRUE(gateway_->ExecuteSynchronousMessaging(&second, kSafetyBoundMicros).IsOK());
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0]->GetInt32("_miosp", -1), 0);
  const std::vector<MessageRef> secondPing = DecodeFrames(DrainFarEnd());
  ASSERT_EQ(secondPing.size(), 1u);
  EXPECT_EQ(secondPing[0]->GetInt32("_miosp", -1), 1);
}

TEST_F(MessageIOGatewaySynchronousTest, WithoutAReceiverTheReplyIsNeverReadSoItTimesOut) {
  // With no receiver and a time-out of 0, the call times out before the ping is written, so the
  // ping stays in the outgoing queue.
  EXPECT_EQ(gateway_->ExecuteSynchronousMessaging(nullptr, 0), TimedOut);
  ASSERT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 1u) << "the ping stays queued";
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().Head()->what, kPing);
}

// A peer that never stops sending: every read gets more small frames, and moves the kit's
// clock on by a millisecond. Its socket (one end of a pair with a byte waiting) is always ready.
class EndlessFramesDataIO : public DataIO {
 public:
  // Where a loop that never looks at its deadline gives up anyway.
  static constexpr uint32_t kMaxReads = 2000000;

  // One byte is left unread in the socket pair, so socket_ always looks readable and the gateway
  // keeps calling Read.
  explicit EndlessFramesDataIO(orvane::testing::ScopedFakeClock& clock)
      : clock_(clock), frame_(FramesOf({GetMessageFromPool(7)}, MESSAGE_ENCODING_DEFAULT)) {
    EXPECT_TRUE(CreateSocketPair(socket_, other_).IsOK());
    const char byte = 'x';
    EXPECT_EQ(SendStreamData(other_, &byte, 1).GetByteCount(), 1);
  }
  // Each Read advances the fake clock by 1000 µs and fills the whole buffer with the frame's
  // bytes, over and over. After kMaxReads reads it returns 0, so a loop that ignored its deadline
  // would still stop.
  IoResult Read(void* buffer, uint32_t size) override {
    ++numReads;
    clock_.Advance(1000);
    if (numReads > kMaxReads) return 0;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < size; ++i) {
      bytes[i] = frame_[position_];
      // The position wraps at the end of the frame, so frames keep following one another across
      // reads.
      position_ = (position_ + 1) % frame_.size();
    }
    return static_cast<int32_t>(size);
  }
  // Writes are accepted and thrown away, so the ping always counts as sent.
  IoResult Write(const void* /*buffer*/, uint32_t size) override { return static_cast<int32_t>(size); }
  void Shutdown() override {}
  const ConstSocketRef& GetReadSelectSocket() const override { return socket_; }
  const ConstSocketRef& GetWriteSelectSocket() const override { return socket_; }

  uint32_t numReads = 0;

 private:
  orvane::testing::ScopedFakeClock& clock_;
  const Bytes frame_;
  size_t position_ = 0;
  ConstSocketRef socket_;
  ConstSocketRef other_;
};

class CountingReceiver : public AbstractGatewayMessageReceiver {
 public:
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override { ++count; }
  uint64_t count = 0;
};

TEST_F(MessageIOGatewaySynchronousTest, TheTimeOutHoldsWhileThePeerKeepsSending) {
  orvane::testing::ScopedFakeClock clock;
  Ref<EndlessFramesDataIO> io(new EndlessFramesDataIO(clock));
  gateway_->SetDataIO(io);
  CountingReceiver receiver;
  // The time-out is 1 second. At 1 ms per read, about 1000 reads reach the deadline, and the limit
  // of 20000 leaves room for reads that happen after it.
  EXPECT_EQ(gateway_->ExecuteSynchronousMessaging(&receiver, 1000 * 1000), TimedOut);
  EXPECT_LT(io->numReads, 20000u) << "the loop read on long after its deadline";
  // Messages were delivered while the loop ran, so it timed out while it was still reading.
  EXPECT_GT(receiver.count, 0u);
}

TEST_F(MessageIOGatewaySynchronousTest, NeedsADataIOWithSockets) {
  MessageIOGatewayRef detached(new MessageIOGateway);
  // Without a data I/O, or with one that has no sockets to wait on, the call fails at once and
  // queues no ping.
  EXPECT_EQ(detached->ExecuteSynchronousMessaging(nullptr, 0), BadObject);
  MessageIOGatewayRef inMemory(new MessageIOGateway);
  inMemory->SetDataIO(DataIORef(new MemoryDataIO));
  EXPECT_EQ(inMemory->ExecuteSynchronousMessaging(nullptr, 0), BadObject);
  EXPECT_TRUE(inMemory->GetOutgoingMessageQueue().IsEmpty()) << "no ping was queued";
}

TEST_F(MessageIOGatewaySynchronousTest, AHosedGatewayCannotQueueItsPing) {
  // Eight bytes that the gateway cannot take as a frame header; reading them hoses it, as the next
  // assertion checks.
  WriteToFarEnd(Bytes{0, 0, 0, 0, 'X', 'X', 'X', 'X'});
  JournalReceiver receiver;
  SocketWaitSet waitSet;
  ASSERT_TRUE(waitSet.WatchForRead(near_).IsOK());
  // The test waits until near_ is readable, so the read below really gets the bytes.
  ASSERT_TRUE(waitSet.WaitForEvents(GetMonotonicMicros() + kSafetyBoundMicros).IsOK());
  (void)DoBracketedInput(*gateway_, receiver);
  ASSERT_TRUE(gateway_->IsHosed());
  EXPECT_EQ(gateway_->ExecuteSynchronousMessaging(&receiver, 0), BadObject);
}

// ---- blocking conveniences against a peer on a thread of its own ----

// Accepts one connection and answers like a node-database peer: '!Pc9' comes back as '!Pr5',
// a request as a reply (unless `answerNothing`). Ends when the client goes or the bound passes.
class PeerThread {
 public:
  // kAnswer replies to pings and requests, kSilent only records what arrives, and kStallAfterPing
  // moves the clock past the client's deadline when the ping arrives.
  enum class Mode { kAnswer, kSilent, kStallAfterPing };

  // The listener is bound to a port the system picks and is made non-blocking, so the accept loop
  // in Run never blocks.
  explicit PeerThread(Mode mode = Mode::kAnswer, orvane::testing::ScopedFakeClock* clock = nullptr)
      : mode_(mode), clock_(clock) {
    listener_ = CreateAcceptingSocket(0, DEFAULT_ACCEPT_BACKLOG, &port_, IPV4_LOOPBACK_ADDRESS);
    EXPECT_TRUE(listener_) << listener_.GetStatus().GetText();
    EXPECT_TRUE(SetSocketBlocking(listener_, false).IsOK());
    thread_ = std::thread([this] { Run(); });
  }
  // Joining in the destructor keeps the thread from outliving the members it uses.
  ~PeerThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  IPAddressAndPort GetAddress() const { return IPAddressAndPort(IPV4_LOOPBACK_ADDRESS, port_); }
  // A copy is taken under the mutex because Answerer adds to the list on the peer thread.
  std::vector<MessageRef> GetReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  class Answerer : public AbstractGatewayMessageReceiver {
   public:
    Answerer(PeerThread& owner, MessageIOGateway& gateway) : owner_(owner), gateway_(gateway) {}
    // Every Message is recorded before the mode decides whether to answer it, so tests can check
    // what reached the peer even when it stays silent.
    void MessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        owner_.received_.push_back(msg);
      }
      if (owner_.mode_ == Mode::kSilent) return;
      if (owner_.mode_ == Mode::kStallAfterPing) {
        if (msg->what != kPing) return;
        owner_.clock_->Advance(24ULL * 60 * 60 * 1000 * 1000);  // before the bytes: no race
        // Four bytes are half of an 8-byte header. The client wakes up to read them but gets no
        // complete frame to deliver.
        const uint8_t halfHeader[4] = {1, 0, 0, 0};
        (void)SendStreamData(owner_.connection_, halfHeader, sizeof(halfHeader));
        return;
      }
      if (msg->what == kPing) {
        // The reply is a copy of the ping with only `what` changed, so the ping's "_miosp" id goes
        // back with it.
        MessageRef reply = GetMessageFromPool(*msg);
        reply->what = kPingReply;
        (void)gateway_.AddOutgoingMessage(reply);
      } else if (msg->what == kRequest) {
        MessageRef reply = GetMessageFromPool(kReply);
        (void)reply->AddInt32("id", msg->GetInt32("id"));
        (void)gateway_.AddOutgoingMessage(reply);
      }
    }

   private:
    PeerThread& owner_;
    MessageIOGateway& gateway_;
  };

  // Run first waits for a single connection and then serves it until the safety bound passes.
  void Run() {
    const uint64_t deadline = GetMonotonicMicros() + kSafetyBoundMicros;
    SocketWaitSet waitSet;
    while (!connection_ && GetMonotonicMicros() < deadline) {
      if (waitSet.WatchForRead(listener_).IsError() || waitSet.WaitForEvents(deadline).IsError()) return;
      if (waitSet.IsReadable(listener_)) connection_ = AcceptConnection(listener_);
    }
    if (!connection_) return;
    const ConstSocketRef connection = connection_;
    // The peer compresses its replies with its own level, separate from the client's level.
    MessageIOGatewayRef gateway(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_3));
    gateway->SetDataIO(DataIORef(new TCPSocketDataIO(connection, false)));
    Answerer answerer(*this, *gateway);
    while (GetMonotonicMicros() < deadline) {
      (void)waitSet.WatchForRead(connection);
      // Write readiness is watched only while replies are waiting to be sent.
      if (gateway->HasBytesToOutput()) (void)waitSet.WatchForWrite(connection);
      if (waitSet.WaitForEvents(deadline).IsError()) return;
      // Any output or input error ends the thread; this is how Join returns once the client closes
      // its connection.
      if (waitSet.IsWritable(connection) && gateway->DoOutput().IsError()) return;
      if (waitSet.IsReadable(connection) && DoBracketedInput(*gateway, answerer).IsError()) return;
    }
  }

  Mode mode_;
  orvane::testing::ScopedFakeClock* clock_;
  ConstSocketRef listener_;
  // Set and read only on the peer thread, by Run and by Answerer in its stall mode.
  ConstSocketRef connection_;
  uint16_t port_ = 0;
  // Guards received_, which the peer thread appends to and the test thread copies.
  std::mutex mutex_;
  std::vector<MessageRef> received_;
  std::thread thread_;
};

// A port on which nobody listens.
uint16_t ClosedPort() {
  uint16_t port = 0;
  // Binding to port 0 gets a free port from the system.
  ConstSocketRef listener = CreateAcceptingSocket(0, DEFAULT_ACCEPT_BACKLOG, &port, IPV4_LOOPBACK_ADDRESS);
  EXPECT_TRUE(listener);
  return port;  // closed again as the listener goes
}

TEST_F(MessageIOGatewaySynchronousTest, SendRequestAndAwaitReplyReturnsThePeersAnswer) {
  // The client uses ZLIB_9 while the peer replies with ZLIB_3, so each side inflates the other's
  // frames.
  MessageIOGatewayRef client(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_9));
  MessageRef request = MakeMessage(kRequest, 3000);
  // The "id" is set to 77, and the peer must echo it into its reply.
  ASSERT_TRUE(request->ReplaceInt32(false, "id", 0, 77).IsOK());
  PeerThread peer;
  const MessageRef reply = client->SendRequestAndAwaitReply(request, peer.GetAddress(), kSafetyBoundMicros);
  ASSERT_TRUE(reply) << reply.GetStatus().GetText();
  EXPECT_EQ(reply->what, kReply);
  EXPECT_EQ(reply->GetInt32("id"), 77);
  // Once the call returns, the client is left without a data I/O again, as it was before.
  EXPECT_FALSE(client->GetDataIO()) << "the temporary connection is gone";
  EXPECT_FALSE(client->HasBytesToOutput());
}

TEST_F(MessageIOGatewaySynchronousTest, APeerThatStallsGivesTheTimeOut) {
  orvane::testing::ScopedFakeClock clock;
  MessageIOGatewayRef client(new MessageIOGateway);
  // On the ping the peer moves the clock past the client's deadline and sends half a header,
  // which wakes the client without giving it anything to deliver.
  PeerThread stallingPeer(PeerThread::Mode::kStallAfterPing, &clock);
  // The time-out is 60 s of fake time, and the peer advances the clock by a whole day, so the
  // client's next deadline check fails.
  const MessageRef reply = client->SendRequestAndAwaitReply(GetMessageFromPool(kRequest),
                                                            stallingPeer.GetAddress(), 60ULL * 1000 * 1000);
  EXPECT_EQ(reply.GetStatus(), TimedOut);
}

TEST_F(MessageIOGatewaySynchronousTest, OwnStreamContinuesUnbrokenAfterABlockingRequest) {
  MessageIOGatewayRef client(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_5));
  MemoryDataIORef own(new MemoryDataIO);
  client->SetDataIO(own);
  const MessageRef first = MakeMessage(1, 500);
  const MessageRef second = MakeMessage(2, 500);
  ASSERT_TRUE(client->AddOutgoingMessage(first).IsOK());
  // The first Message is written to the client's own channel before the request, so its
  // compression stream is already partway along. The second stays queued.
  ASSERT_TRUE(client->DoOutput().IsOK());
  ASSERT_TRUE(client->AddOutgoingMessage(second).IsOK());

  PeerThread peer;
  MessageRef request = GetMessageFromPool(kRequest);
  ASSERT_TRUE(request->AddInt32("id", 5).IsOK());
  const MessageRef reply = client->SendRequestAndAwaitReply(request, peer.GetAddress(), kSafetyBoundMicros);
  ASSERT_TRUE(reply) << reply.GetStatus().GetText();
  EXPECT_EQ(reply->what, kReply);
  peer.Join();  // it ends when it sees the temporary connection close
  const std::vector<MessageRef> atPeer = peer.GetReceived();
  // Only two Messages reach the peer: the request, then the ping. Nothing from the client's own
  // queue goes with them.
  ASSERT_GE(atPeer.size(), 2u);
  EXPECT_EQ(atPeer[0]->what, kRequest) << "only the request (and the ping) went to the peer";
  EXPECT_EQ(atPeer[1]->what, kPing);
  EXPECT_EQ(atPeer.size(), 2u);

  // The client gets its own data I/O back, and its queue still holds the second Message.
  EXPECT_EQ(client->GetDataIO().get(), own.get());
  ASSERT_EQ(client->GetOutgoingMessageQueue().GetNumItems(), 1u) << "the own queue is untouched";
  ASSERT_TRUE(client->DoOutput().IsOK());
  bool hosed = true;
  // The two Messages decode together without hosing, so the second continues the first's
  // compression stream across the blocking call.
  const std::vector<MessageRef> ownPeerSees = DecodeFrames(own->GetOutput(), &hosed);
  EXPECT_FALSE(hosed) << "the own compression stream went on where it was";
  ASSERT_EQ(ownPeerSees.size(), 2u);
  EXPECT_EQ(*ownPeerSees[0], *first);
  EXPECT_EQ(*ownPeerSees[1], *second);
}

TEST_F(MessageIOGatewaySynchronousTest, SendMessageAndAwaitDrainReturnsOnceWritten) {
  MessageIOGatewayRef client(new MessageIOGateway);
  const MessageRef msg = MakeMessage(3, 1000);
  // The silent peer never answers the ping, yet the call succeeds, so it returns once the bytes
  // are written and does not wait for a reply.
  PeerThread silentPeer(PeerThread::Mode::kSilent);  // never answers the ping
  const Status status = client->SendMessageAndAwaitDrain(msg, silentPeer.GetAddress(), kSafetyBoundMicros);
  EXPECT_TRUE(status.IsOK()) << status.GetText();
  EXPECT_FALSE(client->HasBytesToOutput());
  EXPECT_FALSE(client->GetDataIO()) << "the previous (absent) data I/O is back";
  silentPeer.Join();
  const std::vector<MessageRef> atPeer = silentPeer.GetReceived();
  ASSERT_EQ(atPeer.size(), 2u);
  EXPECT_EQ(*atPeer[0], *msg);
  EXPECT_EQ(atPeer[1]->what, kPing);
}

TEST_F(MessageIOGatewaySynchronousTest, ConnectionFailuresAreReported) {
  MessageIOGatewayRef client(new MessageIOGateway);
  // The port was just freed by ClosedPort, so the connection attempt fails.
  const IPAddressAndPort nobody(IPV4_LOOPBACK_ADDRESS, ClosedPort());
  const MessageRef reply = client->SendRequestAndAwaitReply(GetMessageFromPool(kRequest), nobody, kSafetyBoundMicros);
  EXPECT_FALSE(reply);
  EXPECT_TRUE(reply.GetStatus().IsError());
  // The drain call reports a connection failure as GenericError.
  EXPECT_EQ(client->SendMessageAndAwaitDrain(GetMessageFromPool(kRequest), nobody, kSafetyBoundMicros),
            GenericError);
}

}  // namespace
}  // namespace kit
