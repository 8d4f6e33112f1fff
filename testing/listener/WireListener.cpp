/*
 * Drives a listener against a sender: it finds a server by multicast ping, connects by TCP, finds
 * a published stream, joins it over UDP and receives a frame range, asking for resends of the
 * gaps. Every wait goes through Pump, which decodes each complete TCP Message and hands it to
 * Handle while flagging whether UDP has data. Handle keeps the shared state that FindStream, Ping,
 * Subscribe and WaitForKeepAlive poll against their deadlines: the known streams, unreadable
 * nodes, the keep-alive count, the last pong id and the refusal flag. Sending needs Connect first,
 * and Receive and NextDatagram need Subscribe, as only Subscribe opens udp_.
 */
#include "testing/listener/WireListener.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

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

// Clamped at 0, so a deadline already past gives 0 and never a negative wait.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

int64_t MillisecondsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

// A relative path, "ansbase/subs/<stream>", which Subscribe writes and Leave removes.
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
    // The interface is appended as "%<interface>", the form WireAddress takes for a scoped IPv6
    // address.
    group.host += "%" + options.ipv6Interface;
  }
  // The tag carries this socket's local port, and the same tag and time go to ParsePong with every
  // datagram.
  const std::string tag = "wire-listener-" + std::to_string(socket.LocalPort());
  const int64_t time =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count();
  const std::vector<uint8_t> ping = DiscoveryMessages::MakePing(tag, time);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  Clock::time_point nextPing = Clock::now();
  std::string lastProblem;
  DiscoveredServer found;
  while (Clock::now() < deadline) {
    // The ping repeats every repeatMs until a pong matches or the deadline passes.
    if (Clock::now() >= nextPing) {
      if (!socket.SendTo(ping, group, error)) {
        *error = "ping to " + group.ToString() + ": " + *error;
        return false;
      }
      nextPing = Clock::now() + std::chrono::milliseconds(options.repeatMs);
    }
    std::vector<bool> readable;
    // The wait lasts until the deadline or the next ping, whichever comes first, and never less
    // than 1 ms.
    const int wait = std::min(MillisecondsLeft(deadline), MillisecondsLeft(nextPing));
    // When nothing is readable, the outer loop goes back to its deadline and ping checks.
    if (!WireWait::ForReadable({socket.Handle()}, std::max(wait, 1), &readable)) continue;
    std::vector<uint8_t> datagram;
    WireAddress from;
    std::string why;
    // Drains every queued datagram. A receive error or a datagram that is not a valid pong is kept
    // in lastProblem for the timeout message, and draining goes on.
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
      // Every valid pong is counted, including those from a server of another name, so the timeout
      // message shows whether any server answered.
      ++found.pongsSeen;
      // An empty serverName takes the first valid pong from any server.
      if (!options.serverName.empty() && pong.serverName != options.serverName) continue;
      found.pong = pong;
      found.source = from;
      *server = found;
      return true;
    }
  }
  *error = "no pong" + (options.serverName.empty() ? "" : " from [" + options.serverName + "]") +
           " within " + std::to_string(options.timeoutMs) +
           " ms (pongs seen: " + std::to_string(found.pongsSeen) + ")" +
           (lastProblem.empty() ? "" : "; last problem: " + lastProblem);
  return false;
}

bool WireListener::Connect(const WireAddress& server, int timeoutMs, std::string* error,
                           const std::string& localHost) {
  // Close first and start a fresh decoder. A decoder that failed on an earlier connection stays
  // failed, so reusing it would reject the new stream.
  Close();
  decoder_ = FrameDecoder();
  return tcp_.Connect(server, timeoutMs, error, localHost);
}

void WireListener::Close() {
  tcp_.Close();
  udp_.Close();
  // Only the connection state is reset; streams_, the problems and the warnings carry over to the
  // next Connect.
  subscribedStream_.clear();
}

