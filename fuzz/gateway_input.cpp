// Feeds arbitrary bytes to a MessageIOGateway's input as a peer's TCP stream and as a datagram.
//
// The input is the byte stream itself (seeds are valid frames, plain and compressed, one after
// another). Checks:
//   - read in one go and read one byte per read within small budgets, the stream gives the same
//     Messages and the same end state (hosed or not): a split never changes what is delivered;
//   - no call moves more than its budget, and a hosed gateway's next call fails;
//   - every delivered Message flattens and reads back equal (NaN items aside, which equal
//     nothing), and a gateway sending it produces a
//     frame the reading side accepts;
//   - as one datagram, the input is delivered or dropped, never hoses the gateway, and a valid
//     datagram after it still arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzMessageEquality.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Log.h"
#include "testing/dataio/MemoryDataIO.h"
#include "testing/dataio/MemoryPacketDataIO.h"

namespace {

// Far below the gateways' default, so that every input stays quick; the limit logic is the same.
constexpr uint32_t kMaxIncomingMessageSize = 1024 * 1024;

class CollectingReceiver : public kit::AbstractGatewayMessageReceiver {
 public:
  void MessageReceivedFromGateway(const kit::MessageRef& msg, void* /*userData*/) override {
    if (!msg) std::abort();  // the gateway never delivers a null Message
    messages.push_back(msg);
  }
  std::vector<kit::MessageRef> messages;
};

struct StreamResult {
  std::vector<kit::MessageRef> messages;
  bool hosed = false;
};

StreamResult ReadStream(const uint8_t* data, uint32_t size, uint32_t bytesPerRead, uint32_t budget) {
  kit::MessageIOGatewayRef gateway(new kit::MessageIOGateway);
  gateway->SetMaxIncomingMessageSize(kMaxIncomingMessageSize);
  orvane::testing::MemoryDataIORef io(new orvane::testing::MemoryDataIO);
  io->SetMaxBytesPerRead(bytesPerRead);
  io->AppendInput(data, size);
  gateway->SetDataIO(io);
  CollectingReceiver receiver;
  for (;;) {
    const size_t before = io->GetNumInputBytesRead();
    receiver.IncrementInputNestCount();
    const kit::IoResult result = gateway->DoInputImplementation(receiver, budget);
    receiver.DecrementInputNestCount();
    if (result.IsError()) {
      if (!gateway->IsHosed() || result.GetByteCount() != -1) std::abort();
      break;
    }
    const uint32_t moved = static_cast<uint32_t>(result.GetByteCount());
    // A call that hosed the gateway counts only the bytes it looked at, not those read past them.
    const size_t read = io->GetNumInputBytesRead() - before;
    if (moved > budget || (gateway->IsHosed() ? moved > read : moved != read)) std::abort();
    // A call may move no bytes yet work on input it holds (bytes read ahead, a frame inflating).
    if (moved == 0 && !gateway->HasBufferedInput()) break;
  }
  return StreamResult{receiver.messages, gateway->IsHosed()};
}

bool SameMessages(const std::vector<kit::MessageRef>& a, const std::vector<kit::MessageRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!orvane::fuzz::SameUnlessNaN(*a[i], *b[i])) return false;
  }
  return true;
}

// A delivered Message must survive its own round trip through the byte form and a frame.
void CheckRoundTrip(const kit::MessageRef& msg) {
  const kit::ByteBufferRef bytes = msg->FlattenToByteBuffer();
  if (!bytes) return;  // out of memory is no finding
  kit::MessageRef back = kit::GetMessageFromPool();
  if (!back || back->UnflattenFromBytes(bytes->GetBuffer(), bytes->GetNumBytes()).IsError()) std::abort();
  if (!orvane::fuzz::SameUnlessNaN(*back, *msg)) std::abort();

  kit::MessageIOGatewayRef writer(new kit::MessageIOGateway(kit::MESSAGE_ENCODING_ZLIB_3));
  kit::MessageIOGatewayRef reader(new kit::MessageIOGateway);
  reader->SetMaxIncomingMessageSize(0xFFFFFFFF);
  const kit::ByteBufferRef frame = writer->FlattenHeaderAndMessage(msg);
  if (!frame) return;
  const kit::MessageRef parsed = reader->UnflattenHeaderAndMessage(frame);
  if (!parsed || !orvane::fuzz::SameUnlessNaN(*parsed, *msg)) std::abort();
}

void CheckDatagram(const uint8_t* data, uint32_t size) {
  kit::MessageIOGatewayRef gateway(new kit::MessageIOGateway);
  gateway->SetMaxIncomingMessageSize(kMaxIncomingMessageSize);
  orvane::testing::MemoryPacketDataIORef io(new orvane::testing::MemoryPacketDataIO);
  gateway->SetDataIO(io);
  const kit::IPAddressAndPort source(kit::IPV4_LOOPBACK_ADDRESS, 9000);
  io->AppendDatagram(std::vector<uint8_t>(data, data + size), source);
  const kit::MessageRef marker = kit::GetMessageFromPool(0x6D61726B);  // 'mark'
  const kit::ByteBufferRef markerFrame = kit::MessageIOGateway().FlattenHeaderAndMessage(marker);
  if (!markerFrame) return;
  io->AppendDatagram(std::vector<uint8_t>(markerFrame->GetBuffer(),
                                          markerFrame->GetBuffer() + markerFrame->GetNumBytes()),
                     source);
  CollectingReceiver receiver;
  // An empty datagram reads as "nothing now" and ends a call, so allow a second call.
  for (int call = 0; call < 2; ++call) {
    const kit::IoResult result = gateway->DoInputImplementation(receiver);
    if (result.IsError() || gateway->IsHosed()) std::abort();
  }
  if (receiver.messages.empty() || receiver.messages.back()->what != marker->what) std::abort();
  for (const kit::MessageRef& msg : receiver.messages) {
    if (msg->GetFlat<kit::IPAddressAndPort>(kit::FIELD_PACKET_REMOTE_LOCATION) != source) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kit::SetConsoleLogLevel(kit::LogLevel::None);  // malformed input logs by design
    return true;
  }();
  (void)quiet;
  if (size > 4 * 1024 * 1024) return 0;
  const uint32_t numBytes = static_cast<uint32_t>(size);

  const StreamResult whole = ReadStream(data, numBytes, orvane::testing::MemoryDataIO::kUnlimited,
                                        kit::AbstractMessageIOGateway::kUnlimitedBytes);
  const StreamResult trickled = ReadStream(data, numBytes, 1, 7);
  if (whole.hosed != trickled.hosed || !SameMessages(whole.messages, trickled.messages)) std::abort();
  for (const kit::MessageRef& msg : whole.messages) CheckRoundTrip(msg);

  CheckDatagram(data, numBytes);
  return 0;
}
