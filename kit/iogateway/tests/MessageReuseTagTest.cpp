/*
 * Tests that a reuse tag on a Message lets several gateways send one flattened frame. The first
 * gateway to flatten a tagged Message stores its frame in the tag, and later gateways send that
 * frame instead of building one. A frame that depends on one connection's compression history is
 * not stored. Each Connection pairs a CountingGateway with in-memory output, so a test can count
 * the frames built and decode what the peer got. The cases cover plain sharing, chained zlib
 * frames, a plain frame reused by a compressing gateway, and independent datagram frames that
 * stream gateways must not reuse.
 */
#include "kit/iogateway/MessageReuseTag.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "kit/zlib/ZLibCodec.h"
#include "testing/dataio/MemoryDataIO.h"
#include "testing/dataio/MemoryPacketDataIO.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using gateway_testing::Bytes;
using gateway_testing::DecodeFrames;
using gateway_testing::MakeMessage;
using gateway_testing::WordAt;
using orvane::testing::LogCapture;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;
using orvane::testing::MemoryPacketDataIO;
using orvane::testing::MemoryPacketDataIORef;

// A gateway that counts how often it builds a frame itself.
class CountingGateway : public MessageIOGateway {
 public:
  explicit CountingGateway(uint32_t encoding) : MessageIOGateway(encoding) {}
  // Only frames built by this gateway pass through here; a frame taken from the tag skips this
  // override, so framesBuilt shows whether reuse happened.
  ByteBufferRef FlattenHeaderAndMessage(const MessageRef& msg) override {
    ++framesBuilt;
    return MessageIOGateway::FlattenHeaderAndMessage(msg);
  }
  uint32_t framesBuilt = 0;
};

// One connection: a gateway and the bytes its peer has received.
struct Connection {
  // Output accumulates in io across every Send, so PeerReceived decodes the connection's whole
  // history in order.
  explicit Connection(uint32_t encoding) : gateway(new CountingGateway(encoding)), io(new MemoryDataIO) {
    gateway->SetDataIO(io);
  }
  void Send(const MessageRef& msg) {
    // A failed ASSERT in this helper returns only from Send, but it still marks the running test
    // as failed.
    ASSERT_TRUE(gateway->AddOutgoingMessage(msg).IsOK());
    ASSERT_TRUE(gateway->DoOutput().IsOK());
  }
  // Everything the peer decodes from the whole stream; the peer must not get hosed.
  std::vector<MessageRef> PeerReceived() const {
    // Because hosed starts true, the expectation passes only if DecodeFrames sets it to false.
    bool hosed = true;
    std::vector<MessageRef> msgs = DecodeFrames(io->GetOutput(), &hosed);
    EXPECT_FALSE(hosed) << "the peer could not follow the stream";
    return msgs;
  }

  Ref<CountingGateway> gateway;
  MemoryDataIORef io;
};

// What a peer should receive: the Message without its (never flattened) tag field.
Message WithoutTag(const MessageRef& msg) {
  // Works on a copy so the caller's Message keeps its tag; the status is ignored because a missing
  // field is fine.
  Message copy(*msg);
  (void)copy.RemoveName(FIELD_MESSAGE_REUSE_TAG);
  return copy;
}

MessageReuseTagRef TagOf(const MessageRef& msg) { return msg->GetTag<MessageReuseTag>(FIELD_MESSAGE_REUSE_TAG); }

class MessageReuseTagTest : public ::testing::Test {
 protected:
  // As a member, it is built before each test body and torn down after it.
  CompleteSetupSystem setup_;
};

TEST_F(MessageReuseTagTest, AddMessageReuseTagAddsOneTagOnce) {
  EXPECT_EQ(AddMessageReuseTag(MessageRef()), BadArgument);
  const MessageRef msg = MakeMessage(1);
  ASSERT_TRUE(AddMessageReuseTag(msg).IsOK());
  const MessageReuseTagRef tag = TagOf(msg);
  ASSERT_TRUE(tag);
  // A new tag holds no frame until some gateway flattens the Message.
  EXPECT_FALSE(tag->GetFrame());
  ASSERT_TRUE(AddMessageReuseTag(msg).IsOK());
  EXPECT_EQ(TagOf(msg), tag) << "a second call changes nothing";
  // After two calls there is still exactly one tag-typed field.
  EXPECT_EQ(msg->GetNumNames(TYPE_TAG), 1u);
}

TEST_F(MessageReuseTagTest, AddMessageReuseTagReportsOutOfMemory) {
  const MessageRef msg = MakeMessage(1);
  LogCapture log;
  log.SilenceConsole();
  // The tag itself comes from the heap; what can run out here is the field's pooled storage.
  ObjectPoolFailureInjection::Scope failAll(100);
  const Status status = AddMessageReuseTag(msg);
  // Success is allowed, but a failure must be OutOfMemory and must leave no half-added field.
  if (status.IsError()) {
    EXPECT_EQ(status, OutOfMemory);
    EXPECT_FALSE(msg->HasName(FIELD_MESSAGE_REUSE_TAG));
  }
}

TEST_F(MessageReuseTagTest, PlainGatewaysSendTheFrameTheFirstOneBuilt) {
  Connection first(MESSAGE_ENCODING_DEFAULT);
  Connection second(MESSAGE_ENCODING_DEFAULT);
  const MessageRef msg = MakeMessage(1, 2000);
  ASSERT_TRUE(AddMessageReuseTag(msg).IsOK());
  first.Send(msg);
  second.Send(msg);
  // The sum is 1 because whichever gateway flattened first stored the frame and the other sent it
  // unchanged.
  EXPECT_EQ(first.gateway->framesBuilt + second.gateway->framesBuilt, 1u);
  EXPECT_EQ(first.io->GetOutput(), second.io->GetOutput());
  ASSERT_TRUE(TagOf(msg)->GetFrame());
  ASSERT_EQ(second.PeerReceived().size(), 1u);
  // Compared against the tagless copy, since the peer never sees the tag field.
  EXPECT_EQ(*second.PeerReceived()[0], WithoutTag(msg)) << "the tag field itself is never sent";
}

