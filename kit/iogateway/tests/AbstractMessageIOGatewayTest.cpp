/*
 * Tests the gateway base class through WordGateway, a small subclass that frames each Message as
 * its 4-byte little-endian what code. Most tests attach a fresh gateway to an in-memory data I/O
 * and drive its queue, output, input and data I/O setters directly. The synchronous tests attach
 * it to one end of a TCP socket pair and read and write the other end by hand. Deliveries are
 * recorded by a journaling receiver, so the begin/msg/after/end order of each batch can be
 * compared as text. The bracketed input helper raises and lowers the receiver's input nest count
 * around each call, as a session does.
 */
#include "kit/iogateway/AbstractMessageIOGateway.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/dataio/UDPSocketDataIO.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/net/UDPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/dataio/MemoryDataIO.h"

namespace kit {
namespace {

using gateway_testing::DoBracketedInput;
using gateway_testing::JournalReceiver;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;

// 30 seconds (30 × 1000 × 1000 µs), a bound on waits so that a stalled socket fails the test
// instead of hanging it.
constexpr uint64_t kSafetyBoundMicros = 30ULL * 1000 * 1000;

// A minimal byte format: each Message travels as its what code (4 bytes, little-endian).
class WordGateway : public AbstractMessageIOGateway {
 public:
  // Reports output while part of the current word is unwritten or the queue holds any entry, null
  // ones included; a hosed gateway reports none.
  bool HasBytesToOutput() const override {
    return !IsHosed() && (pendingOffset_ < pending_.size() || GetOutgoingMessageQueue().HasItems());
  }

  // Writes up to maxBytes, refilling pending_ from the queue each time the current word is done.
  // Example: maxBytes 6 with three queued Messages writes word 1 (4 bytes) and 2 bytes of word 2,
  // leaving pendingOffset_ at 2 for the next call.
  IoResult DoOutputImplementation(uint32_t maxBytes) override {
    uint32_t total = 0;
    while (total < maxBytes) {
      if (pendingOffset_ == pending_.size() && !TakeNextMessage()) break;
      const uint32_t wanted =
          std::min(maxBytes - total, static_cast<uint32_t>(pending_.size() - pendingOffset_));
      const IoResult written = GetDataIO()->Write(pending_.data() + pendingOffset_, wanted);
      // A write error hoses the gateway and is returned unchanged, even if earlier words already
      // went out during this call.
      if (written.IsError()) {
        SetHosed();
        return written;
      }
      pendingOffset_ += static_cast<uint32_t>(written.GetByteCount());
      total += static_cast<uint32_t>(written.GetByteCount());
      // A short write means no more room for now; the rest of the word stays in pending_ from
      // pendingOffset_ on.
      if (static_cast<uint32_t>(written.GetByteCount()) < wanted) break;
    }
    return static_cast<int32_t>(total);
  }

  // Each read asks only for the bytes still missing from the current word, so no read spans two
  // words. A partial word is kept in word_ and wordCount_ across calls.
  IoResult DoInputImplementation(AbstractGatewayMessageReceiver& receiver,
                                 uint32_t maxBytes) override {
    uint32_t total = 0;
    while (total < maxBytes) {
      // Example: with wordCount_ 1, maxBytes 8 and total 0, at most 3 bytes are read here.
      const IoResult read = GetDataIO()->Read(word_ + wordCount_, std::min(4 - wordCount_, maxBytes - total));
      // An error after some bytes were read returns the byte count instead; the error itself is
      // returned only when nothing was read in this call.
      if (read.IsError()) return total > 0 ? IoResult(static_cast<int32_t>(total)) : read;
      // A read of 0 bytes means no more input is available now.
      if (read.GetByteCount() == 0) break;
      total += static_cast<uint32_t>(read.GetByteCount());
      wordCount_ += static_cast<uint32_t>(read.GetByteCount());
      if (wordCount_ == 4) {
        wordCount_ = 0;
        // Little-endian decode: the bytes 0B 00 00 00 give what 11.
        const uint32_t what = static_cast<uint32_t>(word_[0]) | (static_cast<uint32_t>(word_[1]) << 8) |
                              (static_cast<uint32_t>(word_[2]) << 16) |
                              (static_cast<uint32_t>(word_[3]) << 24);
        receiver.CallMessageReceivedFromGateway(GetMessageFromPool(what), nullptr);
      }
    }
    return static_cast<int32_t>(total);
  }