void WireListener::Problem(const std::string& text) { problems_.push_back(text); }

void WireListener::SetAside(const StreamNodes::UnreadableStream& unreadable) {
  // Only the stream being received is the server's own to get right.
  if (!subscribedStream_.empty() && unreadable.nodePath == stream_.nodePath) {
    Problem(unreadable.why);
    return;
  }
  // A readable entry at the same node path is dropped, since that node no longer describes a
  // stream. A stream of the same name at another path stays.
  const auto known = streams_.find(unreadable.name);
  if (known != streams_.end() && known->second.nodePath == unreadable.nodePath)
    streams_.erase(known);
  unreadableStreams_[unreadable.name] = unreadable.why;
  // Warns once per node path: insert returns false for a path already warned about. The reason
  // stored above is still updated.
  if (!warnedNodePaths_.insert(unreadable.nodePath).second) return;
  const std::string warning =
      "passed over a stream node it cannot read (another peer's, not a stream to receive): " +
      unreadable.why;
  warnings_.push_back(warning);
  if (warningHandler_) warningHandler_(warning);
}

bool WireListener::Send(const WireMessage& message, std::string* error) {
  if (!tcp_.IsOpen()) {
    *error = "not connected";
    return false;
  }
  // Each Message goes out as one plain frame, with up to 2000 ms for the whole write.
  return tcp_.SendAll(FrameDecoder::Encode(message), kSendTimeoutMs, error);
}