TEST_F(MessageReuseTagTest, FramesOfAConnectionsCompressionStreamAreNotShared) {
  // Both connections have history in their own streams before the broadcast.
  Connection first(MESSAGE_ENCODING_ZLIB_5);
  Connection second(MESSAGE_ENCODING_ZLIB_5);
  // Earlier messages give each zlib stream its own history, so each stream compresses the
  // broadcast differently.
  first.Send(MakeMessage(1, 800));
  second.Send(MakeMessage(2, 900));
  const MessageRef broadcast = MakeMessage(3, 1000);
  ASSERT_TRUE(AddMessageReuseTag(broadcast).IsOK());
  first.Send(broadcast);
  second.Send(broadcast);
  first.Send(MakeMessage(4, 800));
  second.Send(MakeMessage(5, 800));

  // A frame chained to one stream stays out of the tag.
  EXPECT_FALSE(TagOf(broadcast)->GetFrame()) << "a chained block belongs to one connection";
  // Message 2, the broadcast and message 5 were each built by this gateway.
  EXPECT_EQ(second.gateway->framesBuilt, 3u) << "the second connection built its own frame";
  const std::vector<MessageRef> atFirst = first.PeerReceived();
  const std::vector<MessageRef> atSecond = second.PeerReceived();
  ASSERT_EQ(atFirst.size(), 3u);
  ASSERT_EQ(atSecond.size(), 3u);
  EXPECT_EQ(*atFirst[1], WithoutTag(broadcast));
  EXPECT_EQ(*atSecond[1], WithoutTag(broadcast));
  // The message after the broadcast still decodes, so the peer's stream stayed in step.
  EXPECT_EQ(atSecond[2]->what, 5u);
}

TEST_F(MessageReuseTagTest, APlainFrameIsSharedWithCompressingGatewaysToo) {
  Connection plain(MESSAGE_ENCODING_DEFAULT);
  Connection compressing(MESSAGE_ENCODING_ZLIB_7);
  compressing.Send(MakeMessage(1, 800));
  const MessageRef broadcast = MakeMessage(2, 1000);
  ASSERT_TRUE(AddMessageReuseTag(broadcast).IsOK());
  plain.Send(broadcast);
  // Marks where the broadcast's frame starts in the compressing connection's output.
  const size_t before = compressing.io->GetOutput().size();
  compressing.Send(broadcast);
  compressing.Send(MakeMessage(3, 800));

  // The two frames are messages 1 and 3; the broadcast went out as the stored plain frame.
  EXPECT_EQ(compressing.gateway->framesBuilt, 2u) << "the broadcast's frame was not built again";
  // The word 4 bytes into the broadcast's frame equals MESSAGE_ENCODING_DEFAULT: an uncompressed
  // frame sits between compressed ones, and the peer still follows.
  EXPECT_EQ(WordAt(compressing.io->GetOutput(), before + 4), MESSAGE_ENCODING_DEFAULT);
  const std::vector<MessageRef> received = compressing.PeerReceived();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(*received[1], WithoutTag(broadcast));
  EXPECT_EQ(received[2]->what, 3u);
}

TEST_F(MessageReuseTagTest, IndependentDatagramFramesAreSharedOnlyByGatewaysThatSendIndependentFrames) {
  // Packet gateways write through MemoryPacketDataIO, which records each datagram in written.
  MessageIOGatewayRef packetA(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_6));
  MessageIOGatewayRef packetB(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_6));
  MemoryPacketDataIORef ioA(new MemoryPacketDataIO);
  MemoryPacketDataIORef ioB(new MemoryPacketDataIO);
  packetA->SetDataIO(ioA);
  packetB->SetDataIO(ioB);
  Connection stream(MESSAGE_ENCODING_ZLIB_6);
  stream.Send(MakeMessage(1, 800));

  const MessageRef broadcast = MakeMessage(2, 1000);
  ASSERT_TRUE(AddMessageReuseTag(broadcast).IsOK());
  for (const MessageIOGatewayRef& gateway : {packetA, packetB}) {
    ASSERT_TRUE(gateway->AddOutgoingMessage(broadcast).IsOK());
    ASSERT_TRUE(gateway->DoOutput().IsOK());
  }
  ASSERT_EQ(ioA->written.size(), 1u);
  ASSERT_EQ(ioB->written.size(), 1u);
  // Identical datagrams show the second packet gateway sent the frame the first one stored.
  EXPECT_EQ(ioA->written[0].bytes, ioB->written[0].bytes);
  ASSERT_TRUE(TagOf(broadcast)->GetFrame());
  // The word at byte 8 is the independent-block magic, so this frame inflates on its own.
  EXPECT_EQ(WordAt(ioA->written[0].bytes, 8), ZLibCodec::kIndependentBlockMagic);

  // A stream gateway must not send it: the block would reset its peer's inflate stream under the
  // chained frames that follow.
  stream.Send(broadcast);
  stream.Send(MakeMessage(3, 800));
  // The stream gateway built all three frames, including the broadcast's, rather than reuse the
  // independent block.
  EXPECT_EQ(stream.gateway->framesBuilt, 3u);
  const std::vector<MessageRef> received = stream.PeerReceived();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(*received[1], WithoutTag(broadcast));
  EXPECT_EQ(received[2]->what, 3u);
}

}  // namespace
}  // namespace kit