  // Exposes the protected SetHosed to the tests.
  void MarkHosed() { SetHosed(); }

  // The synchronous loop goes on until this many Messages have come in (or, when 0, until the
  // output is drained, as the base does).
  uint32_t awaitedMessages = 0;
  // Records the synchronous hooks as they run ("begin", "msg", "end"), in call order.
  std::vector<std::string> synchronousCalls;

 protected:
  // Example: with awaitedMessages 2, the loop keeps running even after output drains, until two
  // Messages have passed through the synchronous message hook.
  bool IsStillAwaitingSynchronousMessagingReply() const override {
    if (awaitedMessages == 0) return AbstractMessageIOGateway::IsStillAwaitingSynchronousMessagingReply();
    return synchronousMessages_ < awaitedMessages;
  }
  // Counts the Message for the awaited total, then lets the base route it on to the receiver.
  void SynchronousMessageReceivedFromGateway(const MessageRef& msg, void* userData,
                                             AbstractGatewayMessageReceiver* receiver) override {
    ++synchronousMessages_;
    synchronousCalls.push_back("msg");
    AbstractMessageIOGateway::SynchronousMessageReceivedFromGateway(msg, userData, receiver);
  }
  void SynchronousBeginMessageReceivedFromGatewayBatch(
      AbstractGatewayMessageReceiver* receiver) override {
    synchronousCalls.push_back("begin");
    AbstractMessageIOGateway::SynchronousBeginMessageReceivedFromGatewayBatch(receiver);
  }
  void SynchronousEndMessageReceivedFromGatewayBatch(
      AbstractGatewayMessageReceiver* receiver) override {
    synchronousCalls.push_back("end");
    AbstractMessageIOGateway::SynchronousEndMessageReceivedFromGatewayBatch(receiver);
  }

 private:
  // Skips null queue entries and returns false once RemoveHead fails on an empty queue. Otherwise
  // it loads the Message's what into pending_ as 4 little-endian bytes and resets the offset.
  bool TakeNextMessage() {
    MessageRef next;
    while (!next) {
      if (GetMutableOutgoingMessageQueue().RemoveHead(&next).IsError()) return false;
    }
    pending_.clear();
    pendingOffset_ = 0;
    for (int shift = 0; shift < 32; shift += 8) pending_.push_back(static_cast<uint8_t>(next->what >> shift));
    return true;
  }

  std::vector<uint8_t> pending_;
  uint32_t pendingOffset_ = 0;
  uint8_t word_[4] = {0, 0, 0, 0};
  uint32_t wordCount_ = 0;
  uint32_t synchronousMessages_ = 0;
};

using WordGatewayRef = Ref<WordGateway>;

// Builds the byte stream WordGateway writes or reads for these what codes, 4 bytes each; 3 codes
// give 12 bytes.
std::vector<uint8_t> Words(const std::vector<uint32_t>& whats) {
  std::vector<uint8_t> bytes;
  for (const uint32_t what : whats) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(what >> shift));
  }
  return bytes;
}

class AbstractMessageIOGatewayTest : public ::testing::Test {
 protected:
  // Each test gets its own gateway, already attached to a fresh in-memory data I/O.
  AbstractMessageIOGatewayTest() : gateway_(new WordGateway), io_(new MemoryDataIO) {
    gateway_->SetDataIO(io_);
  }

  // Declared first, so it is constructed before, and destroyed after, the gateway and the data
  // I/O.
  CompleteSetupSystem setup_;
  WordGatewayRef gateway_;
  MemoryDataIORef io_;
};

