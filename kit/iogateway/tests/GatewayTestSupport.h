#ifndef KIT_IOGATEWAY_TESTS_GATEWAYTESTSUPPORT_H
#define KIT_IOGATEWAY_TESTS_GATEWAYTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Status.h"
#include "testing/dataio/MemoryDataIO.h"

namespace kit::gateway_testing {

using Bytes = std::vector<uint8_t>;

// A Message with a few fields and `textBytes` of repetitive (well compressible) text.
inline MessageRef MakeMessage(uint32_t what, uint32_t textBytes = 100) {
  MessageRef msg = GetMessageFromPool(what);
  std::string text;
  while (text.size() < textBytes) text += "gateway frame body " + std::to_string(text.size() % 7) + " ";
  text.resize(textBytes);
  EXPECT_TRUE(msg->AddString("text", text.c_str()).IsOK());
  EXPECT_TRUE(msg->AddInt32("id", static_cast<int32_t>(what)).IsOK());
  EXPECT_TRUE(msg->AddDouble("ratio", 0.25 * what).IsOK());
  return msg;
}

inline Bytes Header(uint32_t bodySize, uint32_t encoding) {
  Bytes bytes;
  for (const uint32_t word : {bodySize, encoding}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

inline uint32_t WordAt(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

inline Bytes BytesOf(const ByteBufferRef& buffer) {
  return buffer ? Bytes(buffer->GetBuffer(), buffer->GetBuffer() + buffer->GetNumBytes()) : Bytes();
}

// The frames a gateway with this encoding writes for msgs, in one stream.
inline Bytes FramesOf(const std::vector<MessageRef>& msgs, uint32_t encoding) {
  MessageIOGatewayRef writer(new MessageIOGateway(encoding));
  orvane::testing::MemoryDataIORef io(new orvane::testing::MemoryDataIO);
  writer->SetDataIO(io);
  for (const MessageRef& msg : msgs) EXPECT_TRUE(writer->AddOutgoingMessage(msg).IsOK());
  EXPECT_TRUE(writer->DoOutput().IsOK());
  return io->GetOutput();
}


// Records every call it receives, in order, as short texts ("begin", "msg 7", "after 7",
// "end"; "msg null" for a null Message), and keeps the Messages.
class JournalReceiver : public AbstractGatewayMessageReceiver {
 public:
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override {
    journal.push_back("msg " + Describe(msg));
    messages.push_back(msg);
    userDatas.push_back(userData);
  }
  void AfterMessageReceivedFromGateway(const MessageRef& msg, void* /*userData*/) override {
    journal.push_back("after " + Describe(msg));
  }
  void BeginMessageReceivedFromGatewayBatch() override { journal.push_back("begin"); }
  void EndMessageReceivedFromGatewayBatch() override { journal.push_back("end"); }

  std::string JoinedJournal() const {
    std::string all;
    for (const std::string& entry : journal) all += (all.empty() ? "" : ", ") + entry;
    return all;
  }

  std::vector<std::string> journal;
  std::vector<MessageRef> messages;
  std::vector<void*> userDatas;

 private:
  static std::string Describe(const MessageRef& msg) {
    return msg ? std::to_string(msg->what) : std::string("null");
  }
};

// The Messages a fresh gateway reads from a byte stream (stopping when it becomes hosed).
inline std::vector<MessageRef> DecodeFrames(const Bytes& stream, bool* optRetHosed = nullptr) {
  MessageIOGatewayRef reader(new MessageIOGateway);
  orvane::testing::MemoryDataIORef io(new orvane::testing::MemoryDataIO);
  reader->SetDataIO(io);
  io->AppendInput(stream);
  JournalReceiver receiver;
  while (io->GetNumInputBytesLeft() > 0 && !reader->IsHosed()) {
    if (reader->DoInputImplementation(receiver).GetByteCount() <= 0) break;
  }
  if (optRetHosed != nullptr) *optRetHosed = reader->IsHosed();
  return receiver.messages;
}

// One input call on a receiver, bracketed as a session does it.
inline IoResult DoBracketedInput(AbstractMessageIOGateway& gateway,
                                 AbstractGatewayMessageReceiver& receiver,
                                 uint32_t maxBytes = AbstractMessageIOGateway::kUnlimitedBytes) {
  receiver.IncrementInputNestCount();
  const IoResult result = gateway.DoInputImplementation(receiver, maxBytes);
  receiver.DecrementInputNestCount();
  return result;
}

// A bound on waits that should end at once, so that a broken platform fails a test instead of
// hanging it. Nothing is measured against it.
inline constexpr uint64_t kSafetyBoundMicros = 30ULL * 1000 * 1000;

// Two connected, non-blocking TCP sockets over the loopback address given (via a listener).
inline Status ConnectLoopbackPair(const IPAddress& loopback, ConstSocketRef& retClient,
                                  ConstSocketRef& retServer) {
  uint16_t port = 0;
  const ConstSocketRef listener = CreateAcceptingSocket(0, DEFAULT_ACCEPT_BACKLOG, &port, loopback);
  if (!listener) return listener.GetStatus();
  retClient = Connect(IPAddressAndPort(loopback, port), kSafetyBoundMicros);
  if (!retClient) return retClient.GetStatus();
  retServer = AcceptConnection(listener);
  if (!retServer) return retServer.GetStatus();
  return SetSocketBlocking(retClient, false);
}

// Moves traffic between gateways the way a server loop does (watch, then DoOutput / bracketed
// DoInput), until done() holds, an input or output call fails, or the safety bound passes.
// Returns done().
template <class Done>
bool PumpUntil(const std::vector<AbstractMessageIOGateway*>& gateways,
               const std::vector<AbstractGatewayMessageReceiver*>& receivers, Done done) {
  const uint64_t deadline = GetMonotonicMicros() + kSafetyBoundMicros;
  SocketWaitSet waitSet;
  while (!done() && GetMonotonicMicros() < deadline) {
    for (AbstractMessageIOGateway* gateway : gateways) {
      const DataIORef& io = gateway->GetDataIO();
      if (!io) return done();
      if (gateway->IsReadyForInput()) (void)waitSet.WatchForRead(io->GetReadSelectSocket());
      if (gateway->HasBytesToOutput()) (void)waitSet.WatchForWrite(io->GetWriteSelectSocket());
    }
    bool inputInHand = false;
    for (AbstractMessageIOGateway* gateway : gateways) inputInHand |= gateway->HasBufferedInput();
    if (waitSet.WaitForEvents(inputInHand ? 0 : deadline).IsError()) return done();
    for (size_t i = 0; i < gateways.size(); ++i) {
      AbstractMessageIOGateway& gateway = *gateways[i];
      const DataIORef& io = gateway.GetDataIO();
      if (waitSet.IsWritable(io->GetWriteSelectSocket()) && gateway.DoOutput().IsError()) return done();
      if ((waitSet.IsReadable(io->GetReadSelectSocket()) || gateway.HasBufferedInput()) &&
          DoBracketedInput(gateway, *receivers[i]).IsError()) {
        return done();
      }
    }
  }
  return done();
}

}  // namespace kit::gateway_testing

#endif
