// Feeds arbitrary datagrams to the discovery session's ping handling, as its socket would hand
// them over, with a controller that answers as a streaming server does. Checks:
//   - nothing but a '!Pc9' that parses whole is answered;
//   - an answer is a '!Pr5' with the server's name, scheduled once for its source, and moves to
//     the ready replies when pulsed;
//   - a pong flattens into a datagram of exactly its flattened size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audionet/discovery/AudioNetDiscoveryServerSession.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/discovery/DiscoveryPingAnswer.h"
#include "audionet/discovery/IAudioNetDiscoveryServerSessionController.h"
#include "kit/message/Message.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"

namespace {

const kit::String kServerName("fuzz-server");

class FuzzController : public audionet::IAudioNetDiscoveryServerSessionController {
 public:
  int64_t HandleDiscoveryPing(kit::MessageRef& queryInReplyOut,
                              const kit::IPAddressAndPort& /*source*/) override {
    if (!queryInReplyOut) std::abort();  // the session hands in only Messages that parsed
    const bool wasPing = queryInReplyOut->what == audionet::STORAGE_COMMAND_PING;
    const int64_t answer = audionet::AnswerDiscoveryPing(queryInReplyOut, kServerName, 4321);
    if (answer == 0) {
      if (!wasPing || queryInReplyOut->what != audionet::STORAGE_RESULT_PONG) std::abort();
      const kit::ByteBufferRef datagram = queryInReplyOut->FlattenToByteBuffer();
      if (datagram && datagram->GetNumBytes() != queryInReplyOut->FlattenedSize()) std::abort();
      ++numAnswered;
    }
    return answer;
  }
  uint32_t numAnswered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kit::CompleteSetupSystem setup;
  static const bool quiet = [] {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    return true;
  }();
  (void)quiet;
  // The session never sees more than its receive buffer holds.
  if (size > audionet::AudioNetDiscoveryServerSession::kReceiveBufferSize) return 0;

  FuzzController controller;
  audionet::AudioNetDiscoveryServerSessionRef session(new audionet::AudioNetDiscoveryServerSession(
      &controller, kit::GNIIFlags(0x1D), audionet::DISCOVERY_PORT));
  const kit::IPAddressAndPort source(kit::IPV4_LOOPBACK_ADDRESS, 50000);
  const uint64_t now = 1000;
  session->HandleDatagram(data, static_cast<uint32_t>(size), source, now);
  // The same datagram again from the same source replaces the first reply.
  session->HandleDatagram(data, static_cast<uint32_t>(size), source, now);

  const uint32_t expected = controller.numAnswered > 0 ? 1 : 0;
  if (session->GetNumPendingReplies() != expected) std::abort();
  session->Pulse(kit::PulseArgs(now, now));
  if (session->GetNumPendingReplies() != 0 || session->GetNumReadyReplies() != expected) {
    std::abort();
  }
  return 0;
}