// A gateway with no data I/O must default to stream mode, not hosed, flush-on-empty and ready for
// input, with no stall limit and no pulse.
TEST_F(AbstractMessageIOGatewayTest, StartsDetachedInStreamModeAndReadyForInput) {
  WordGatewayRef fresh(new WordGateway);
  EXPECT_FALSE(fresh->GetDataIO());
  EXPECT_EQ(fresh->GetPacketDataIO(), nullptr);
  EXPECT_EQ(fresh->GetMaximumPacketSize(), 0u);
  EXPECT_FALSE(fresh->IsHosed());
  EXPECT_TRUE(fresh->GetFlushOnEmpty());
  EXPECT_TRUE(fresh->IsReadyForInput());
  EXPECT_EQ(fresh->GetOutputStallLimit(), TIME_NEVER);
  EXPECT_EQ(fresh->GetPulseTime(PulseArgs(0, TIME_NEVER)), TIME_NEVER);
  fresh->Shutdown();     // harmless without a data I/O
  fresh->FlushOutput();  // likewise
}

// Null entries are accepted into the queue. A hosed gateway refuses new Messages with BadObject
// and leaves the queue untouched; Reset clears both the hosed flag and the queue.
TEST_F(AbstractMessageIOGatewayTest, HosedGatewayRefusesMessagesUntilReset) {
  ASSERT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(1)).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageRef()).IsOK()) << "null entries may stand in the queue";
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 2u);

  gateway_->MarkHosed();
  EXPECT_EQ(gateway_->AddOutgoingMessage(GetMessageFromPool(2)), BadObject);
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 2u) << "queue unchanged";

  gateway_->Reset();
  EXPECT_FALSE(gateway_->IsHosed());
  EXPECT_TRUE(gateway_->GetOutgoingMessageQueue().IsEmpty());
  EXPECT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(3)).IsOK());
}

// The sum of the flattened sizes of what is queued now.
uint64_t SumOfQueued(const AbstractMessageIOGateway& gateway) {
  uint64_t sum = 0;
  for (const MessageRef& msg : gateway.GetOutgoingMessageQueue()) {
    // Null entries add nothing to the sum.
    if (msg) sum += msg->FlattenedSize64();
  }
  return sum;
}

// Each field holds a 100-character string, so dropping one changes the flattened size by a visible
// amount.
MessageRef MessageWithFields(uint32_t what, std::initializer_list<const char*> names) {
  MessageRef msg = GetMessageFromPool(what);
  for (const char* name : names)
    EXPECT_TRUE(msg->AddString(name, std::string(100, 'x').c_str()).IsOK());
  return msg;
}

// Drops the field named by context; the Message leaves the queue once it is empty.
AbstractMessageIOGateway::QueuedMessageEdit DropField(Message& msg, void* context) {
  (void)msg.RemoveName(static_cast<const char*>(context));
  // Returning kRemove takes the now-empty Message out of the queue.
  return msg.GetNumNames() == 0 ? AbstractMessageIOGateway::QueuedMessageEdit::kRemove
                                : AbstractMessageIOGateway::QueuedMessageEdit::kKeep;
}

// The queue starts as [shared, Message 2, null, Message 3]. After each edit, the gateway's running
// byte count must equal a fresh sum over the queue.
TEST_F(AbstractMessageIOGatewayTest, QueuedByteCountIsExactAfterEveryEdit) {
  const MessageRef shared = MessageWithFields(1, {"a", "b"});
  ASSERT_TRUE(gateway_->AddOutgoingMessage(shared).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageWithFields(2, {"a", "b", "c"})).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageRef()).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageWithFields(3, {"c"})).IsOK());
  const uint64_t sharedSize = shared->FlattenedSize64();

  struct Step {
    const char* name;
    std::function<Status()> edit;
  };
  // Indices are the positions at the time of each step. Emptying index 3 removes that Message,
  // which leaves the null entry at 2. Removing the null entry and then index 0 leaves only Message
  // 2.
  const std::vector<Step> steps = {
      {"a field dropped",
       [&] { return gateway_->EditOutgoingMessageAt(1, &DropField, const_cast<char*>("b")); }},
      {"a shared Message edited",
       [&] { return gateway_->EditOutgoingMessageAt(0, &DropField, const_cast<char*>("a")); }},
      {"a Message emptied",
       [&] { return gateway_->EditOutgoingMessageAt(3, &DropField, const_cast<char*>("c")); }},
      {"a null entry removed", [&] { return gateway_->RemoveOutgoingMessageAt(2); }},
      {"the oldest removed", [&] { return gateway_->RemoveOutgoingMessageAt(0); }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.edit().IsOK()) << step.name;
    EXPECT_EQ(gateway_->GetNumOutgoingBytes(), SumOfQueued(*gateway_)) << step.name;
  }
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 1u);
  // Editing index 0 must not change `shared`, which the test still holds; its size and its two
  // names must stay as they were.
  EXPECT_EQ(shared->FlattenedSize64(), sharedSize) << "another holder's Message was changed";
  EXPECT_EQ(shared->GetNumNames(), 2u);

  // Only one entry remains, so index 5 is out of range for both removal and editing.
  EXPECT_EQ(gateway_->RemoveOutgoingMessageAt(5), BadArgument);
  EXPECT_EQ(gateway_->EditOutgoingMessageAt(5, &DropField, const_cast<char*>("a")), BadArgument);
  gateway_->ClearOutgoingMessages();
  EXPECT_EQ(gateway_->GetNumOutgoingBytes(), 0u);
  EXPECT_TRUE(gateway_->GetOutgoingMessageQueue().IsEmpty());
}

