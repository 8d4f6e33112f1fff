/*
 * Tests MessageIOGateway over a memory-backed DataIO and, at the end, over a loopback TCP pair.
 * The areas covered are the 8-byte frame header (size word, then encoding word), optional zlib
 * compression whose deflate stream carries on from frame to frame, input split by read sizes and
 * byte budgets, and output resumed across partial writes. Most tests attach a MemoryDataIO, append
 * bytes with AppendInput, and drive reads through DoBracketedInput into a JournalReceiver, which
 * records each Message and callback. A bad header, malformed body, failed allocation, write error
 * or closed peer hoses the gateway: later calls fail and nothing is delivered until Reset, which
 * keeps settings such as the encoding and incoming limit. Three limits are kept apart: the maximum
 * incoming size hoses, the size limit holds input until raised, and the refusal limit drops one
 * Message and goes on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/dataio/MemoryDataIO.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using gateway_testing::BytesOf;
using gateway_testing::ConnectLoopbackPair;
using gateway_testing::FramesOf;
using gateway_testing::Header;
using gateway_testing::MakeMessage;
using gateway_testing::WordAt;
using gateway_testing::DoBracketedInput;
using gateway_testing::JournalReceiver;
using gateway_testing::kSafetyBoundMicros;
using gateway_testing::PumpUntil;
using orvane::testing::LogCapture;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;
using gateway_testing::Bytes;

constexpr uint32_t kEncodingColon = MESSAGE_ENCODING_DEFAULT + 10;  // 'Enc:', the code after 'Enc9'
constexpr uint32_t kEncodingXXXX = 0x58585858;                      // 'XXXX'

// Fixture that gives each test a fresh gateway already wired to an empty MemoryDataIO, plus a
// journal receiver shared by the ReadAll helper and the test body.
class MessageIOGatewayTest : public ::testing::Test {
 protected:
  // The gateway and the DataIO are attached here, so a test only appends input or reads output;
  // tests that need other settings or read sizes build their own pair instead.
  MessageIOGatewayTest() : gateway_(new MessageIOGateway), io_(new MemoryDataIO) {
    gateway_->SetDataIO(io_);
  }

  // Feeds bytes to the gateway and reads with unlimited budgets until nothing moves.
  void ReadAll(const Bytes& bytes) {
    // Input is appended before reading, so ReadAll({}) appends nothing and only lets the gateway
    // work through bytes it already holds.
    io_->AppendInput(bytes);
    // The loop stops at the first error or at the first call that reports zero bytes; the guard
    // only stops a gateway that keeps reporting progress from looping forever.
    for (int guard = 0; guard < 1000000; ++guard) {
      const IoResult result = DoBracketedInput(*gateway_, receiver_);
      if (result.IsError() || result.GetByteCount() == 0) return;
    }
  }

  // Declared before the gateway and the DataIO, so it is constructed before them and destroyed
  // after them, by the language's member order.
  CompleteSetupSystem setup_;
  MessageIOGatewayRef gateway_;
  MemoryDataIORef io_;
  // Collects every delivered Message and the begin/after/end callbacks in order; tests compare
  // against it after each call.
  JournalReceiver receiver_;
};

// ---- frame format ----

TEST_F(MessageIOGatewayTest, PlainFrameIsSizeEncodingAndFlattenedMessage) {
  // Header word 0 is the flattened size of the body alone, so a frame is always 8 bytes longer
  // than the Message it carries.
  const MessageRef msg = MakeMessage(7);
  const Bytes frame = BytesOf(gateway_->FlattenHeaderAndMessage(msg));
  ASSERT_EQ(frame.size(), 8u + msg->FlattenedSize());
  EXPECT_EQ(WordAt(frame, 0), msg->FlattenedSize());
  // The encoding bytes are checked one by one, so the byte order on the wire is pinned and not
  // only the value that WordAt reads back.
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 8), (Bytes{0x30, 0x63, 0x6E, 0x45}));
  Bytes body(msg->FlattenedSize());
  msg->FlattenToBytes(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.end()), body);
  EXPECT_EQ(gateway_->GetHeaderSize(), 8u);
  // A null Message yields a null buffer, not an empty frame.
  EXPECT_FALSE(gateway_->FlattenHeaderAndMessage(MessageRef()));
}

TEST_F(MessageIOGatewayTest, OnlyEncodingsOneToNineCompressAndOnlyFramesOf32BytesOrMore) {
  // With no fields this Message makes a frame below kMinimumCompressedFrameSize, so even encoding
  // 9 falls back to the plain word for it.
  const MessageRef tiny = GetMessageFromPool(1);  // a 20-byte frame
  const MessageRef small = GetMessageFromPool(2);
  ASSERT_TRUE(small->AddInt8("", 1).IsOK());      // the smallest frame with a field
  // Guards the case table: if the minimum ever rose above this frame, the "small frame" case would
  // stop testing compression.
  ASSERT_GE(8 + small->FlattenedSize(), MessageIOGateway::kMinimumCompressedFrameSize);
  struct Case {
    const char* name;
    uint32_t encoding;
    MessageRef msg;
    uint32_t expectedWord;
  };
  // Each case names the encoding set on the gateway and the word expected on the wire; encodings
  // outside 1 to 9 (including zero and unknown codes) go out as the default encoding.
  const Case cases[] = {
      {"tiny frame under Enc9", MESSAGE_ENCODING_ZLIB_9, tiny, MESSAGE_ENCODING_DEFAULT},
      {"small frame under Enc9", MESSAGE_ENCODING_ZLIB_9, small, MESSAGE_ENCODING_ZLIB_9},
      {"Enc0", MESSAGE_ENCODING_DEFAULT, MakeMessage(3), MESSAGE_ENCODING_DEFAULT},
      {"Enc1", MESSAGE_ENCODING_ZLIB_1, MakeMessage(3), MESSAGE_ENCODING_ZLIB_1},
      {"Enc5", MESSAGE_ENCODING_ZLIB_5, MakeMessage(3), MESSAGE_ENCODING_ZLIB_5},
      {"Enc:", kEncodingColon, MakeMessage(3), MESSAGE_ENCODING_DEFAULT},
      {"XXXX", kEncodingXXXX, MakeMessage(3), MESSAGE_ENCODING_DEFAULT},
      {"zero", 0, MakeMessage(3), MESSAGE_ENCODING_DEFAULT},
  };
  for (const Case& c : cases) {
    MessageIOGatewayRef gateway(new MessageIOGateway(c.encoding));
    // The getter returns the encoding exactly as set, even an unusable one; the fallback happens
    // per frame when it is built.
    EXPECT_EQ(gateway->GetOutgoingEncoding(), c.encoding);
    const Bytes frame = BytesOf(gateway->FlattenHeaderAndMessage(c.msg));
    ASSERT_GE(frame.size(), 8u) << c.name;
    EXPECT_EQ(WordAt(frame, 4), c.expectedWord) << c.name;
    // Compressed or not, the size word counts the bytes after the 8-byte header.
    EXPECT_EQ(WordAt(frame, 0), frame.size() - 8) << c.name;
    if (c.expectedWord != MESSAGE_ENCODING_DEFAULT) {
      // Bounds the compressed frame to at most 64 bytes more than the plain one, so compression of
      // these small Messages never costs much.
      EXPECT_LT(frame.size(), 8u + c.msg->FlattenedSize() + 64) << c.name;
      EXPECT_EQ(WordAt(frame, 8), ZLIB_BLOCK_MAGIC) << c.name << ": a stream frame continues the stream";
    }
  }
}

TEST_F(MessageIOGatewayTest, GetBodySizeReadsTheSizeAsSignedAndRefusesUnknownEncodings) {
  struct Case {
    uint32_t size;
    uint32_t encoding;
    int32_t expected;
  };
  // 0x80000000 comes back as INT32_MIN, so the word is read as signed; any encoding word outside
  // the default to default+9 gives -1 whatever the size, including one below the default.
  const Case cases[] = {
      {100, MESSAGE_ENCODING_DEFAULT, 100},   {100, MESSAGE_ENCODING_ZLIB_9, 100},
      {0x80000000u, MESSAGE_ENCODING_DEFAULT, INT32_MIN}, {100, kEncodingColon, -1},
      {100, kEncodingXXXX, -1},               {100, MESSAGE_ENCODING_DEFAULT - 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway_->GetBodySize(Header(c.size, c.encoding).data()), c.expected)
        << c.size << " / " << std::hex << c.encoding;
  }
}

// ---- input ----

TEST_F(MessageIOGatewayTest, FrameFedOneBytePerReadYieldsExactlyOneMessage) {
  // The same one-byte-per-read run is made for a plain frame and a compressed one.
  for (const uint32_t encoding : {MESSAGE_ENCODING_DEFAULT, MESSAGE_ENCODING_ZLIB_6}) {
    MessageIOGatewayRef gateway(new MessageIOGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    // Every read returns at most one byte, so the frame passes through every partial-header and
    // partial-body state.
    io->SetMaxBytesPerRead(1);
    const MessageRef msg = MakeMessage(5, 3000);
    const Bytes frame = FramesOf({msg}, encoding);
    io->AppendInput(frame);
    JournalReceiver receiver;
    uint32_t calls = 0;
    // The call cap only ends a gateway that stops making progress.
    while (io->GetNumInputBytesLeft() > 0 && calls < 100000) {
      const IoResult result = DoBracketedInput(*gateway, receiver);
      // A call goes on with the body once the header is complete, so it may take two bytes.
      ASSERT_GE(result.GetByteCount(), 1) << "call " << calls;
      ASSERT_LE(result.GetByteCount(), 2) << "call " << calls;
      ++calls;
      // No Message may be delivered before the last byte of the frame has been read.
      if (io->GetNumInputBytesLeft() > 0) {
        ASSERT_TRUE(receiver.messages.empty()) << "delivered early";
      }
    }
    // With one byte per read, at least as many reads as frame bytes are needed.
    EXPECT_GE(io->numReads, frame.size()) << "every read moved at most one byte";
    ASSERT_EQ(receiver.messages.size(), 1u);
    EXPECT_EQ(*receiver.messages[0], *msg);
    // Once the input is drained, a further call moves nothing and delivers nothing again.
    EXPECT_EQ(DoBracketedInput(*gateway, receiver).GetByteCount(), 0);
    EXPECT_EQ(receiver.messages.size(), 1u);
    EXPECT_FALSE(gateway->IsHosed());
  }
}

TEST_F(MessageIOGatewayTest, ArbitrarySplitsWithinBudgetsYieldEveryMessageOnce) {
  // Sizes range from an empty pooled Message to a 70,000-byte text, so frames span many budgets.
  const std::vector<MessageRef> msgs = {MakeMessage(1, 10), MakeMessage(2, 2500), MakeMessage(3, 70000),
                                        GetMessageFromPool(4)};
  const Bytes stream = FramesOf(msgs, MESSAGE_ENCODING_DEFAULT);
  // Budgets sit on either side of the 8-byte header and of 2048, plus one large budget.
  const uint32_t budgets[] = {1, 2, 3, 5, 7, 8, 9, 13, 100, 2047, 2048, 2049, 65536};
  for (const uint32_t budget : budgets) {
    MessageIOGatewayRef gateway(new MessageIOGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    io->AppendInput(stream);
    JournalReceiver receiver;
    while (io->GetNumInputBytesLeft() > 0) {
      // The count read before the call lets the test compare the reported byte count with what
      // actually left the DataIO.
      const size_t before = io->GetNumInputBytesRead();
      const IoResult result = DoBracketedInput(*gateway, receiver, budget);
      ASSERT_TRUE(result.IsOK()) << "budget " << budget;
      ASSERT_GT(result.GetByteCount(), 0) << "budget " << budget;
      ASSERT_LE(static_cast<uint32_t>(result.GetByteCount()), budget) << "budget exceeded";
      ASSERT_EQ(io->GetNumInputBytesRead() - before, static_cast<size_t>(result.GetByteCount()));
      // The gateway never asks the DataIO for more than the budget in one read, not just in total.
      ASSERT_LE(io->largestReadRequest, budget);
    }
    ASSERT_EQ(receiver.messages.size(), msgs.size()) << "budget " << budget;
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(*receiver.messages[i], *msgs[i]) << "budget " << budget;
  }
}

TEST_F(MessageIOGatewayTest, ABudgetOfFiveReadsFiveHeaderBytesAndTheNextCallGoesOn) {
  // With a budget of 5, the first call reads five of the eight header bytes and cannot deliver.
  const MessageRef msg = MakeMessage(9);
  io_->AppendInput(FramesOf({msg}, MESSAGE_ENCODING_DEFAULT));
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver_, 5).GetByteCount(), 5);
  EXPECT_EQ(io_->GetNumInputBytesRead(), 5u);
  EXPECT_TRUE(receiver_.messages.empty());
  // The second call, unbounded, finishes the header and body from where the first stopped.
  EXPECT_GT(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 0);
  ASSERT_EQ(receiver_.messages.size(), 1u);
  EXPECT_EQ(*receiver_.messages[0], *msg);
}

TEST_F(MessageIOGatewayTest, SeveralFramesInOneCallFormOneBatch) {
  // Three compressed frames share one deflate stream and are all available to one call.
  io_->AppendInput(FramesOf({MakeMessage(1), MakeMessage(2), MakeMessage(3)}, MESSAGE_ENCODING_ZLIB_3));
  EXPECT_GT(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 0);
  // A single begin/end bracket surrounds all three messages, each followed by its own
  // after-callback.
  EXPECT_EQ(receiver_.JoinedJournal(), "begin, msg 1, after 1, msg 2, after 2, msg 3, after 3, end");
  // DoBracketedInput passes no user data, so each recorded pointer is null.
  for (void* userData : receiver_.userDatas) EXPECT_EQ(userData, nullptr);
}

TEST_F(MessageIOGatewayTest, BadHeadersHoseTheGatewayAndDeliverNothingUntilReset) {
  struct Case {
    const char* name;
    Bytes header;
    uint32_t limit;
    bool logsOutOfRange;
  };
  // The default limit applies unless a case raises or lowers it through SetMaxIncomingMessageSize.
  const uint32_t defaultLimit = MessageIOGateway::kDefaultMaxIncomingMessageSize;
  // A body size of zero hoses without the out-of-range log, so only the other cases check the log
  // text.
  const Case cases[] = {
      {"encoding Enc:", Header(100, kEncodingColon), defaultLimit, true},
      {"encoding XXXX", Header(100, kEncodingXXXX), defaultLimit, true},
      {"body size 0", Header(0, MESSAGE_ENCODING_DEFAULT), defaultLimit, false},
      {"body size 2^31", Header(0x80000000u, MESSAGE_ENCODING_DEFAULT), 0xFFFFFFFF, true},
      {"body size all ones", Header(0xFFFFFFFFu, MESSAGE_ENCODING_ZLIB_1), 0xFFFFFFFF, true},
      {"above the default limit", Header(defaultLimit + 1, MESSAGE_ENCODING_DEFAULT), defaultLimit, true},
      {"above a set limit", Header(1001, MESSAGE_ENCODING_DEFAULT), 1000, true},
  };
  const MessageRef good = MakeMessage(42);
  for (const Case& c : cases) {
    // Each case captures its own log, so one case's messages cannot satisfy another's check.
    LogCapture log;
    MessageIOGatewayRef gateway(new MessageIOGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    gateway->SetMaxIncomingMessageSize(c.limit);
    io->AppendInput(c.header);
    // A valid frame behind the bad header shows that hosing stops all later delivery, not only the
    // bad frame.
    io->AppendInput(FramesOf({good}, MESSAGE_ENCODING_DEFAULT));  // must not be reached
    JournalReceiver receiver;

    const IoResult first = DoBracketedInput(*gateway, receiver);
    // The call reads exactly the eight header bytes, reports them, and then stops.
    EXPECT_EQ(first.GetByteCount(), 8) << c.name << ": the header bytes were read";
    EXPECT_TRUE(gateway->IsHosed()) << c.name;
    const IoResult second = DoBracketedInput(*gateway, receiver);
    EXPECT_EQ(second.GetStatus(), IOError) << c.name;
    // After hosing, input calls fail with IOError and a count of -1 instead of reading on.
    EXPECT_EQ(second.GetByteCount(), -1) << c.name;
    EXPECT_TRUE(receiver.messages.empty()) << c.name;
    // A hosed gateway also reports nothing to send and refuses new outgoing Messages with
    // BadObject.
    EXPECT_FALSE(gateway->HasBytesToOutput()) << c.name;
    EXPECT_EQ(gateway->AddOutgoingMessage(good), BadObject) << c.name;
    if (c.logsOutOfRange) {
      // The size word is reinterpreted as signed, as GetBodySize does, so the all-ones word shows
      // as -1.
      const int32_t signedSize = static_cast<int32_t>(WordAt(c.header, 0));
      // The unsigned subtraction wraps for any word below the default, so only offsets 0 to 9
      // count as known. For example, 2^31 under the default encoding shows as -2147483648, while
      // an unknown encoding such as Enc: shows -1.
      const int32_t shown = (WordAt(c.header, 4) - MESSAGE_ENCODING_DEFAULT <= 9) ? signedSize : -1;
      const std::string expected = "bodySize " + std::to_string(shown) + " is out of range, limit is " +
                                   std::to_string(c.limit) + "\n";
      EXPECT_TRUE(log.Contains(LogLevel::Debug, expected)) << c.name << ": " << log.Dump();
      EXPECT_TRUE(log.Contains(LogLevel::Debug, "MessageIOGateway ")) << c.name;
    }

    // Reset clears the hosed state but keeps the limit; a fresh DataIO is attached because the old
    // one still holds the unread good frame.
    gateway->Reset();
    EXPECT_FALSE(gateway->IsHosed());
    JournalReceiver after;
    MemoryDataIORef fresh(new MemoryDataIO);
    gateway->SetDataIO(fresh);
    // A compressed frame after Reset shows that the inflate side also starts clean.
    fresh->AppendInput(FramesOf({good}, MESSAGE_ENCODING_ZLIB_2));
    EXPECT_GT(DoBracketedInput(*gateway, after).GetByteCount(), 0) << c.name;
    ASSERT_EQ(after.messages.size(), 1u) << c.name << ": works again after Reset";
    EXPECT_EQ(*after.messages[0], *good);
  }
}

TEST_F(MessageIOGatewayTest, LargeFrameBufferGrowsWithArrivingBytesNotWithTheHeaderWord) {
  // Raising the limit to all ones lets the two-billion-byte header pass the size check, so the
  // test reaches buffer growth.
  gateway_->SetMaxIncomingMessageSize(0xFFFFFFFF);
  io_->AppendInput(Header(2000000000u, MESSAGE_ENCODING_DEFAULT));
  io_->AppendInput(Bytes(100000, 0x41));
  const IoResult result = DoBracketedInput(*gateway_, receiver_);
  // All of the header and body bytes offered are consumed in one call even though the frame is far
  // from complete.
  EXPECT_EQ(result.GetByteCount(), 8 + 100000);
  EXPECT_FALSE(gateway_->IsHosed()) << "a frame still arriving is no fault";
  // Reads only ever fill room the gateway has made; the first body read was no bigger than the
  // initial buffer, so no buffer of the announced size was allocated.
  EXPECT_LE(io_->largestReadRequest, MessageIOGateway::kLargeFrameInitialBufferSize);
  EXPECT_TRUE(receiver_.messages.empty());
}

TEST_F(MessageIOGatewayTest, LargeMessagesArriveIntactThroughSmallReads) {
  // Sizes around 2000 and 65,536 and a 300,000-byte text cross read boundaries of 997 bytes in
  // different places.
  for (const uint32_t textBytes : {2000u, 3000u, 65530u, 300000u}) {
    MessageIOGatewayRef gateway(new MessageIOGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    io->SetMaxBytesPerRead(997);
    const MessageRef msg = MakeMessage(textBytes, textBytes);
    // A small frame follows the large one, so the boundary between frames is checked too.
    io->AppendInput(FramesOf({msg, MakeMessage(1)}, MESSAGE_ENCODING_DEFAULT));
    JournalReceiver receiver;
    while (io->GetNumInputBytesLeft() > 0) ASSERT_GT(DoBracketedInput(*gateway, receiver).GetByteCount(), 0);
    // Both Messages must arrive, the large one first and intact.
    ASSERT_EQ(receiver.messages.size(), 2u) << textBytes;
    EXPECT_EQ(*receiver.messages[0], *msg) << textBytes;
  }
}

TEST_F(MessageIOGatewayTest, NoBufferForALargeFrameHosesTheGateway) {
  // The limit is raised so the huge header is accepted and the failure comes from the buffer
  // allocation, not from the size check.
  gateway_->SetMaxIncomingMessageSize(0xFFFFFFFF);
  io_->AppendInput(Header(2000000000u, MESSAGE_ENCODING_DEFAULT));
  io_->AppendInput(Bytes(10, 0));
  {
    LogCapture log;
    log.SilenceConsole();
    // The scratch buffer is taken first; the large frame's buffer is the next obtain.
    ObjectPoolFailureInjection::Scope failSecond(1, 1);
    // Only the header bytes are reported; the allocation for the body failed before any body byte
    // was read.
    EXPECT_EQ(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 8);
  }
  EXPECT_TRUE(gateway_->IsHosed());
  // The allocation failure hoses the gateway, so the next call is an IOError.
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver_).GetStatus(), IOError);
}

TEST_F(MessageIOGatewayTest, InflatedSizeIsBoundedByTheIncomingLimit) {
  LogCapture log;
  // A limit of 1000 bytes lies between the compressed frame size and the 5000-byte inflated size.
  gateway_->SetMaxIncomingMessageSize(1000);
  const MessageRef big = MakeMessage(1, 5000);
  const Bytes frame = FramesOf({big}, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_LT(frame.size(), 1000u) << "the compressed body itself is within the limit";
  ReadAll(frame);
  // Inflating past the incoming limit hoses the gateway; it does not deliver a truncated Message.
  EXPECT_TRUE(gateway_->IsHosed());
  EXPECT_TRUE(receiver_.messages.empty());
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "Error inflating compressed byte buffer!\n")) << log.Dump();
}

constexpr uint8_t kOneByte = 0x42;

// Many one-byte raw items: five bytes each when flattened (compressing to almost nothing), a
// buffer object each when read.
MessageRef MakeTinyItemsMessage(uint32_t what, uint32_t numItems) {
  MessageRef msg = GetMessageFromPool(what);
  for (uint32_t i = 0; i < numItems; ++i) {
    // EXPECT rather than ASSERT, because gtest's ASSERT returns from the function and cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(msg->AddData("e", TYPE_RAW_DATA, &kOneByte, 1).IsOK());
  }
  return msg;
}

TEST_F(MessageIOGatewayTest, ObjectsAFrameMakesAreBoundedByTheIncomingLimit) {
  LogCapture log;
  // The 1 MiB limit is above the flattened size (about 500,000 bytes at five bytes per item) but
  // below the cost of 100,000 buffer objects.
  gateway_->SetMaxIncomingMessageSize(1024 * 1024);
  const MessageRef bomb = MakeTinyItemsMessage(1, 100 * 1000);
  const Bytes frame = FramesOf({bomb}, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_LT(bomb->FlattenedSize(), 1024u * 1024u) << "the inflated bytes are within the limit";
  ASSERT_LT(frame.size(), 8u * 1024u) << "a few kilobytes on the wire";
  ReadAll(frame);
  EXPECT_TRUE(gateway_->IsHosed()) << "100,000 buffer objects cost far more than 1 MiB";
  EXPECT_TRUE(receiver_.messages.empty());
  // The log names the limit in bytes: 1048576 is 1024 * 1024.
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "would allocate more than 1048576 bytes")) << log.Dump();

  // The same Message where the limit leaves room for its objects.
  gateway_->Reset();
  // Reset keeps the old 1 MiB limit, so the limit is raised after Reset before the same frame is
  // read again.
  gateway_->SetMaxIncomingMessageSize(64 * 1024 * 1024);
  ReadAll(frame);
  EXPECT_FALSE(gateway_->IsHosed());
  ASSERT_EQ(receiver_.messages.size(), 1u);
}

TEST_F(MessageIOGatewayTest, DecodingWorkCountsAgainstTheInputBudget) {
  // Two small compressed frames that each inflate to about 400 KB.
  const MessageRef first = MakeMessage(1, 400 * 1000);
  // Each Message inflates to far more than the 64 KiB budget given to the call, although both
  // compressed frames fit in it.
  const MessageRef second = MakeMessage(2, 400 * 1000);
  const Bytes frames = FramesOf({first, second}, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_LT(frames.size(), 64u * 1024u);
  io_->AppendInput(frames);
  // A server-style 64 KiB budget; inflating the first frame is counted against it.
  const IoResult result = DoBracketedInput(*gateway_, receiver_, 64 * 1024);
  ASSERT_TRUE(result.IsOK());
  EXPECT_EQ(receiver_.messages.size(), 1u) << "the first frame's work used up the call's budget";
  // The second frame's bytes may have been read ahead with the first; they wait in the gateway,
  // which says so, for the next call.
  EXPECT_LE(static_cast<size_t>(result.GetByteCount()), frames.size());
  // The gateway reports held input, so an event loop knows to call it again even if the socket has
  // nothing new.
  EXPECT_TRUE(gateway_->HasBufferedInput());
  // Nothing new is appended: the second Message comes only from bytes the gateway already holds.
  ReadAll({});
  ASSERT_EQ(receiver_.messages.size(), 2u) << "the next call goes on";
  EXPECT_TRUE(*receiver_.messages[1] == *second);
}

TEST_F(MessageIOGatewayTest, ABadFrameReadAheadInAnEarlierCallHosesWithoutANegativeCount) {
  // The compressed frame's work ends the first call with a bad header and more bytes behind it
  // already read ahead; the call that meets the header takes nothing from the channel and must
  // say so, not give a negative count.
  Bytes stream = FramesOf({MakeMessage(1, 400 * 1000)}, MESSAGE_ENCODING_ZLIB_9);
  // An unknown encoding word follows the compressed frame, so the gateway reaches it only in a
  // later call.
  const Bytes bad = Header(100, kEncodingXXXX);
  stream.insert(stream.end(), bad.begin(), bad.end());
  // Twenty filler bytes sit behind the bad header, so more input is buffered when the gateway
  // meets it.
  stream.insert(stream.end(), 20, 0x55);
  io_->AppendInput(stream);
  const IoResult first = DoBracketedInput(*gateway_, receiver_, 64 * 1024);
  ASSERT_TRUE(first.IsOK());
  // The whole stream is small enough that the first call reads all of it from the channel.
  EXPECT_EQ(static_cast<size_t>(first.GetByteCount()), stream.size());
  // At most eight follow-up calls, and only while the gateway still reports buffered input.
  for (int call = 0; call < 8 && gateway_->HasBufferedInput(); ++call) {
    const IoResult later = DoBracketedInput(*gateway_, receiver_, 64 * 1024);
    // A call may fail outright on the bad header; if it does not fail, its byte count must be
    // exactly zero.
    if (!later.IsError()) {
      EXPECT_EQ(later.GetByteCount(), 0) << "call " << call << " took nothing from the channel";
    }
  }
  EXPECT_TRUE(gateway_->IsHosed());
  // The Message before the bad header is still delivered.
  EXPECT_EQ(receiver_.messages.size(), 1u);
}

TEST_F(MessageIOGatewayTest, AFrameThatInflatesToMegabytesIsInflatedOverSeveralCalls) {
  // Two compressed frames of a few kilobytes that inflate to megabytes (the second continues the
  // first one's zlib stream), then a plain frame; all of it is in the channel from the start.
  const std::vector<MessageRef> sent = {MakeMessage(1, 3584 * 1024), MakeMessage(2, 2 * 1024 * 1024),
                                        MakeMessage(3)};
  // Both large Messages share one zlib-9 stream, so the second depends on the state the first left
  // behind.
  Bytes stream = FramesOf({sent[0], sent[1]}, MESSAGE_ENCODING_ZLIB_9);
  ASSERT_LT(stream.size(), 64u * 1024u);
  // The plain frame follows the compressed pair and must take a single call.
  const Bytes plain = FramesOf({sent[2]}, MESSAGE_ENCODING_DEFAULT);
  stream.insert(stream.end(), plain.begin(), plain.end());
  io_->AppendInput(stream);

  // With the budget a server gives, each call inflates at most kMaxInflatedBytesPerCall and then
  // ends; the gateway says it holds input, so that the loop calls it again without new bytes.
  std::vector<int> callsPerMessage;
  // Calls are counted since the last delivery, giving the number of calls each Message needed.
  int calls = 0;
  // The guard allows up to 100 calls; the loop ends early once all three Messages have arrived.
  for (int guard = 0; guard < 100 && receiver_.messages.size() < sent.size(); ++guard) {
    const size_t before = receiver_.messages.size();
    ASSERT_TRUE(DoBracketedInput(*gateway_, receiver_, 64 * 1024).IsOK());
    ++calls;
    // A single call never finishes more than one of these frames, so deliveries can be counted per
    // call.
    ASSERT_LE(receiver_.messages.size(), before + 1) << "one frame per call at most here";
    if (receiver_.messages.size() > before) {
      callsPerMessage.push_back(calls);
      calls = 0;
    } else {
      EXPECT_TRUE(gateway_->HasBufferedInput()) << "a call that delivered nothing holds input";
    }
  }
  // Once everything is delivered, no held input remains.
  EXPECT_FALSE(gateway_->HasBufferedInput());
  EXPECT_FALSE(gateway_->IsHosed());
  ASSERT_EQ(receiver_.messages.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(*receiver_.messages[i] == *sent[i]) << i;
  // Rounds up: a Message whose flattened size is two and a half times kMaxInflatedBytesPerCall
  // needs three calls.
  const auto stepsFor = [](const MessageRef& msg) {
    const uint32_t step = MessageIOGateway::kMaxInflatedBytesPerCall;
    return static_cast<int>((msg->FlattenedSize() + step - 1) / step);
  };
  // The plain frame needs one call; each compressed one needs one call per inflation step.
  EXPECT_EQ(callsPerMessage, (std::vector<int>{stepsFor(sent[0]), stepsFor(sent[1]), 1}));
}

// A large Message, plain or compressed, then a small one behind it.
struct SizeLimitCase {
  // Case name, used both for the printed name and for the generated test name.
  const char* name;
  uint32_t encoding;
  uint32_t textBytes;
  // Whether a 16 KiB size limit holds the first Message: true for the 64 KiB plain and the
  // 400,000-byte compressed case. The refusal test reuses it as the count of dropped Messages.
  bool held;
  // Lets gtest print a case by its name instead of its raw bytes.
  friend void PrintTo(const SizeLimitCase& c, std::ostream* out) { *out << c.name; }
};

// Reuses the memory fixture, adding a SizeLimitCase parameter.
class MessageIOGatewaySizeLimitTest : public MessageIOGatewayTest,
                                      public ::testing::WithParamInterface<SizeLimitCase> {};

TEST_P(MessageIOGatewaySizeLimitTest, AFrameOverTheSizeLimitWaitsInOrderUntilTheLimitIsRaised) {
  const SizeLimitCase& c = GetParam();
  constexpr uint32_t kLimit = 16 * 1024;
  const std::vector<MessageRef> sent = {MakeMessage(1, c.textBytes), MakeMessage(2)};
  io_->AppendInput(FramesOf(sent, c.encoding));
  // The limit is set after input is appended but before any read, so it applies from the first
  // frame.
  gateway_->SetInputMessageSizeLimit(kLimit);
  // Eight calls are enough to deliver both Messages when nothing is held, and they must never fail
  // when something is.
  for (int call = 0; call < 8; ++call) {
    ASSERT_TRUE(DoBracketedInput(*gateway_, receiver_, 64 * 1024).IsOK());
  }
  if (c.held) {
    // The small Message behind the held one is not delivered either, so order is kept.
    EXPECT_TRUE(receiver_.messages.empty()) << "the frame behind it waits too";
    EXPECT_TRUE(gateway_->IsInputHeldBySizeLimit());
    EXPECT_TRUE(gateway_->HasBufferedInput()) << "the loop must come back for it";
    // Raising the limit releases the held frame; ReadAll then delivers both in order without new
    // input.
    gateway_->SetInputMessageSizeLimit(AbstractMessageIOGateway::kUnlimitedBytes);
    ReadAll({});
  }
  EXPECT_FALSE(gateway_->IsInputHeldBySizeLimit());
  EXPECT_FALSE(gateway_->HasBufferedInput());
  EXPECT_FALSE(gateway_->IsHosed());
  ASSERT_EQ(receiver_.messages.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(*receiver_.messages[i] == *sent[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MessageIOGatewaySizeLimitTest,
    ::testing::Values(
        SizeLimitCase{"PlainOverTheLimit", MESSAGE_ENCODING_DEFAULT, 64 * 1024, true},
        SizeLimitCase{"CompressedInflatingOverTheLimit", MESSAGE_ENCODING_ZLIB_9, 400 * 1000, true},
        SizeLimitCase{"PlainWithinTheLimit", MESSAGE_ENCODING_DEFAULT, 8 * 1024, false},
        SizeLimitCase{"CompressedWithinTheLimit", MESSAGE_ENCODING_ZLIB_9, 8 * 1024, false}),
    [](const ::testing::TestParamInfo<SizeLimitCase>& param) { return param.param.name; });

// What the protocol refuses is refused at once, whatever the limit a server sets: a compressed
// frame declaring more than the maximum incoming Message is not held (for as long as its peer
// likes) but ends the stream.
TEST_F(MessageIOGatewayTest, AFrameTheProtocolRefusesIsRefusedAtOnceNotHeld) {
  LogCapture log;
  // The incoming maximum of 1000 is a protocol limit, above the 500-byte size limit set next.
  gateway_->SetMaxIncomingMessageSize(1000);
  gateway_->SetInputMessageSizeLimit(500);
  const Bytes frame = FramesOf({MakeMessage(1, 5000)}, MESSAGE_ENCODING_ZLIB_9);
  // The compressed frame is below both limits; only its inflated size of over 5000 bytes goes past
  // them.
  ASSERT_LT(frame.size(), 500u) << "the frame's body is within the limit, its claim is not";
  ReadAll(frame);
  // A frame past the protocol maximum hoses the gateway instead of waiting under the size limit.
  EXPECT_FALSE(gateway_->IsInputHeldBySizeLimit());
  EXPECT_TRUE(gateway_->IsHosed());
  EXPECT_TRUE(receiver_.messages.empty());
}

// A Message over the refusal limit can never be delivered: it is dropped, counted, and the
// Messages behind it go on, plain or compressed, whatever the size limit.
TEST_P(MessageIOGatewaySizeLimitTest, AFrameOverTheRefusalLimitIsDroppedAndTheNextGoesOn) {
  // The same four cases are read with a refusal limit instead of a holding limit.
  const SizeLimitCase& c = GetParam();
  constexpr uint32_t kLimit = 16 * 1024;
  const std::vector<MessageRef> sent = {MakeMessage(1, c.textBytes), MakeMessage(2)};
  io_->AppendInput(FramesOf(sent, c.encoding));
  // The size limit is lowered before the refusal limit is set and lifted again after; when reading
  // starts, the size limit holds nothing and only the 16 KiB refusal limit applies.
  gateway_->SetInputMessageSizeLimit(1024);
  gateway_->SetInputMessageRefusalLimit(kLimit);
  gateway_->SetInputMessageSizeLimit(AbstractMessageIOGateway::kUnlimitedBytes);
  ReadAll({});
  // Dropping a refused Message does not hose the gateway.
  EXPECT_FALSE(gateway_->IsHosed());
  EXPECT_FALSE(gateway_->HasBufferedInput());
  // The cases held by a 16 KiB size limit are exactly those over the 16 KiB refusal limit, so held
  // gives the drop count.
  const size_t numDropped = c.held ? 1 : 0;
  EXPECT_EQ(gateway_->GetNumInputMessagesRefused(), numDropped);
  ASSERT_EQ(receiver_.messages.size(), sent.size() - numDropped);
  // Whether the first Message was dropped or not, the last one sent is the last one delivered.
  EXPECT_TRUE(*receiver_.messages.back() == *sent.back());
}

TEST_F(MessageIOGatewayTest, MalformedBodiesHoseTheGateway) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  // The header promises 20 bytes, and 20 filler bytes follow, so the frame is complete but its
  // body is not a flattened Message.
  Bytes notAMessage = Header(20, MESSAGE_ENCODING_DEFAULT);
  notAMessage.resize(28, 0x5A);
  // The same filler under a compressed encoding is not a zlib block.
  Bytes notZlib = Header(20, MESSAGE_ENCODING_ZLIB_4);
  notZlib.resize(28, 0x5A);
  Bytes truncatedBlock = FramesOf({MakeMessage(1)}, MESSAGE_ENCODING_ZLIB_4);
  // The first header byte is lowered by three and the last three bytes are dropped. The frame is
  // still read whole, as the byte count check confirms, and only the zlib block inside fails.
  truncatedBlock[0] = static_cast<uint8_t>(truncatedBlock[0] - 3);
  truncatedBlock.resize(truncatedBlock.size() - 3);
  const Case cases[] = {{"not a flattened Message", notAMessage},
                        {"not a zlib block", notZlib},
                        {"zlib block cut short", truncatedBlock}};
  for (const Case& c : cases) {
    MessageIOGatewayRef gateway(new MessageIOGateway);
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    io->AppendInput(c.frame);
    JournalReceiver receiver;
    // Every case consumes the whole frame before hosing.
    EXPECT_EQ(DoBracketedInput(*gateway, receiver).GetByteCount(), static_cast<int32_t>(c.frame.size())) << c.name;
    EXPECT_TRUE(gateway->IsHosed()) << c.name;
    EXPECT_TRUE(receiver.messages.empty()) << c.name;
  }
}

TEST_F(MessageIOGatewayTest, UnflattenChecksTheFrameLengthAgainstItsHeader) {
  LogCapture log;
  // A null buffer is rejected as BadArgument, not BadData.
  EXPECT_EQ(gateway_->UnflattenHeaderAndMessage(ConstByteBufferRef()).GetStatus(), BadArgument);
  Bytes frame = FramesOf({MakeMessage(3)}, MESSAGE_ENCODING_DEFAULT);
  // The header's size word is now one less than the bytes that follow it.
  frame.push_back(0);  // one byte more than the header says
  ByteBufferRef buffer = GetPooledByteBuffer(static_cast<uint32_t>(frame.size()), frame.data());
  // The received body size is frame.size() - 8 and the header claims frame.size() - 9. For
  // example, a 30-byte Message gives a 39-byte frame, and the log reads size 30, expected 31.
  EXPECT_EQ(gateway_->UnflattenHeaderAndMessage(buffer).GetStatus(), BadData);
  const std::string expected = "Unexpected lhb size " + std::to_string(frame.size() - 9) +
                               ", expected " + std::to_string(frame.size() - 8) + "\n";
  EXPECT_TRUE(log.Contains(LogLevel::Debug, expected)) << log.Dump();
  // Five bytes are shorter than the 8-byte header, which is also BadData.
  ByteBufferRef shortBuffer = GetPooledByteBuffer(5, frame.data());
  EXPECT_EQ(gateway_->UnflattenHeaderAndMessage(shortBuffer).GetStatus(), BadData);
}

TEST_F(MessageIOGatewayTest, PeerClosingHosesTheGatewayAfterReportingTheBytesRead) {
  const Bytes frame = FramesOf({MakeMessage(1)}, MESSAGE_ENCODING_DEFAULT);
  // Twelve bytes: the full header and four body bytes of an incomplete frame.
  io_->AppendInput(Bytes(frame.begin(), frame.begin() + 12));
  io_->SetEndOfInput();
  const IoResult first = DoBracketedInput(*gateway_, receiver_);
  // The first call reports the bytes it did read before meeting end of input.
  EXPECT_EQ(first.GetByteCount(), 12) << "the bytes read first are reported";
  const IoResult second = DoBracketedInput(*gateway_, receiver_);
  // End of input with a frame still open shows as IOError, count -1, on the next call.
  EXPECT_EQ(second.GetStatus(), IOError);
  EXPECT_EQ(second.GetByteCount(), -1);
  EXPECT_TRUE(gateway_->IsHosed());
  EXPECT_TRUE(receiver_.messages.empty());
}

TEST_F(MessageIOGatewayTest, ZeroBudgetsMoveNothing) {
  // Output and input are both pending, so zero budgets are checked in both directions.
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(1)).IsOK());
  io_->AppendInput(FramesOf({MakeMessage(1)}, MESSAGE_ENCODING_DEFAULT));
  EXPECT_EQ(gateway_->DoOutput(0).GetByteCount(), 0);
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver_, 0).GetByteCount(), 0);
  // A zero budget makes no DataIO call at all, not even an empty one.
  EXPECT_EQ(io_->numReads + io_->numWrites, 0u);

  // After a failed write hoses the gateway, even zero budgets report the hosed state instead of 0.
  io_->writeError = IOError;
  EXPECT_EQ(gateway_->DoOutput().GetStatus(), BadObject);
  ASSERT_TRUE(gateway_->IsHosed());
  EXPECT_EQ(gateway_->DoOutput(0).GetStatus(), BadObject);
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver_, 0).GetStatus(), IOError);
}

// ---- output ----

TEST_F(MessageIOGatewayTest, OutputWithinBudgetsResumesPartialFrames) {
  // Three Messages under zlib 7; the 5000-byte one spans several writes for the small budgets.
  const std::vector<MessageRef> msgs = {MakeMessage(1), MakeMessage(2, 5000), MakeMessage(3)};
  const Bytes expected = FramesOf(msgs, MESSAGE_ENCODING_ZLIB_7);
  // Budgets below, at and above the 8-byte header, plus larger ones.
  for (const uint32_t budget : {1u, 7u, 8u, 9u, 100u, 4096u}) {
    MessageIOGatewayRef gateway(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_7));
    MemoryDataIORef io(new MemoryDataIO);
    gateway->SetDataIO(io);
    for (const MessageRef& msg : msgs) ASSERT_TRUE(gateway->AddOutgoingMessage(msg).IsOK());
    uint32_t calls = 0;
    while (gateway->HasBytesToOutput() && calls < 100000) {
      const size_t before = io->GetOutput().size();
      const IoResult result = gateway->DoOutput(budget);
      ASSERT_TRUE(result.IsOK());
      ASSERT_LE(static_cast<uint32_t>(result.GetByteCount()), budget);
      // The reported count equals the bytes that actually reached the DataIO.
      ASSERT_EQ(io->GetOutput().size() - before, static_cast<size_t>(result.GetByteCount()));
      ++calls;
    }
    EXPECT_EQ(io->GetOutput(), expected) << "budget " << budget;
    // No single write asks for more than the budget.
    EXPECT_LE(io->largestWriteRequest, budget);
    // The DataIO is flushed only once, after the last byte went out, and not after each partial
    // write.
    EXPECT_EQ(io->numFlushes, 1u) << "flushed once, when the last byte went out";
  }
}

TEST_F(MessageIOGatewayTest, AFullChannelKeepsTheRestOfTheFrameForLater) {
  const MessageRef msg = MakeMessage(1, 500);
  // The DataIO accepts only ten bytes, less than the 500-byte Message's frame.
  io_->SetWriteRoom(10);
  ASSERT_TRUE(gateway_->AddOutgoingMessage(msg).IsOK());
  EXPECT_EQ(gateway_->DoOutput().GetByteCount(), 10);
  EXPECT_TRUE(gateway_->HasBytesToOutput());
  // The Message was already taken from the queue and flattened; what waits is the rest of its
  // frame.
  EXPECT_TRUE(gateway_->GetOutgoingMessageQueue().IsEmpty()) << "the frame is pending, not the Message";
  // With no room left, output reports zero bytes rather than an error.
  EXPECT_EQ(gateway_->DoOutput().GetByteCount(), 0);
  io_->SetWriteRoom(MemoryDataIO::kUnlimited);
  EXPECT_GT(gateway_->DoOutput().GetByteCount(), 0);
  EXPECT_FALSE(gateway_->HasBytesToOutput());
  // The resumed bytes join the first ten into exactly one frame.
  EXPECT_EQ(io_->GetOutput(), FramesOf({msg}, MESSAGE_ENCODING_DEFAULT));
}

TEST_F(MessageIOGatewayTest, OutgoingBytesAreTheQueuedMessagesSizesThroughPartialOutput) {
  // Five Messages of different sizes, so the byte count changes by uneven amounts.
  const std::vector<MessageRef> msgs = {MakeMessage(1, 100), MakeMessage(2, 700), MakeMessage(3, 40),
                                        MakeMessage(4, 2500), MakeMessage(5, 9)};
  uint64_t queued = 0;
  for (const MessageRef& msg : msgs) {
    ASSERT_TRUE(gateway_->AddOutgoingMessage(msg).IsOK());
    // The outgoing byte count sums flattened Message sizes only; the 8-byte headers are not
    // included.
    queued += msg->FlattenedSize();
  }
  EXPECT_EQ(gateway_->GetNumOutgoingBytes(), queued);
  // Frames 1 and 2 whole and a byte of frame 3: Messages 1 to 3 have left the queue.
  const uint32_t budget = 8 + msgs[0]->FlattenedSize() + 8 + msgs[1]->FlattenedSize() + 1;
  // Frames 1 and 2 and one byte of frame 3 are sent. Taking that byte removed Message 3 from the
  // queue, so the count drops to the sizes of Messages 4 and 5.
  EXPECT_EQ(gateway_->DoOutput(budget).GetByteCount(), static_cast<int32_t>(budget));
  EXPECT_EQ(gateway_->GetOutgoingMessageQueue().GetNumItems(), 2u);
  EXPECT_EQ(gateway_->GetNumOutgoingBytes(), msgs[3]->FlattenedSize() + msgs[4]->FlattenedSize());
  // 8 + f2 is one byte more than the rest of frame 3 (8 + f2 - 1 bytes), so one byte of frame 4
  // goes out too. Message 4 then leaves the queue, and only Message 5's size remains.
  EXPECT_GT(gateway_->DoOutput(8 + msgs[2]->FlattenedSize()).GetByteCount(), 0);
  EXPECT_EQ(gateway_->GetNumOutgoingBytes(), msgs[4]->FlattenedSize());
  EXPECT_TRUE(gateway_->DoOutput().IsOK());
  EXPECT_EQ(gateway_->GetNumOutgoingBytes(), 0u);
  // Despite the uneven budgets, the output is the five frames back to back.
  EXPECT_EQ(io_->GetOutput(), FramesOf(msgs, MESSAGE_ENCODING_DEFAULT));
}

// Frame and receive buffers reuse large blocks that other buffers let go of: none of their old
// bytes may reach the peer or the Messages read.
TEST_F(MessageIOGatewayTest, ReusedLargeBlocksCarryNoStaleBytes) {
  // Three rounds, so blocks freed in one round can be reused in the next.
  for (int round = 0; round < 3; ++round) {
    std::vector<MessageRef> msgs;
    Bytes expected;
    for (const uint32_t textBytes : {70000u, 69000u, 5000u, 4500u}) {
      // The what code differs per round and per size, so Messages from different rounds cannot
      // match.
      const MessageRef msg = MakeMessage(static_cast<uint32_t>(round) * 10 + textBytes % 7, textBytes);
      msgs.push_back(msg);
      const Bytes header = Header(msg->FlattenedSize(), MESSAGE_ENCODING_DEFAULT);
      expected.insert(expected.end(), header.begin(), header.end());
      Bytes body(msg->FlattenedSize());
      msg->FlattenToBytes(body.data(), static_cast<uint32_t>(body.size()));
      expected.insert(expected.end(), body.begin(), body.end());
    }
    // Blocks of about these sizes, full of other bytes, wait to be reused.
    for (const uint32_t blockBytes : {70200u, 69100u, 65536u, 5200u, 4600u}) {
      // Each buffer is filled with 0xEE and freed at the end of its loop step, so stale bytes
      // would show in any reused block.
      ByteBuffer spare;
      ASSERT_EQ(spare.SetNumBytes(blockBytes, false), StatusOK);
      std::memset(spare.GetBuffer(), 0xEE, blockBytes);
    }
    // Output is cleared each round, so the comparison covers only this round's frames.
    io_->ClearOutput();
    for (const MessageRef& msg : msgs) ASSERT_TRUE(gateway_->AddOutgoingMessage(msg).IsOK());
    ASSERT_TRUE(gateway_->DoOutput().IsOK());
    // The expected bytes were built from plain headers and flattened bodies, not through the
    // gateway.
    ASSERT_EQ(io_->GetOutput(), expected) << "round " << round;

    receiver_.messages.clear();
    // The same bytes are read back through the fixture gateway, whose receive buffers may reuse
    // the same blocks.
    ReadAll(expected);
    ASSERT_EQ(receiver_.messages.size(), msgs.size()) << "round " << round;
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(*receiver_.messages[i], *msgs[i]) << round << "/" << i;
  }
}

TEST_F(MessageIOGatewayTest, NullQueueEntriesAreSkipped) {
  // Null Messages can be queued; they produce no bytes and leave no gap between frames.
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageRef()).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(2)).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageRef()).IsOK());
  EXPECT_TRUE(gateway_->DoOutput().IsOK());
  EXPECT_EQ(io_->GetOutput(), FramesOf({MakeMessage(2)}, MESSAGE_ENCODING_DEFAULT));
  EXPECT_FALSE(gateway_->HasBytesToOutput());
}

TEST_F(MessageIOGatewayTest, WriteErrorHosesAndHosedGatewayHasNothingToOutput) {
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(1)).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(2)).IsOK());
  io_->writeError = IOError;
  // The write error hoses the gateway; output reports BadObject with a count of -1.
  const IoResult result = gateway_->DoOutput();
  EXPECT_EQ(result.GetStatus(), BadObject);
  EXPECT_EQ(result.GetByteCount(), -1);
  EXPECT_TRUE(gateway_->IsHosed());
  // Queued Messages are no longer offered once hosed.
  EXPECT_FALSE(gateway_->HasBytesToOutput());
}

TEST_F(MessageIOGatewayTest, NoFrameBufferHosesWithOutOfMemory) {
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(1)).IsOK());
  LogCapture log;
  log.SilenceConsole();
  // The next pool allocation fails: the buffer for the first frame.
  ObjectPoolFailureInjection::Scope failNext(1);
  const IoResult result = gateway_->DoOutput();
  // The allocation failure is reported as OutOfMemory, not BadObject, and still hoses the gateway.
  EXPECT_EQ(result.GetStatus(), OutOfMemory);
  EXPECT_EQ(result.GetByteCount(), -1);
  EXPECT_TRUE(gateway_->IsHosed());
}

TEST_F(MessageIOGatewayTest, WithoutDataIOTheGatewayBecomesHosed) {
  // No DataIO is attached; output fails with BadObject and hoses.
  MessageIOGatewayRef detached(new MessageIOGateway);
  ASSERT_TRUE(detached->AddOutgoingMessage(MakeMessage(1)).IsOK());
  EXPECT_EQ(detached->DoOutput().GetStatus(), BadObject);
  EXPECT_TRUE(detached->IsHosed());
  MessageIOGatewayRef detachedReader(new MessageIOGateway);
  // Input without a DataIO fails as IOError and hoses too.
  EXPECT_EQ(DoBracketedInput(*detachedReader, receiver_).GetStatus(), IOError);
  EXPECT_TRUE(detachedReader->IsHosed());
}

// ---- compression streams ----

TEST_F(MessageIOGatewayTest, LevelChangeStartsAFreshStreamThePeerFollows) {
  // The sender gateway writes into its own MemoryDataIO; the fixture gateway reads that output at
  // the end.
  MessageIOGatewayRef sender(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_5));
  MemoryDataIORef sent(new MemoryDataIO);
  sender->SetDataIO(sent);
  std::vector<MessageRef> msgs;
  std::vector<uint32_t> words;
  const uint32_t sequence[] = {MESSAGE_ENCODING_ZLIB_5, MESSAGE_ENCODING_ZLIB_5, MESSAGE_ENCODING_ZLIB_2,
                               MESSAGE_ENCODING_ZLIB_2, MESSAGE_ENCODING_DEFAULT, MESSAGE_ENCODING_ZLIB_2,
                               MESSAGE_ENCODING_ZLIB_9, MESSAGE_ENCODING_ZLIB_1};
  // Starting at zero makes the first compressed frame count as a level change.
  uint32_t lastCompressed = 0;
  for (const uint32_t encoding : sequence) {
    // The encoding is changed before each Message, and each Message is sent at once so its frame
    // uses that encoding.
    sender->SetOutgoingEncoding(encoding);
    const MessageRef msg = MakeMessage(static_cast<uint32_t>(msgs.size() + 1), 400);
    msgs.push_back(msg);
    ASSERT_TRUE(sender->AddOutgoingMessage(msg).IsOK());
    const size_t start = sent->GetOutput().size();
    ASSERT_TRUE(sender->DoOutput().IsOK());
    // The bytes appended by this DoOutput call make up exactly this one frame.
    const Bytes frame(sent->GetOutput().begin() + static_cast<std::ptrdiff_t>(start), sent->GetOutput().end());
    words.push_back(WordAt(frame, 4));
    if (encoding != MESSAGE_ENCODING_DEFAULT) {
      // A fresh deflate stream starts with the two-byte zlib header (0x78 ...); plain frames in
      // between leave the stream as it was.
      EXPECT_EQ(frame[16] == 0x78, encoding != lastCompressed) << "frame " << msgs.size();
      // Plain frames do not update this, so the zlib 2 frame after the plain frame is expected to
      // continue the earlier zlib 2 stream. The 400-byte Messages are above the compression
      // minimum, so every word matches the sequence.
      lastCompressed = encoding;
    }
  }
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], sequence[i]) << "frame " << i;

  // The reader follows each restart, so all eight Messages come back intact.
  ReadAll(sent->GetOutput());
  ASSERT_EQ(receiver_.messages.size(), msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(*receiver_.messages[i], *msgs[i]) << "message " << i;
  EXPECT_FALSE(gateway_->IsHosed());
}

TEST_F(MessageIOGatewayTest, ResetRestartsBothCompressionStreams) {
  // A zlib 6 sender; its first frame starts a deflate stream that Reset must abandon.
  MessageIOGatewayRef sender(new MessageIOGateway(MESSAGE_ENCODING_ZLIB_6));
  MemoryDataIORef sent(new MemoryDataIO);
  sender->SetDataIO(sent);
  ASSERT_TRUE(sender->AddOutgoingMessage(MakeMessage(1, 300)).IsOK());
  ASSERT_TRUE(sender->DoOutput().IsOK());
  ReadAll(sent->GetOutput());
  ASSERT_EQ(receiver_.messages.size(), 1u);

  // A new connection for both: the streams must start afresh on both sides.
  sender->SetDataIO(DataIORef());
  // Both gateways are detached before Reset and given new DataIOs, so nothing from the first
  // connection can reach the second.
  sender->Reset();
  MemoryDataIORef second(new MemoryDataIO);
  sender->SetDataIO(second);
  gateway_->SetDataIO(DataIORef());
  gateway_->Reset();
  io_ = MemoryDataIORef(new MemoryDataIO);
  gateway_->SetDataIO(io_);

  ASSERT_TRUE(sender->AddOutgoingMessage(MakeMessage(2, 300)).IsOK());
  ASSERT_TRUE(sender->DoOutput().IsOK());
  // Byte 16 is the first deflate byte, after the 8-byte header and the block's 8-byte lead-in that
  // starts with ZLIB_BLOCK_MAGIC.
  EXPECT_EQ(second->GetOutput()[16], 0x78) << "a fresh deflate stream after Reset";
  // The frame matches what FramesOf builds for this Message alone, so no state from the first
  // stream carries over.
  EXPECT_EQ(second->GetOutput(), FramesOf({MakeMessage(2, 300)}, MESSAGE_ENCODING_ZLIB_6));
  ReadAll(second->GetOutput());
  // The fixture receiver still holds the first Message, so the new one is at index 1.
  ASSERT_EQ(receiver_.messages.size(), 2u);
  EXPECT_EQ(*receiver_.messages[1], *MakeMessage(2, 300));
}

TEST_F(MessageIOGatewayTest, ResetKeepsSettingsAndDropsPartialFrames) {
  gateway_->SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_3);
  gateway_->SetMaxIncomingMessageSize(5000);
  // Only the first five bytes of a frame, a partial header, are given to the gateway.
  io_->AppendInput(Bytes(FramesOf({MakeMessage(1)}, MESSAGE_ENCODING_DEFAULT)).data(), 5);
  EXPECT_EQ(DoBracketedInput(*gateway_, receiver_).GetByteCount(), 5);
  // Three bytes of room leave the outgoing frame partly sent.
  io_->SetWriteRoom(3);
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(2)).IsOK());
  EXPECT_EQ(gateway_->DoOutput().GetByteCount(), 3);
  ASSERT_TRUE(gateway_->HasBytesToOutput());

  gateway_->Reset();
  // Reset drops the unsent rest of the frame.
  EXPECT_FALSE(gateway_->HasBytesToOutput());
  EXPECT_EQ(gateway_->GetOutgoingEncoding(), MESSAGE_ENCODING_ZLIB_3);
  // Both the encoding and the incoming limit survive Reset.
  EXPECT_EQ(gateway_->GetMaxIncomingMessageSize(), 5000u);
  // The next frame is read from its start, not glued onto the dropped five bytes.
  const MessageRef msg = MakeMessage(3);
  // A whole new frame follows; it would be misread if the five old header bytes were still held.
  ReadAll(FramesOf({msg}, MESSAGE_ENCODING_DEFAULT));
  ASSERT_EQ(receiver_.messages.size(), 1u);
  EXPECT_EQ(*receiver_.messages[0], *msg);
}

// ---- loopback TCP ----

class MessageIOGatewayTcpTest : public ::testing::TestWithParam<const IPAddress*> {
 protected:
  // Starts the library's subsystems for each test, so both sockets and gateways can be made.
  CompleteSetupSystem setup_;
};

// The test runs once per loopback address: IPv4 and IPv6.
TEST_P(MessageIOGatewayTcpTest, GatewaysExchangeMessagesUnderEveryEncoding) {
  ConstSocketRef clientSocket;
  ConstSocketRef serverSocket;
  // Opens a connected client and server socket on the loopback address given by the parameter.
  const Status connected = ConnectLoopbackPair(*GetParam(), clientSocket, serverSocket);
  ASSERT_TRUE(connected.IsOK()) << connected.GetText();
  MessageIOGatewayRef client(new MessageIOGateway);
  MessageIOGatewayRef server(new MessageIOGateway);
  client->SetDataIO(DataIORef(new TCPSocketDataIO(clientSocket, false)));
  server->SetDataIO(DataIORef(new TCPSocketDataIO(serverSocket, false)));
  // Each receiver keeps the Messages one side has read, in arrival order.
  QueueGatewayMessageReceiver atClient;
  QueueGatewayMessageReceiver atServer;

  std::vector<MessageRef> toServer;
  std::vector<MessageRef> toClient;
  // Every level, in an order with changes back and forth and plain frames in between; the
  // 300,000-byte Messages cross many socket reads and writes.
  const uint32_t order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 0, 5, 9, 1};
  // Every Message gets a distinct what code, so a swap between sides or within a side would fail
  // the comparison.
  uint32_t what = 1;
  for (const uint32_t level : order) {
    client->SetOutgoingEncoding(MESSAGE_ENCODING_DEFAULT + level);
    // The server sends at the mirrored level, so at each step the two directions use different
    // encodings, the same only at 4 and 5.
    server->SetOutgoingEncoding(MESSAGE_ENCODING_DEFAULT + 9 - level);
    // Three sizes per level per direction; the 300,000-byte ones need many socket reads and
    // writes.
    for (const uint32_t textBytes : {40u, 2000u, 300000u}) {
      toServer.push_back(MakeMessage(what++, textBytes));
      toClient.push_back(MakeMessage(what++, textBytes));
      ASSERT_TRUE(client->AddOutgoingMessage(toServer.back()).IsOK());
      ASSERT_TRUE(server->AddOutgoingMessage(toClient.back()).IsOK());
    }
    // Each level's frames are built when they are sent, so let them out before the next change.
    ASSERT_TRUE(PumpUntil({client.get(), server.get()}, {&atClient, &atServer}, [&] {
      // Done once each side has received everything sent to it so far.
      return atServer.GetMessages().GetNumItems() == toServer.size() &&
             atClient.GetMessages().GetNumItems() == toClient.size();
    })) << "level " << level;
  }
  // Both sides receive in the order sent, across every encoding change.
  for (size_t i = 0; i < toServer.size(); ++i) EXPECT_EQ(*atServer.GetMessages()[static_cast<uint32_t>(i)], *toServer[i]) << i;
  for (size_t i = 0; i < toClient.size(); ++i) EXPECT_EQ(*atClient.GetMessages()[static_cast<uint32_t>(i)], *toClient[i]) << i;
  EXPECT_FALSE(client->IsHosed());
  EXPECT_FALSE(server->IsHosed());
}

INSTANTIATE_TEST_SUITE_P(Loopback, MessageIOGatewayTcpTest,
                         ::testing::Values(&IPV4_LOOPBACK_ADDRESS, &IPV6_LOOPBACK_ADDRESS),
                         [](const ::testing::TestParamInfo<const IPAddress*>& param) {
                           // Names the instances IPv4 and IPv6 after the address family.
                           return param.param->IsIPv4() ? std::string("IPv4") : std::string("IPv6");
                         });

}  // namespace
}  // namespace kit
