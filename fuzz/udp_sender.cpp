// Feeds arbitrary input to the two places where the UDP audio sender reads what peers wrote:
//   - subscriber nodes (host clause and payload Message) through the destination computation:
//     a destination always has a valid address and a non-zero port, and the sorted list is
//     strictly ascending;
//   - datagrams (any length, from listeners and strangers) through the resend handler of a
//     gateway holding a few cached datagrams: every datagram it then sends is a cached one, byte
//     for byte, to a listener's address, never larger than the channel's maximum, at most one per
//     source.
//
// Input: a sequence of records, each a kind byte, a length byte and that many bytes. Kind
// even: a subscriber node (the bytes split at the first '/' into host text and flattened
// payload). Kind odd: a datagram from source (kind >> 1) % 4 (0 and 1 listeners, 2 and 3 not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetNames.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/AudioNetUDPSenderGateway.h"
#include "audionet/private/UDPDestinations.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"
#include "kit/support/Queue.h"
#include "testing/dataio/MemoryPacketDataIO.h"

namespace {

const kit::IPAddressAndPort kSources[4] = {
    kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, 40000),
    kit::IPAddressAndPort(kit::IPV6_LOOPBACK_ADDRESS, 40001),
    kit::IPAddressAndPort(kit::IPAddress::FromIPv4(0x0A000001), 40002),
    kit::IPAddressAndPort(kit::IPAddress::FromIPv4(0xC0A80001), 40003)};

void CheckDestination(const uint8_t* bytes, uint32_t size,
                      kit::Queue<kit::IPAddressAndPort>& destinations) {
  uint32_t slash = 0;
  while (slash < size && bytes[slash] != '/') ++slash;
  const kit::String host(reinterpret_cast<const char*>(bytes), slash);
  kit::MessageRef payload = (slash + 1 < size)
                                ? kit::GetMessageFromPool(bytes + slash + 1, size - slash - 1)
                                : kit::GetMessageFromPool(0);
  if (!payload) return;
  kit::IPAddressAndPort destination;
  if (audionet::GetSubscriberDestination(host, *payload, destination).IsOK()) {
    if (!destination.GetIPAddress().IsValid() || destination.GetPort() == 0) std::abort();
    (void)destinations.AddTail(destination);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kit::CompleteSetupSystem setup;
  static const bool quiet = [] {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    return true;
  }();
  (void)quiet;

  const audionet::AudioNetStreamFormat format(audionet::TRANSPORT_TYPE_UNICAST_UDP, 48000, 2,
                                              kit::TYPE_FLOAT);
  kit::Ref<audionet::AudioNetUDPSenderGateway> gateway(
      new audionet::AudioNetUDPSenderGateway(format, "fuzz"));
  kit::Ref<orvane::testing::MemoryPacketDataIO> io(new orvane::testing::MemoryPacketDataIO());
  gateway->SetDataIO(kit::DataIORef(io));
  kit::Queue<kit::IPAddress> requesters;
  (void)requesters.AddTail(kSources[0].GetIPAddress());
  (void)requesters.AddTail(kSources[1].GetIPAddress());
  gateway->SetResendRequesters(requesters);

  // Three cached datagrams: first indexes 0, 171 and 342.
  kit::MessageRef upload = kit::GetMessageFromPool(audionet::AUDIONET_COMMAND_UPLOADAUDIO);
  (void)upload->AddInt64(audionet::AUDIONET_NAME_FIRST_FRAME_INDEX, 0);
  (void)upload->AddFlat(audionet::AUDIONET_NAME_AUDIO_CHUNK,
                        audionet::GetAudioChunkFromPool(format, 400));
  (void)gateway->AddOutgoingMessage(upload);
  if (gateway->DoOutputImplementation().IsError()) std::abort();
  if (gateway->GetNumCachedPackets() != 3) std::abort();
  io->written.clear();

  kit::Queue<kit::IPAddressAndPort> destinations;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    const uint32_t length = std::min<uint32_t>(data[at + 1], static_cast<uint32_t>(size - at - 2));
    const uint8_t* bytes = data + at + 2;
    at += 2 + length;
    if ((kind & 1) == 0) {
      CheckDestination(bytes, length, destinations);
    } else {
      io->AppendDatagram(std::vector<uint8_t>(bytes, bytes + length), kSources[(kind >> 1) % 4]);
    }
  }

  audionet::SortAndDeduplicateDestinations(destinations);
  for (uint32_t i = 1; i < destinations.GetNumItems(); ++i) {
    if (!(destinations[i - 1] < destinations[i])) std::abort();
  }
  (void)audionet::DestinationsToString(destinations);

  if (gateway->DoInputImplementation(*gateway).IsError()) std::abort();
  if (gateway->DoOutputImplementation().IsError()) std::abort();
  if (gateway->HasBytesToOutput()) std::abort();
  std::set<kit::IPAddressAndPort> answered;
  for (const auto& sent : io->written) {
    if (!gateway->IsResendRequester(sent.address.GetIPAddress())) std::abort();
    if (!answered.insert(sent.address).second) std::abort();  // one answer per source
    if (sent.bytes.size() < 16 || sent.bytes.size() > 1388) std::abort();
    const uint64_t index = kit::LoadLittleEndian(sent.bytes.data() + 8, 8);
    const kit::ByteBufferRef cached = gateway->GetCachedPacket(index);
    if (!cached || cached->GetNumBytes() != sent.bytes.size()) std::abort();
    for (size_t i = 0; i < sent.bytes.size(); ++i) {
      if (cached->GetBuffer()[i] != sent.bytes[i]) std::abort();
    }
  }
  return 0;
}