// A gateway used as a receiver puts each delivered Message into its own outgoing queue. Once the
// gateway is hosed, deliveries are dropped without error.
TEST_F(AbstractMessageIOGatewayTest, GatewayAsReceiverQueuesWhatItIsGiven) {
  gateway_->MessageReceivedFromGateway(GetMessageFromPool(5), nullptr);
  ASSERT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 1u);
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().Head()->what, 5u);

  gateway_->MarkHosed();
  gateway_->MessageReceivedFromGateway(GetMessageFromPool(6), nullptr);  // dropped quietly
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 1u);
}

// Messages decoded by gateway_ are delivered to forwarder, which queues them and writes the same 8
// bytes back out.
TEST_F(AbstractMessageIOGatewayTest, OneGatewaysInputFeedsAnothersOutput) {
  WordGatewayRef forwarder(new WordGateway);
  MemoryDataIORef forwarderIO(new MemoryDataIO);
  forwarder->SetDataIO(forwarderIO);
  io_->AppendInput(Words({11, 12}));

  const IoResult read = DoBracketedInput(*gateway_, *forwarder);
  EXPECT_EQ(read.GetByteCount(), 8);
  EXPECT_EQ(forwarder->DoOutput().GetByteCount(), 8);
  EXPECT_EQ(forwarderIO->GetOutput(), Words({11, 12}));
}

// Three queued Messages make 12 bytes. Exactly one flush is expected, and only when flush-on-empty
// is set and the write leaves nothing unsent; a partial write (6 of 12) or an empty write does not
// flush.
TEST_F(AbstractMessageIOGatewayTest, DoOutputFlushesOnceWhenAWriteEmptiesTheGateway) {
  struct Case {
    const char* name;
    uint32_t writeRoom;
    bool flushOnEmpty;
    int32_t expectedBytes;
    uint32_t expectedFlushes;
  };
  const Case cases[] = {
      {"everything written", MemoryDataIO::kUnlimited, true, 12, 1},
      {"nothing written", 0, true, 0, 0},
      {"partly written", 6, true, 6, 0},
      {"flush-on-empty cleared", MemoryDataIO::kUnlimited, false, 12, 0},
  };
  for (const Case& c : cases) {
    WordGatewayRef gateway(new WordGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    gateway->SetFlushOnEmpty(c.flushOnEmpty);
    io->SetWriteRoom(c.writeRoom);
    for (uint32_t what = 1; what <= 3; ++what) ASSERT_TRUE(gateway->AddOutgoingMessage(GetMessageFromPool(what)).IsOK());

    const IoResult result = gateway->DoOutput();
    EXPECT_TRUE(result.IsOK()) << c.name;
    EXPECT_EQ(result.GetByteCount(), c.expectedBytes) << c.name;
    EXPECT_EQ(io->numFlushes, c.expectedFlushes) << c.name;
  }
}

// The write error reaches the caller as IOError with byte count -1, and no flush follows.
TEST_F(AbstractMessageIOGatewayTest, DoOutputReturnsTheImplementationsErrorWithoutFlushing) {
  io_->writeError = IOError;
  ASSERT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(1)).IsOK());
  const IoResult result = gateway_->DoOutput();
  EXPECT_EQ(result.GetStatus(), IOError);
  EXPECT_EQ(result.GetByteCount(), -1);
  EXPECT_EQ(io_->numFlushes, 0u);
}