void WireListener::Handle(const WireMessage& message) {
  std::string why;
  switch (message.What()) {
    case kResultKeepAlive:
      // The keep-alive is counted even when it has fields; the fields are only recorded as a
      // problem.
      if (!message.Fields().empty()) Problem("keep-alive with fields:\n" + message.ToString());
      ++keepAlives_;
      return;
    case kResultPong: {
      int32_t id = 0;
      // A pong without the id field leaves lastPongId_ unchanged, so it ends no waiting Ping.
      if (message.FindInt32(kFieldPingId, &id)) lastPongId_ = id;
      return;
    }
    case kResultDataItems: {
      StreamNodes::Report report;
      if (!StreamNodes::ParseReport(message, &report, &why)) {
        Problem(why);
        return;
      }
      // Removals come first, then unreadable nodes, then published streams. A path that one report
      // both removes and publishes therefore ends up published.
      for (const std::string& path : report.removedStreamPaths) {
        std::string name;
        if (!StreamNodes::IsStreamPath(path, &name)) continue;
        const auto known = streams_.find(name);
        // Only the entry at that exact path is erased. A same-named stream known from another host
        // or session stays.
        if (known != streams_.end() && known->second.nodePath == path) streams_.erase(known);
      }
      for (const StreamNodes::UnreadableStream& unreadable : report.unreadableStreams)
        SetAside(unreadable);
      // Streams are keyed by name, so a later stream of the same name replaces an earlier one
      // whatever its path.
      for (const StreamInfo& stream : report.streams) streams_[stream.name] = stream;
      return;
    }
    case kResultAccessDenied: {
      // A join the server refused (too many listeners from this machine, too many joining,
      // no room for listeners): told in the protocol's words, no fault of format.
      const WireMessage* rejected = message.FindMessage(kFieldRejected);
      // Only a refused SetData that holds the current subscriber node counts as the join refusal;
      // Subscribe reads the flag once its ping is answered.
      if (rejected != nullptr && rejected->What() == kCommandSetData &&
          !subscribedStream_.empty() &&
          rejected->FindField(SubscriberNodePath(subscribedStream_)) != nullptr) {
        subscriberNodeRefused_ = true;
        return;
      }
      Problem("the server refused a request:\n" + message.ToString());
      return;
    }
    case kResultUnimplemented:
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
    // Reads until the socket has nothing more, then decodes every complete frame. A frame split
    // across reads waits in the decoder for the rest.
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
      // The decoder stays failed after this, so every later read of the TCP side fails the same
      // way.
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
  // ForReadable returning false counts as a quiet wait, not an error, and callers loop back to
  // their own deadline checks.
  if (!WireWait::ForReadable({tcp_.Handle(), udp_.Handle()}, timeoutMs, &readable)) return true;
  *udpReadable = readable[1];
  return !readable[0] || ReadTcp(error);
}

bool WireListener::FindStream(const std::string& name, int timeoutMs, StreamInfo* stream,
                              std::string* error) {
  // Asks for updates of every node under ansbase/streams. The reports then reach Handle through
  // Pump.
  WireMessage subscribe(kCommandSetParameters);
  (void)subscribe.AddBool(std::string(kSubscribePrefix) + kNodeBase + "/" + kNodeStreams + "/*",
                          true);
  if (!Send(subscribe, error)) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // This check comes before the deadline check, so a stream already known from an earlier report
    // is returned even with a timeout of 0.
    const auto found = streams_.find(name);
    if (found != streams_.end()) {
      *stream = found->second;
      return true;
    }
    if (Clock::now() >= deadline) {
      *error = "stream [" + name + "] not published within " + std::to_string(timeoutMs) + " ms";
      const auto unreadable = unreadableStreams_.find(name);
      if (unreadable != unreadableStreams_.end())
        *error += "; a node of that name could not be read: " + unreadable->second;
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
  // The server sends to the address it knows this connection by, which for a connection over
  // loopback is this machine's first network address, of either family: every address is bound.
  const WireAddress local = tcp_.LocalAddress();
  // With no bind host, the address family follows the TCP connection's local address.
  const bool ipv6 = udpBindHost_.empty() ? local.IsIPv6() : WireAddress{udpBindHost_}.IsIPv6();
  if (!udp_.Open(ipv6, udpBindHost_, 0, error, ipv6 && udpBindHost_.empty())) return false;
  WireMessage node;
  (void)node.AddInt16(kFieldUdpPort, static_cast<int16_t>(udp_.LocalPort()));
  WireMessage setData(kCommandSetData);
  (void)setData.AddMessage(SubscriberNodePath(stream.name), node);
  // Set before sending, so a refusal handled while Ping pumps can be matched to this stream.
  subscribedStream_ = stream.name;
  subscriberNodeRefused_ = false;
  if (!Send(setData, error)) return false;
  stream_ = stream;
  // Waiting for the ping's answer pumps the connection, so a refusal that arrives before the pong
  // is handled before the flag is read.
  if (!Ping(timeoutMs, error)) return false;
  if (subscriberNodeRefused_) {
    // The refusal carries the refused write only: the listener names what may have caused it,
    // and the sender's log says which one did.
    *error = "the server refused to let this listener join stream [" + stream.name +
             "] (Access Denied). A sender takes at most 8 listeners from one machine, a few new "
             "ones a second, and no more than its uplink carries: stop a listener on this "
             "machine, or listen from another machine, or try again later; the sender's log "
             "says why it refused";
    // On refusal the UDP socket stays open; only the subscription name is cleared.
    subscribedStream_.clear();
    return false;
  }
  return true;
}

bool WireListener::Ping(int timeoutMs, std::string* error) {
  // Ids only grow, so a late pong from an earlier ping never ends this wait.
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
  // Waits for the count to change, so keep-alives that arrived before this call do not count.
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
    // Waits for a ping's answer after the removal before closing. On failure Leave returns before
    // Close, and the sockets stay open.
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
    // A datagram already queued is taken before any wait. While waiting, Pump keeps serving the
    // TCP side.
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

// The state of one Receive call. It holds a reference to Receive's options, so it must not outlive
// that call.
struct WireListener::ReceiveProgress {
  ReceiveProgress(const ReceiveOptions& receiveOptions, ReceiveReport* receiveReport)
      : options(receiveOptions), report(receiveReport) {}

  const ReceiveOptions& options;
  ReceiveReport* report;
  // The stream id and frame size that every datagram header must match, set by Receive from
  // stream_.
  uint16_t streamId = 0;
  uint32_t bytesPerFrame = 0;
  // Made on the first datagram, or at the start of Receive when the options give a first frame.
  std::optional<FrameAssembler> assembler;
  // Starts at construction, so the quiet time before asking for the range's tail counts from the
  // start of Receive.
  Clock::time_point lastDatagram = Clock::now();
  // The first frame indexes of the datagrams received from the range's start on (beyond its
  // end too): how many datagrams followed a gap.
  std::set<uint64_t> datagramStarts;
  // When each gap (by its first frame) was last asked for.
  std::map<uint64_t, Clock::time_point> lastAsked;
  // The request waiting for its answer.
  std::optional<uint64_t> inFlight;
  Clock::time_point inFlightSince;
  // Where the previous datagram ended; a datagram that starts anywhere else counts as out of
  // order.
  std::optional<uint64_t> expectedNext;
  // The highest settled frame already passed to options.progress.
  uint64_t settledUpTo = 0;
};

namespace {

// Datagrams the sender sent after the one that starts at frame, counted up to `enough`: those
// received and at least one for every gap after it.
uint64_t DatagramsAfter(const std::set<uint64_t>& datagramStarts,
                        const FrameAssembler::Gaps& gaps, uint64_t frame, uint64_t enough) {
  // Example: 60 datagrams received after the frame plus 3 later gaps give 63. That is below a
  // cache of 100, so the gap may still be resent.
  uint64_t count = 0;
  for (auto start = datagramStarts.rbegin();
       start != datagramStarts.rend() && *start > frame && count < enough; ++start)
    ++count;
  for (auto gap = gaps.upper_bound(frame); gap != gaps.end() && count < enough; ++gap) ++count;
  return count;
}

}  // namespace

bool WireListener::AskForGaps(ReceiveProgress& progress, std::string* why) {
  ReceiveReport& report = *progress.report;
  if (!progress.assembler || report.datagrams == 0) return true;  // nowhere to ask yet
  FrameAssembler& assembler = *progress.assembler;

  // Oldest first: a gap is never younger than the ones after it.
  while (!assembler.OpenGaps().empty()) {
    const uint64_t oldest = assembler.OpenGaps().begin()->first;
    // Once 100 datagrams have followed the oldest gap, the sender's cache no longer holds it. Its
    // frames are given up, and the next oldest gap is checked the same way.
    if (DatagramsAfter(progress.datagramStarts, assembler.OpenGaps(), oldest,
                       kSenderCacheDatagrams) < kSenderCacheDatagrams)
      break;
    report.framesGivenUp += assembler.GiveUp(oldest);
    ++report.gapsGivenUp;
    progress.lastAsked.erase(oldest);
    // A request for the gap just given up no longer waits for an answer.
    if (progress.inFlight == oldest) progress.inFlight.reset();
  }

  // One request at a time: a sender serves only the newest request of a listener.
  if (progress.inFlight && !assembler.Has(*progress.inFlight) &&
      MillisecondsSince(progress.inFlightSince) < progress.options.resendAfterMs)
    return true;

  // The gaps, and the frames missing at the range's end once the stream has gone quiet.
  std::vector<uint64_t> wanted;
  for (const auto& gap : assembler.OpenGaps()) wanted.push_back(gap.first);
  // Example: a range from 1000 of 48000 frames ends at 49000. With KnownEnd at 47000 and quietMs
  // passed, frame 47000 is asked for as well.
  const uint64_t rangeEnd = assembler.FirstFrame() + assembler.FrameCount();
  if (assembler.KnownEnd() < rangeEnd &&
      MillisecondsSince(progress.lastDatagram) >= progress.options.quietMs)
    wanted.push_back(assembler.KnownEnd());
  // Never asked for first (oldest first), else the one asked for least recently.
  std::optional<uint64_t> next;
  std::optional<Clock::time_point> nextAsked;
  for (const uint64_t frame : wanted) {
    const auto asked = progress.lastAsked.find(frame);
    if (asked == progress.lastAsked.end()) {
      next = frame;
      nextAsked.reset();
      break;
    }
    // Example: a gap at 100 last asked at t=5 s and a gap at 300 last asked at t=2 s give 300.
    if (!next || asked->second < *nextAsked) {
      next = frame;
      nextAsked = asked->second;
    }
  }
  if (!next) return true;
  // The cap is checked only when there is something to ask for, so a receive with no gaps never
  // hits it.
  if (report.resendRequests >= progress.options.maxResendRequests) {
    *why = "gave up after " + std::to_string(report.resendRequests) + " resend requests";
    return false;
  }
  // The request goes to report.sender, which follows the sender's latest port.
  if (!udp_.SendTo(AudioDatagram::MakeResendRequest(*next), report.sender, why)) {
    *why = "resend request: " + *why;
    return false;
  }
  ++report.resendRequests;
  progress.inFlight = next;
  progress.inFlightSince = Clock::now();
  progress.lastAsked[*next] = progress.inFlightSince;
  return true;
}

bool WireListener::TakeDatagram(const std::vector<uint8_t>& bytes, const WireAddress& from,
                                ReceiveProgress& progress, std::string* why) {
  ReceiveReport& report = *progress.report;
  AudioDatagram audio;
  if (!AudioDatagram::Parse(bytes.data(), bytes.size(), &audio, why)) {
    *why = "datagram from " + from.ToString() + ": " + *why;
    return false;
  }
  // The first datagram fixes the sender; later ones must come from the same host.
  if (report.datagrams == 0) {
    report.sender = from;
  } else if (from.host != report.sender.host) {
    *why =
        "datagram from " + from.ToString() + ", the stream came from " + report.sender.ToString();
    return false;
  } else if (from.port != report.sender.port) {
    // A sender whose socket failed carries on from a new one; requests go there from now on.
    ++report.senderPortChanges;
    report.sender = from;
  }
  // Every header field must match the subscribed stream, and the stream id is derived from the
  // stream's name.
  if (audio.streamId != progress.streamId || audio.bytesPerFrame != progress.bytesPerFrame ||
      audio.channelCount != stream_.channelCount || audio.transportType != stream_.transportType) {
    *why = "datagram header (stream id " + std::to_string(audio.streamId) + ", " +
           std::to_string(audio.bytesPerFrame) + " bytes per frame, " +
           std::to_string(audio.channelCount) + " channels, transport " +
           std::to_string(audio.transportType) + ") does not match stream [" + stream_.name +
           "] (id " + std::to_string(progress.streamId) + ")";
    return false;
  }
  // Counted only once the sender and header checks pass.
  ++report.datagrams;
  progress.lastDatagram = Clock::now();
  // Counts any datagram that does not start where the previous one ended, which includes resends
  // and datagrams after a loss.
  if (progress.expectedNext && audio.firstFrame != *progress.expectedNext)
    ++report.outOfOrderArrivals;
  progress.expectedNext = audio.firstFrame + audio.frameCount;
  // Without a first frame in the options, the range starts at the first datagram that arrives.
  if (!progress.assembler)
    progress.assembler.emplace(audio.firstFrame, progress.options.frameCount,
                               progress.bytesPerFrame);
  // Empty datagrams and those before the range start are left out of the count DatagramsAfter
  // uses.
  if (audio.frameCount > 0 && audio.firstFrame >= progress.assembler->FirstFrame())
    progress.datagramStarts.insert(audio.firstFrame);
  switch (progress.assembler->Add(audio.firstFrame, audio.frameCount, audio.payload,
                                  audio.payloadSize, why)) {
    case FrameAssembler::Outcome::kAdded:
      return true;
    // Duplicates and datagrams outside the range are counted, not treated as errors. Only
    // kInconsistent ends the receive, with the reason from Add.
    case FrameAssembler::Outcome::kDuplicate:
      ++report.duplicateDatagrams;
      return true;
    case FrameAssembler::Outcome::kOutOfRange:
      ++report.outOfRangeDatagrams;
      return true;
    case FrameAssembler::Outcome::kInconsistent:
      return false;
  }
  return false;
}

bool WireListener::Receive(const ReceiveOptions& options, ReceiveReport* report,
                           std::string* error) {
  if (!udp_.IsOpen()) {
    *error = "not subscribed to a stream";
    return false;
  }
  *report = ReceiveReport();
  ReceiveProgress progress(options, report);
  progress.streamId = AudioDatagram::StreamIdFor(stream_.name);
  progress.bytesPerFrame = stream_.BytesPerFrame();
  if (options.firstFrame)
    progress.assembler.emplace(*options.firstFrame, options.frameCount, progress.bytesPerFrame);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  std::vector<uint8_t> datagram;
  bool failed = false;
  // Runs until the assembler settles, a step fails or the deadline passes. The deadline sets the
  // error but leaves failed false.
  while (!failed && !(progress.assembler && progress.assembler->Settled())) {
    if (Clock::now() >= deadline) {
      const uint64_t got = progress.assembler ? progress.assembler->FramesReceived() : 0;
      *error = "received " + std::to_string(got) + " of " + std::to_string(options.frameCount) +
               " frames within " + std::to_string(options.timeoutMs) + " ms";
      break;
    }
    std::string why;
    bool udpReadable = false;
    // Each round asks for a gap first, then waits at most resendAfterMs, so an unanswered request
    // is retried on time.
    if (!AskForGaps(progress, &why)) {
      Problem(why);
      *error = why;
      failed = true;
    } else if (!Pump(std::min(MillisecondsLeft(deadline), options.resendAfterMs), &udpReadable,
                     error)) {
      failed = true;
    }
    // Drains every queued datagram before the next round.
    while (!failed && udpReadable) {
      WireAddress from;
      const WireUdpSocket::ReceiveResult got = udp_.Receive(&datagram, &from, &why);
      if (got == WireUdpSocket::ReceiveResult::kNothing) break;
      if (got == WireUdpSocket::ReceiveResult::kError ||
          !TakeDatagram(datagram, from, progress, &why)) {
        Problem(why);
        *error = why;
        failed = true;
      }
    }
    if (!failed && options.progress && progress.assembler) {
      const FrameAssembler& assembler = *progress.assembler;
      // Settled up to the first open gap, or up to KnownEnd when no gap is open. The callback
      // fires only when this value rises.
      const uint64_t settledUpTo =
          assembler.OpenGaps().empty() ? assembler.KnownEnd() : assembler.OpenGaps().begin()->first;
      if (settledUpTo > progress.settledUpTo) {
        progress.settledUpTo = settledUpTo;
        options.progress(settledUpTo);
      }
    }
  }
  // Settled but incomplete means some gaps were given up; Receive then returns false with this
  // error.
  if (!failed && progress.assembler && progress.assembler->Settled() &&
      !progress.assembler->Complete()) {
    const uint64_t gaps = report->gapsGivenUp;
    *error = std::to_string(report->framesGivenUp) + " frames could not be repaired: " +
             std::to_string(gaps) + (gaps == 1 ? " gap was" : " gaps were") +
             " followed by more datagrams than the sender keeps";
  }
  if (progress.assembler) {
    report->framesReceived = progress.assembler->FramesReceived();
    report->complete = progress.assembler->Complete();
    report->firstFrame = progress.assembler->FirstFrame();
    report->bytes = progress.assembler->Bytes();
  }
  // True only when no step failed and every frame of the range arrived.
  return !failed && report->complete;
}

}  // namespace orvane::wire
