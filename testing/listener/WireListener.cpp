#include "testing/listener/WireListener.h"

#include <algorithm>

#include "testing/listener/AudioDatagram.h"
#include "testing/listener/FrameAssembler.h"
#include "testing/listener/WireConstants.h"
#include "testing/listener/WireWait.h"

namespace orvane::wire {

namespace {

using Clock = std::chrono::steady_clock;

// The field in which a TCP ping carries its id; the server echoes every field of a ping.
constexpr char kFieldPingId[] = "wire_listener_ping";
constexpr int kSendTimeoutMs = 2000;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

int64_t MillisecondsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

std::string SubscriberNodePath(const std::string& stream) {
  return std::string(kNodeBase) + "/" + kNodeSubscribers + "/" + stream;
}

}  // namespace

bool WireListener::Discover(const DiscoveryOptions& options, DiscoveredServer* server,
                            std::string* error) {
  WireUdpSocket socket;
  if (!socket.Open(options.ipv6, "", 0, error)) return false;
  WireAddress group{options.ipv6 ? kDiscoveryGroupIPv6 : kDiscoveryGroupIPv4, kDiscoveryPort};
  if (options.ipv6) {
    if (options.ipv6Interface.empty()) {
      *error = "an IPv6 discovery needs the interface its group is scoped to";
      return false;
    }
    group.host += "%" + options.ipv6Interface;
  }
  const std::string tag = "wire-listener-" + std::to_string(socket.LocalPort());
  const int64_t time = std::chrono::duration_cast<std::chrono::microseconds>(
                           Clock::now().time_since_epoch())
                           .count();
  const std::vector<uint8_t> ping = DiscoveryMessages::MakePing(tag, time);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  Clock::time_point nextPing = Clock::now();
  std::string lastProblem;
  DiscoveredServer found;
  while (Clock::now() < deadline) {
    if (Clock::now() >= nextPing) {
      if (!socket.SendTo(ping, group, error)) {
        *error = "ping to " + group.ToString() + ": " + *error;
        return false;
      }
      nextPing = Clock::now() + std::chrono::milliseconds(options.repeatMs);
    }
    std::vector<bool> readable;
    const int wait = std::min(MillisecondsLeft(deadline), MillisecondsLeft(nextPing));
    if (!WireWait::ForReadable({socket.Handle()}, std::max(wait, 1), &readable)) continue;
    std::vector<uint8_t> datagram;
    WireAddress from;
    std::string why;
    while (true) {
      const WireUdpSocket::ReceiveResult got = socket.Receive(&datagram, &from, &why);
      if (got == WireUdpSocket::ReceiveResult::kNothing) break;
      if (got == WireUdpSocket::ReceiveResult::kError) {
        lastProblem = why;
        continue;
      }
      DiscoveryPong pong;
      if (!DiscoveryMessages::ParsePong(datagram.data(), datagram.size(), tag, time, &pong, &why)) {
        lastProblem = "from " + from.ToString() + ": " + why;
        continue;
      }
      ++found.pongsSeen;
      if (!options.serverName.empty() && pong.serverName != options.serverName) continue;
      found.pong = pong;
      found.source = from;
      *server = found;
      return true;
    }
  }
  *error = "no pong" + (options.serverName.empty() ? "" : " from [" + options.serverName + "]") +
           " within " + std::to_string(options.timeoutMs) + " ms (pongs seen: " +
           std::to_string(found.pongsSeen) + ")" +
           (lastProblem.empty() ? "" : "; last problem: " + lastProblem);
  return false;
}

bool WireListener::Connect(const WireAddress& server, int timeoutMs, std::string* error) {
  Close();
  decoder_ = FrameDecoder();
  return tcp_.Connect(server, timeoutMs, error);
}

void WireListener::Close() {
  tcp_.Close();
  udp_.Close();
  subscribedStream_.clear();
}

void WireListener::Problem(const std::string& text) { problems_.push_back(text); }

bool WireListener::Send(const WireMessage& message, std::string* error) {
  if (!tcp_.IsOpen()) {
    *error = "not connected";
    return false;
  }
  return tcp_.SendAll(FrameDecoder::Encode(message), kSendTimeoutMs, error);
}

void WireListener::Handle(const WireMessage& message) {
  std::string why;
  switch (message.What()) {
    case kResultKeepAlive:
      if (!message.Fields().empty()) Problem("keep-alive with fields:\n" + message.ToString());
      ++keepAlives_;
      return;
    case kResultPong: {
      int32_t id = 0;
      if (message.FindInt32(kFieldPingId, &id)) lastPongId_ = id;
      return;
    }
    case kResultDataItems: {
      StreamNodes::Report report;
      if (!StreamNodes::ParseReport(message, &report, &why)) {
        Problem(why);
        return;
      }
      for (const std::string& path : report.removedStreamPaths) {
        std::string name;
        if (StreamNodes::IsStreamPath(path, &name)) streams_.erase(name);
      }
      for (const StreamInfo& stream : report.streams) streams_[stream.name] = stream;
      return;
    }
    case kResultUnimplemented:
    case kResultAccessDenied:
      Problem("the server refused a request:\n" + message.ToString());
      return;
    default:
      Problem("unexpected Message from the server:\n" + message.ToString());
      return;
  }
}

bool WireListener::ReadTcp(std::string* error) {
  std::vector<uint8_t> bytes;
  while (true) {
    bytes.clear();
    const WireTcpConnection::ReadResult got = tcp_.ReadSome(&bytes, error);
    if (got == WireTcpConnection::ReadResult::kNothing) break;
    if (got == WireTcpConnection::ReadResult::kClosed) {
      *error = "the server closed the connection";
      return false;
    }
    if (got == WireTcpConnection::ReadResult::kError) return false;
    decoder_.Append(bytes.data(), bytes.size());
  }
  WireMessage message;
  while (true) {
    const FrameDecoder::Result result = decoder_.Next(&message, error);
    if (result == FrameDecoder::Result::kNeedMore) return true;
    if (result == FrameDecoder::Result::kError) {
      Problem(*error);
      return false;
    }
    Handle(message);
  }
}

bool WireListener::Pump(int timeoutMs, bool* udpReadable, std::string* error) {
  *udpReadable = false;
  if (!tcp_.IsOpen()) {
    *error = "not connected";
    return false;
  }
  std::vector<bool> readable;
  if (!WireWait::ForReadable({tcp_.Handle(), udp_.Handle()}, timeoutMs, &readable)) return true;
  *udpReadable = readable[1];
  return !readable[0] || ReadTcp(error);
}

bool WireListener::FindStream(const std::string& name, int timeoutMs, StreamInfo* stream,
                              std::string* error) {
  WireMessage subscribe(kCommandSetParameters);
  (void)subscribe.AddBool(std::string(kSubscribePrefix) + kNodeBase + "/" + kNodeStreams + "/*",
                          true);
  if (!Send(subscribe, error)) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const auto found = streams_.find(name);
    if (found != streams_.end()) {
      *stream = found->second;
      return true;
    }
    if (Clock::now() >= deadline) {
      *error = "stream [" + name + "] not published within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    bool udpReadable = false;
    if (!Pump(MillisecondsLeft(deadline), &udpReadable, error)) return false;
  }
}

bool WireListener::Subscribe(const StreamInfo& stream, int timeoutMs, std::string* error) {
  if (stream.transportType != kTransportUnicastUdp) {
    *error = "stream [" + stream.name + "] is not sent by UDP unicast (transport " +
             std::to_string(stream.transportType) + ")";
    return false;
  }
  // The server sends to the address it sees this connection come from.
  const WireAddress local = tcp_.LocalAddress();
  if (!udp_.Open(local.IsIPv6(), local.host, 0, error)) return false;
  WireMessage node;
  (void)node.AddInt16(kFieldUdpPort, static_cast<int16_t>(udp_.LocalPort()));
  WireMessage setData(kCommandSetData);
  (void)setData.AddMessage(SubscriberNodePath(stream.name), node);
  if (!Send(setData, error)) return false;
  subscribedStream_ = stream.name;
  stream_ = stream;
  return Ping(timeoutMs, error);
}

bool WireListener::Ping(int timeoutMs, std::string* error) {
  const int32_t id = nextPingId_++;
  WireMessage ping(kCommandPing);
  (void)ping.AddInt32(kFieldPingId, id);
  if (!Send(ping, error)) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (lastPongId_ != id) {
    if (Clock::now() >= deadline) {
      *error = "no answer to a ping within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    bool udpReadable = false;
    if (!Pump(MillisecondsLeft(deadline), &udpReadable, error)) return false;
  }
  return true;
}

bool WireListener::WaitForKeepAlive(int timeoutMs, std::string* error) {
  const uint64_t before = keepAlives_;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (keepAlives_ == before) {
    if (Clock::now() >= deadline) {
      *error = "no keep-alive within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    bool udpReadable = false;
    if (!Pump(MillisecondsLeft(deadline), &udpReadable, error)) return false;
  }
  return true;
}

bool WireListener::Leave(int timeoutMs, std::string* error) {
  if (!subscribedStream_.empty()) {
    WireMessage remove(kCommandRemoveData);
    (void)remove.AddString(kFieldKeys, SubscriberNodePath(subscribedStream_));
    if (!Send(remove, error) || !Ping(timeoutMs, error)) return false;
  }
  Close();
  return true;
}

bool WireListener::NextDatagram(int timeoutMs, std::vector<uint8_t>* datagram, WireAddress* from,
                                std::string* error) {
  if (!udp_.IsOpen()) {
    *error = "not subscribed to a stream";
    return false;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const WireUdpSocket::ReceiveResult got = udp_.Receive(datagram, from, error);
    if (got == WireUdpSocket::ReceiveResult::kDatagram) return true;
    if (got == WireUdpSocket::ReceiveResult::kError) return false;
    if (Clock::now() >= deadline) {
      *error = "no datagram within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    bool udpReadable = false;
    if (!Pump(MillisecondsLeft(deadline), &udpReadable, error)) return false;
  }
}

bool WireListener::Receive(const ReceiveOptions& options, ReceiveReport* report,
                           std::string* error) {
  if (!udp_.IsOpen()) {
    *error = "not subscribed to a stream";
    return false;
  }
  *report = ReceiveReport();
  const uint16_t streamId = AudioDatagram::StreamIdFor(stream_.name);
  const uint32_t bytesPerFrame = stream_.BytesPerFrame();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  std::optional<FrameAssembler> assembler;
  if (options.firstFrame)
    assembler.emplace(*options.firstFrame, options.frameCount, bytesPerFrame);
  Clock::time_point lastDatagram = Clock::now();
  Clock::time_point lastRequest;
  std::optional<uint64_t> requested;
  std::optional<uint64_t> expectedNext;
  std::vector<uint8_t> datagram;

  auto fail = [&](const std::string& why) {
    Problem(why);
    *error = why;
    return false;
  };

  while (!(assembler && assembler->Complete())) {
    if (Clock::now() >= deadline) {
      const uint64_t got = assembler ? assembler->FramesReceived() : 0;
      *error = "received " + std::to_string(got) + " of " + std::to_string(options.frameCount) +
               " frames within " + std::to_string(options.timeoutMs) + " ms";
      break;
    }
    // Ask for the datagram where the first gap begins, once frames after it have come or the
    // stream has gone quiet; one request at a time, as the sender serves a listener's newest.
    if (assembler && report->datagrams > 0) {
      const std::optional<uint64_t> missing = assembler->FirstMissing();
      const bool gapKnown = assembler->EndOfReceived() > *missing ||
                            MillisecondsSince(lastDatagram) >= options.quietMs;
      const bool due = requested != missing || MillisecondsSince(lastRequest) >= options.resendAfterMs;
      if (gapKnown && due) {
        if (report->resendRequests >= options.maxResendRequests)
          return fail("gave up after " + std::to_string(report->resendRequests) +
                      " resend requests");
        std::string why;
        if (!udp_.SendTo(AudioDatagram::MakeResendRequest(*missing), report->sender, &why))
          return fail("resend request: " + why);
        ++report->resendRequests;
        requested = missing;
        lastRequest = Clock::now();
      }
    }
    bool udpReadable = false;
    if (!Pump(std::min(MillisecondsLeft(deadline), options.resendAfterMs), &udpReadable, error))
      return false;
    if (!udpReadable) continue;
    while (true) {
      WireAddress from;
      std::string why;
      const WireUdpSocket::ReceiveResult got = udp_.Receive(&datagram, &from, &why);
      if (got == WireUdpSocket::ReceiveResult::kNothing) break;
      if (got == WireUdpSocket::ReceiveResult::kError) return fail(why);
      AudioDatagram audio;
      if (!AudioDatagram::Parse(datagram.data(), datagram.size(), &audio, &why))
        return fail("datagram from " + from.ToString() + ": " + why);
      if (report->datagrams == 0) {
        report->sender = from;
      } else if (from.host != report->sender.host) {
        return fail("datagram from " + from.ToString() + ", the stream came from " +
                    report->sender.ToString());
      } else if (from.port != report->sender.port) {
        // Resend requests go where the datagrams come from now.
        ++report->senderPortChanges;
        report->sender = from;
      }
      if (audio.streamId != streamId || audio.bytesPerFrame != bytesPerFrame ||
          audio.channelCount != stream_.channelCount ||
          audio.transportType != stream_.transportType) {
        return fail("datagram header (stream id " + std::to_string(audio.streamId) + ", " +
                    std::to_string(audio.bytesPerFrame) + " bytes per frame, " +
                    std::to_string(audio.channelCount) + " channels, transport " +
                    std::to_string(audio.transportType) + ") does not match stream [" +
                    stream_.name + "] (id " + std::to_string(streamId) + ")");
      }
      ++report->datagrams;
      lastDatagram = Clock::now();
      if (expectedNext && audio.firstFrame != *expectedNext) ++report->outOfOrderArrivals;
      expectedNext = audio.firstFrame + audio.frameCount;
      if (!assembler) assembler.emplace(audio.firstFrame, options.frameCount, bytesPerFrame);
      switch (assembler->Add(audio.firstFrame, audio.frameCount, audio.payload,
                             audio.payloadSize, &why)) {
        case FrameAssembler::Outcome::kAdded:
          break;
        case FrameAssembler::Outcome::kDuplicate:
          ++report->duplicateDatagrams;
          break;
        case FrameAssembler::Outcome::kOutOfRange:
          ++report->outOfRangeDatagrams;
          break;
        case FrameAssembler::Outcome::kInconsistent:
          return fail(why);
      }
    }
  }
  if (assembler) {
    report->framesReceived = assembler->FramesReceived();
    report->complete = assembler->Complete();
    report->firstFrame = assembler->FirstFrame();
    report->bytes = assembler->Bytes();
  }
  return report->complete;
}

}  // namespace orvane::wire