// The stall limit is read from the data I/O, and Shutdown and FlushOutput each reach it once.
TEST_F(AbstractMessageIOGatewayTest, ForwardsShutdownFlushAndStallLimitToTheDataIO) {
  io_->outputStallLimit = 1234;
  EXPECT_EQ(gateway_->GetOutputStallLimit(), 1234u);
  gateway_->Shutdown();
  gateway_->FlushOutput();
  EXPECT_EQ(io_->numShutdowns, 1u);
  EXPECT_EQ(io_->numFlushes, 1u);
}

// Reference counts are 2 while both the test and the gateway hold each object, and drop to 1 once
// the gateway is destroyed.
TEST_F(AbstractMessageIOGatewayTest, ReleasesItsDataIOAndQueuedMessagesWhenDestroyed) {
  MessageRef queued = GetMessageFromPool(9);
  ASSERT_TRUE(gateway_->AddOutgoingMessage(queued).IsOK());
  EXPECT_EQ(queued->GetRefCount(), 2u);
  EXPECT_EQ(io_->GetRefCount(), 2u);
  gateway_.Reset();
  EXPECT_EQ(queued->GetRefCount(), 1u);
  EXPECT_EQ(io_->GetRefCount(), 1u);
}

// A UDP data I/O switches the gateway to packet mode with that I/O's maximum packet size. A TCP
// data I/O switches it back to stream mode with the TCP default stall limit. A null data I/O
// clears everything.
TEST_F(AbstractMessageIOGatewayTest, SetDataIOChoosesPacketOrStreamMode) {
  ConstSocketRef udpSocket = CreateDatagramSocket(SocketFamily::IPv4);
  ASSERT_TRUE(udpSocket) << udpSocket.GetStatus().GetText();
  Ref<UDPSocketDataIO> udp(new UDPSocketDataIO(udpSocket, false));
  ConstSocketRef first;
  ConstSocketRef second;
  ASSERT_TRUE(CreateSocketPair(first, second).IsOK());
  Ref<TCPSocketDataIO> tcp(new TCPSocketDataIO(first, false));

  gateway_->SetDataIO(udp);
  EXPECT_EQ(gateway_->GetPacketDataIO(), udp.get());
  EXPECT_EQ(gateway_->GetMaximumPacketSize(), UDPSocketDataIO::kDefaultMaximumPacketSize);
  EXPECT_EQ(gateway_->GetOutputStallLimit(), TIME_NEVER);
  // Only the fixture still holds the in-memory data I/O after it is replaced.
  EXPECT_EQ(io_->GetRefCount(), 1u) << "the previous data I/O is released";

  gateway_->SetDataIO(tcp);
  EXPECT_EQ(gateway_->GetPacketDataIO(), nullptr);
  EXPECT_EQ(gateway_->GetMaximumPacketSize(), 0u);
  EXPECT_EQ(gateway_->GetOutputStallLimit(), TCPSocketDataIO::kDefaultOutputStallLimitMicros);

  gateway_->SetDataIO(udp);
  gateway_->SetDataIO(DataIORef());
  EXPECT_FALSE(gateway_->GetDataIO());
  EXPECT_EQ(gateway_->GetPacketDataIO(), nullptr);
  EXPECT_EQ(gateway_->GetMaximumPacketSize(), 0u);
}

