// Feeds arbitrary bytes to the wire listener's parsers, the first byte choosing which:
//   0: a flattened Message; one that reads must flatten back to exactly the same bytes (the
//      reader accepts only what a correct writer produces);
//   1: a TCP byte stream, given to the frame decoder in pieces of the second byte's size;
//   2: an audio datagram, then its frames into an assembler, twice (a resend) and shifted;
//   3: a discovery pong;
//   4: a node-database report read for stream nodes.
// Nothing may crash, read outside the input or loop; errors are fine.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/listener/AudioDatagram.h"
#include "testing/listener/DiscoveryMessages.h"
#include "testing/listener/FrameAssembler.h"
#include "testing/listener/FrameDecoder.h"
#include "testing/listener/StreamNodes.h"
#include "testing/listener/WireMessage.h"

namespace {

using orvane::wire::AudioDatagram;
using orvane::wire::DiscoveryMessages;
using orvane::wire::DiscoveryPong;
using orvane::wire::FrameAssembler;
using orvane::wire::FrameDecoder;
using orvane::wire::StreamNodes;
using orvane::wire::WireMessage;

void Message(const uint8_t* data, size_t size) {
  WireMessage message;
  std::string error;
  if (!WireMessage::Unflatten(data, size, &message, &error)) return;
  const std::vector<uint8_t> again = message.Flatten();
  if (again != std::vector<uint8_t>(data, data + size)) std::abort();
  (void)message.ToString();
}

void Stream(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t piece = data[0] == 0 ? 1 : data[0];
  ++data;
  --size;
  FrameDecoder decoder;
  WireMessage message;
  std::string error;
  for (size_t at = 0; at < size; at += piece) {
    decoder.Append(data + at, std::min(piece, size - at));
    FrameDecoder::Result result;
    while ((result = decoder.Next(&message, &error)) == FrameDecoder::Result::kMessage) {
    }
    if (result == FrameDecoder::Result::kError) return;
  }
}

void Datagram(const uint8_t* data, size_t size) {
  AudioDatagram datagram;
  std::string error;
  if (!AudioDatagram::Parse(data, size, &datagram, &error)) return;
  if (datagram.bytesPerFrame == 0) return;
  FrameAssembler assembler(datagram.firstFrame > 5 ? datagram.firstFrame - 5 : 0, 400,
                           datagram.bytesPerFrame);
  for (int round = 0; round < 2; ++round) {
    (void)assembler.Add(datagram.firstFrame, datagram.frameCount, datagram.payload,
                        datagram.payloadSize, &error);
  }
  (void)assembler.FirstMissing();
}

void Pong(const uint8_t* data, size_t size) {
  DiscoveryPong pong;
  std::string error;
  (void)DiscoveryMessages::ParsePong(data, size, "x", 7, &pong, &error);
}

void Report(const uint8_t* data, size_t size) {
  WireMessage message;
  std::string error;
  if (!WireMessage::Unflatten(data, size, &message, &error)) return;
  StreamNodes::Report report;
  if (StreamNodes::ParseReport(message, &report, &error)) {
    for (const auto& stream : report.streams) (void)stream.BytesPerFrame();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  ++data;
  --size;
  switch (which % 5) {
    case 0:
      Message(data, size);
      break;
    case 1:
      Stream(data, size);
      break;
    case 2:
      Datagram(data, size);
      break;
    case 3:
      Pong(data, size);
      break;
    default:
      Report(data, size);
      break;
  }
  return 0;
}