// One input call brackets all of its deliveries with a single begin and end, and each Message is
// followed by its "after" call. A second call with no input must produce no journal entries at
// all.
TEST_F(AbstractMessageIOGatewayTest, OneInputCallDeliversItsMessagesInOneBatch) {
  JournalReceiver receiver;
  io_->AppendInput(Words({1, 2, 3}));
  const IoResult result = DoBracketedInput(*gateway_, receiver);
  EXPECT_EQ(result.GetByteCount(), 12);
  EXPECT_EQ(receiver.JoinedJournal(),
            "begin, msg 1, after 1, msg 2, after 2, msg 3, after 3, end");
  EXPECT_FALSE(receiver.IsBatchBegun());
  EXPECT_EQ(receiver.GetInputNestCount(), 0u);
  for (void* userData : receiver.userDatas) EXPECT_EQ(userData, nullptr);

  receiver.journal.clear();
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver).GetByteCount(), 0);
  EXPECT_TRUE(receiver.journal.empty()) << "a call that delivers nothing makes no batch: "
                                        << receiver.JoinedJournal();
}

// While the test holds the nest count at 1, two calls of 4 bytes (one word each) share one batch.
// "end" appears only when the count returns to 0.
TEST_F(AbstractMessageIOGatewayTest, NestedInputCallsShareTheOutermostBatch) {
  JournalReceiver receiver;
  io_->AppendInput(Words({1, 2}));
  receiver.IncrementInputNestCount();
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver, 4).GetByteCount(), 4);
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver, 4).GetByteCount(), 4);
  EXPECT_TRUE(receiver.IsBatchBegun());
  receiver.DecrementInputNestCount();
  EXPECT_EQ(receiver.JoinedJournal(), "begin, msg 1, after 1, msg 2, after 2, end");
}

// Without an enclosing input call no batch is opened, and a null Message is still delivered and
// followed by its "after" call.
TEST_F(AbstractMessageIOGatewayTest, DeliveryOutsideAnInputCallOpensNoBatch) {
  JournalReceiver receiver;
  receiver.CallMessageReceivedFromGateway(GetMessageFromPool(4));
  receiver.CallMessageReceivedFromGateway(MessageRef());
  EXPECT_EQ(receiver.JoinedJournal(), "msg 4, after 4, msg null, after null");
}

// Decrementing from 0 must abort with this message.
TEST_F(AbstractMessageIOGatewayTest, DecrementingTheNestCountBelowZeroIsAProgrammingError) {
  JournalReceiver receiver;
  EXPECT_DEATH(receiver.DecrementInputNestCount(), "NestCount Decremented to below zero!");
}

// ---- synchronous messaging ----

TEST_F(AbstractMessageIOGatewayTest, SynchronousMessagingNeedsADataIOWithSockets) {
  // A gateway without a data I/O, and one whose data I/O has no sockets, both fail with BadObject
  // before writing anything.
  WordGatewayRef detached(new WordGateway);
  ASSERT_TRUE(detached->AddOutgoingMessage(GetMessageFromPool(1)).IsOK());
  EXPECT_EQ(detached->ExecuteSynchronousMessaging(nullptr, 0), BadObject);

  ASSERT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(1)).IsOK());
  EXPECT_EQ(gateway_->ExecuteSynchronousMessaging(nullptr, 0), BadObject)
      << "a data I/O without sockets cannot be waited on";
  EXPECT_TRUE(io_->GetOutput().empty()) << "nothing is sent";
}

class AbstractMessageIOGatewaySynchronousTest : public AbstractMessageIOGatewayTest {
 protected:
  // The gateway uses near_; the test drives far_ directly as the peer.
  void SetUp() override {
    ASSERT_TRUE(CreateSocketPair(near_, far_).IsOK());
    gateway_->SetDataIO(DataIORef(new TCPSocketDataIO(near_, false)));
  }

  // Everything the far end has received (waiting up to the safety bound for `count` bytes).
  std::vector<uint8_t> ReadFromFarEnd(size_t count) {
    std::vector<uint8_t> bytes;
    const uint64_t deadline = GetMonotonicMicros() + kSafetyBoundMicros;
    // Each pass waits until far_ is readable and then receives, until count bytes have arrived or
    // the deadline passes.
    while (bytes.size() < count && GetMonotonicMicros() < deadline) {
      SocketWaitSet waitSet;
      EXPECT_TRUE(waitSet.WatchForRead(far_).IsOK());
      EXPECT_TRUE(waitSet.WaitForEvents(deadline).IsOK());
      uint8_t buffer[256];
      const IoResult got = ReceiveStreamData(far_, buffer, sizeof(buffer));
      // A receive error, such as a closed near end, ends collection with whatever has arrived so
      // far.
      if (got.IsError()) break;
      bytes.insert(bytes.end(), buffer, buffer + got.GetByteCount());
    }
    return bytes;
  }

  // The whole buffer must go out in one send, or the test fails.
  void WriteToFarEnd(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(SendStreamData(far_, bytes.data(), static_cast<uint32_t>(bytes.size())).GetByteCount(),
              static_cast<int32_t>(bytes.size()));
  }

  ConstSocketRef near_;
  ConstSocketRef far_;
};

// With a timeout of 0 and output still pending, the loop gives up with TimedOut, and the Message
// stays queued.
TEST_F(AbstractMessageIOGatewaySynchronousTest, TimeoutZeroWithOutputPendingTimesOutAtOnce) {
  ASSERT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(1)).IsOK());
  EXPECT_EQ(gateway_->ExecuteSynchronousMessaging(nullptr, 0), TimedOut);
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 1u) << "unsent Messages stay queued";
}

// With nothing to send and nothing awaited, the loop succeeds at once, before the timeout of 0
// matters.
TEST_F(AbstractMessageIOGatewaySynchronousTest, NothingAwaitedReturnsAtOnceEvenWithTimeoutZero) {
  EXPECT_TRUE(gateway_->ExecuteSynchronousMessaging(nullptr, 0).IsOK());
}

// With a null receiver the loop only writes until the queue drains. The peer's word 77 must still
// be in the socket afterwards.
TEST_F(AbstractMessageIOGatewaySynchronousTest, WithoutAReceiverItWritesUntilDrainedAndNeverReads) {
  WriteToFarEnd(Words({77}));  // waiting to be read; must stay unread
  for (uint32_t what = 1; what <= 3; ++what) ASSERT_TRUE(gateway_->AddOutgoingMessage(GetMessageFromPool(what)).IsOK());

  EXPECT_TRUE(gateway_->ExecuteSynchronousMessaging(nullptr, kSafetyBoundMicros).IsOK());
  EXPECT_FALSE(gateway_->HasBytesToOutput());
  EXPECT_EQ(ReadFromFarEnd(12), Words({1, 2, 3}));

  JournalReceiver receiver;
  // Those 4 bytes are word 77, still unread in the socket.
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver).GetByteCount(), 4) << "the peer's bytes were left unread";
}

TEST_F(AbstractMessageIOGatewaySynchronousTest,
       WithAReceiverDeliveriesGoThroughTheSynchronousHooks) {
  // This keeps the loop reading until both of the peer's Messages have passed through the
  // synchronous message hook.
  gateway_->awaitedMessages = 2;
  WriteToFarEnd(Words({21, 22}));
  JournalReceiver receiver;

  EXPECT_TRUE(gateway_->ExecuteSynchronousMessaging(&receiver, kSafetyBoundMicros).IsOK());
  ASSERT_EQ(receiver.messages.size(), 2u);
  EXPECT_EQ(receiver.messages[0]->what, 21u);
  EXPECT_EQ(receiver.messages[1]->what, 22u);
  ASSERT_GE(gateway_->synchronousCalls.size(), 4u);
  EXPECT_EQ(gateway_->synchronousCalls.front(), "begin");
  EXPECT_EQ(gateway_->synchronousCalls.back(), "end");
  // The caller's receiver sees the same begin/end bracketing that the hooks recorded.
  EXPECT_EQ(receiver.journal.front(), "begin");
  EXPECT_EQ(receiver.journal.back(), "end");
}

// With no awaited data able to arrive, the closed peer turns the read into an error that ends the
// loop, and nothing is delivered.
TEST_F(AbstractMessageIOGatewaySynchronousTest, AClosedPeerEndsTheLoopWithTheReadError) {
  gateway_->awaitedMessages = 1;
  far_.Reset();  // the peer goes away
  JournalReceiver receiver;
  EXPECT_TRUE(gateway_->ExecuteSynchronousMessaging(&receiver, kSafetyBoundMicros).IsError());
  EXPECT_TRUE(receiver.messages.empty());
}

}  // namespace
}  // namespace kit
