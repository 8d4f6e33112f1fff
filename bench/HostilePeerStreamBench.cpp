// What one hostile peer on the network costs the streaming engine's listeners. The engine
// (AudioNetServer, two published 44.1 kHz stereo float streams, each with its sample-format
// filter, audio uploaded at the real rate from a thread of its own) runs in this process with a
// witness: a listener written from the wire formats (testing/listener's parts) that subscribes
// to the first stream over 127.0.0.1, receives its datagrams and asks for the missing ones again.
// For each attack the program reports:
//   - frames lost: frames of the witness's window (the attack and a settling time after it)
//     that never reached it, resends included; the longest silence: the longest time the witness
//     went without a datagram bringing new frames, until the window's last frame was due;
//   - RSS: the process's resident memory right before the attack (idle), its peak during the
//     attack (sampled every 2 ms until the end) and after it (--after seconds, 3, once the
//     attack's connections are gone and the witness's window has ended);
//   - log bytes: what the engine logged at Info and above (what the plug-in's log file takes),
//     counted as the file would write it (a 40-byte time and level prefix, the source location,
//     the text).
// Attacks (--attacks=1,2,3,4,5,6 picks some):
//   1 bombs: --connections (40) connections at once each send one 16 KB 'Enc9' frame whose body
//     inflates to 16 MiB, and stay open --hold seconds.
//   2 malformed frames: three connections, one frame each (a bad encoding word, a size of 2^31,
//     a body that is no Message), then silence: when does the server close them (up to
//     --close-wait seconds)?
//   3 log flood: 20,000 small user messages a second for --seconds.
//   4 user-message flood: 64 KiB user messages at 20 MiB/s for --seconds while the witness
//     reads its control connection only between datagrams (--slow-read bytes after each): does
//     it keep its connection, what audio does it lose?
//   5 reflected user messages: 2,000 user messages; does the witness receive them unchanged?
//   6 forged resend requests: from another port of the witness's address, for the datagrams
//     the witness just received, --forge-rate a second for --forge-seconds: bytes out per byte
//     in, and resent datagrams a second against the stream's new ones.
// Shaped link (--shaped=all, or a list of baseline,compressed,plain,nodes4,nodes20,late): the
// listeners sit on the far side of a veth pair whose two ends each send through a token-bucket
// qdisc at 100 Mbit/s (a second network namespace, made by this program; it needs root, which
// scripts/netns-run gives), so that what the server sends them crosses the shaped link. The
// witness and three reading listeners (which do not ask for resends) subscribe to the stream and
// to the stream nodes. The attackers connect on the server's side (127.0.0.1), so that what they
// can send is not bounded by the link. Each attack runs for --seconds (6 by default in this
// mode) with one attacking connection:
//   baseline: no attacker;
//   compressed: 100 independent 'Enc9' user messages a second, ~330 bytes each, inflating to
//     250 KiB;
//   plain: 64 KiB user messages at 4 MiB/s;
//   nodes4, nodes20: 64 KiB node writes under the attacker's own ansbase/streams/ at 4 and 20
//     MiB/s (every listener is subscribed to the stream nodes);
//   late: --connections connections send compressed user messages (2,000 a second each, reading
//     what the server sends them) for --seconds and end their output (what they sent and the
//     server has not read yet stays for it to work through; they go on reading until the
//     measurement ends); then a new connection sends one compressed user message (inflating to
//     --late-bytes, 250 KiB by default) and a compressed ping: how long until the witness has
//     the message and the sender the pong?
// Reported: frames lost and gaps (missing runs asked for) at the witness, the server's egress on
// the link above idle (idle measured for a second before each attack), bytes sent per byte the
// attacker sent, whether the witness kept its connection, the late message's delays.
// Peer scenarios (--peer=all, store, address, or a list of the names below; --runs=N each): what
// one address makes the server hold, store and queue. The attackers have an address of their
// own: on loopback ::1 (the witness is on 127.0.0.1), on the shaped link a second address on the
// listeners' side (10.77.1.2), so that their traffic crosses the link as the listeners' does
// (the loopback ones run first: once the link's addresses exist the server takes every loopback
// peer for one of them). Each run has an engine of its own. On loopback, for --seconds:
//   held: three connections: one writes a 200 KiB node; one subscribes to junk/* and asks for
//     that node 70 times without reading; one sets and removes distinct junk/ nodes (16-byte
//     values) as fast as the server takes them. Afterwards the subscriber reads: what it was
//     sent, and whether the server had closed it;
//   hoard1, hoard20: distinct 16-byte nodes under each connection's own session, as fast as the
//     server takes them, until a reply refuses them or --seconds pass, from one or from 20
//     connections; the nodes stored are counted from the database, the connections closed, an
//     idle period (--after); twice, with RSS idle, peak and after for each round. Memory the
//     allocator kept from an earlier run hides what a later one grows: run them once a process.
// On the shaped link, with the witness, three reading listeners and a second witness that joins
// halfway through --seconds:
//   reconnect-compressed, reconnect-plain: a new connection for every compressed (inflating to
//     250 KiB) or 64 KiB user message, --reconnect-rate (64) a second; each connection ends its
//     output after its message and is closed once the server closes it, or after a second;
//   conn40: 40 connections of compressed user messages, 100 a second each; conn10x64k: 10
//     connections of 64 KiB user messages, 4 MiB/s together; both read what they are sent;
//   askers: one connection writes 15 nodes of 64 KiB, as much as a connection may store
//     (before the measured interval and kept open), then 100 connections that never read ask
//     for all of them 4 times each.
// Reported for each run: frames lost and gaps at both witnesses; the server thread's CPU (the
// engine's loop thread, by its name) during the attack and idle; egress above idle (the link's
// counters from the attack's start until it settled, less the idle rate and the joining
// witness's audio) and what the listeners' control connections received a second in that time
// (the server exposes no counter of what a peer made it queue: this is what it queued for the
// listeners, the egress is that and what went back to the attacker's address); RSS and this
// process's descriptors idle, when the attackers left, after settling and after the idle period
// (--after), and how soon after the attackers left the descriptors were back at the engine's
// with its listeners; log lines a second and those of the busiest kind (one source line).
// The engine joins the discovery groups at Start: run it inside scripts/netns-run. It is a
// program, not a test; its figures depend on the machine and its load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audionet/AudioNetServer.h"
#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "bench/HostileFrames.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/GNIIFlags.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"
#include "kit/zlib/ZLibCodec.h"
#include "testing/listener/AudioDatagram.h"
#include "testing/listener/FrameDecoder.h"
#include "testing/listener/StreamNodes.h"
#include "testing/listener/WireConstants.h"
#include "testing/listener/WireMessage.h"
#include "testing/listener/WireTcpConnection.h"
#include "testing/listener/WireUdpSocket.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::wire::AudioDatagram;
using orvane::wire::FrameDecoder;
using orvane::wire::StreamNodes;
using orvane::wire::WireAddress;
using orvane::wire::WireMessage;
using orvane::wire::WireTcpConnection;
using orvane::wire::WireUdpSocket;

constexpr uint32_t kFramesPerSecond = 44100;
constexpr uint8_t kChannels = 2;
constexpr uint32_t kFramesPerUpload = 441;  // 10 ms
constexpr int kTimeoutMs = 5000;
// The engine's loop thread, whose CPU time the peer scenarios report.
constexpr const char* kServerThreadName = "AudioNetServer";
const char* const kStreams[] = {"Orvane bench main", "Orvane bench aux"};
// What code of the peers' user messages: none of the node database's commands.
constexpr uint32_t kUserWhat = orvane::wire::FourCharCode("usrm");

struct Options {
  std::set<int> attacks{1, 2, 3, 4, 5, 6};
  int connections = 40;
  double holdSeconds = 3.0;
  double closeWaitSeconds = 3.0;
  double floodSeconds = 8.0;
  size_t slowReadBytes = 16 * 1024;
  double forgeRate = 5000.0;
  double forgeSeconds = 4.0;
  double settleSeconds = 1.5;
  double afterSeconds = 3.0;
  // What the shaped link's late compressed user message inflates to (by default as large as the
  // attackers'; a control-size one shows what a listener's request waits).
  size_t lateBytes = 250 * 1024;
  std::vector<std::string> shaped;  // the shaped-link attacks; none: the loopback ones
  std::vector<std::string> peer;    // the peer scenarios (held, hoarded, reconnecting peers)
  int runs = 1;                     // how often each peer scenario runs
  double reconnectRate = 64.0;      // connections a second of the reconnect-* scenarios
  bool secondsGiven = false;
};

// A user message's seq that marks the late message of the shaped link's last attack.
constexpr int32_t kLateSeq = 424242;

double SecondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string FormatArguments(const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatArguments(format, arguments);
  va_end(arguments);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Measuring: log bytes and resident memory

std::atomic<uint64_t> gLogBytes{0};
std::atomic<uint64_t> gLogLines{0};

// Lines per kind (the source line that wrote them) since ResetLogKinds, with one example each.
struct LogKind {
  uint64_t lines = 0;
  std::string example;
};
std::mutex gLogKindsMutex;
std::map<std::pair<std::string, int>, LogKind> gLogKinds;

void CountLogLine(const kit::LogRecord& record) {
  if (record.level > kit::LogLevel::Info) return;
  constexpr size_t kPrefix = 40;
  const size_t file = record.sourceFile != nullptr ? std::strlen(record.sourceFile) : 0;
  gLogBytes += kPrefix + file + 8 + std::strlen(record.text);
  ++gLogLines;
  std::lock_guard<std::mutex> lock(gLogKindsMutex);
  LogKind& kind =
      gLogKinds[{record.sourceFile != nullptr ? record.sourceFile : "", record.sourceLine}];
  if (kind.lines++ == 0) kind.example = record.text;
}

void ResetLogKinds() {
  std::lock_guard<std::mutex> lock(gLogKindsMutex);
  gLogKinds.clear();
}

// The kind that wrote the most lines since ResetLogKinds.
LogKind BusiestLogKind() {
  std::lock_guard<std::mutex> lock(gLogKindsMutex);
  LogKind busiest;
  for (const auto& [where, kind] : gLogKinds) {
    if (kind.lines <= busiest.lines) continue;
    busiest = kind;
    const size_t slash = where.first.rfind('/');
    busiest.example = where.first.substr(slash == std::string::npos ? 0 : slash + 1) + ":" +
                      std::to_string(where.second) + " " + kind.example;
    while (!busiest.example.empty() && busiest.example.back() == '\n') busiest.example.pop_back();
  }
  return busiest;
}

uint64_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

class RssSampler {
 public:
  RssSampler() : thread_([this] { Run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  void ResetPeak() { peak_ = ResidentBytes(); }
  uint64_t Peak() const { return peak_; }

 private:
  void Run() {
    while (!stop_) {
      const uint64_t now = ResidentBytes();
      uint64_t peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The engine, its streams and the uploading thread

class Engine {
 public:
  bool Start(std::string* error) {
    server_.SetRef(new audionet::AudioNetServer(&mechanism_, "com.quenlow.orvane.hostile-bench"));
    if (server_->Start(kit::GNIIFlags(0x1F)).IsError()) {
      *error = "the server did not start";
      return false;
    }
    const audionet::AudioNetStreamFormat format(audionet::TRANSPORT_TYPE_UNICAST_UDP,
                                                kFramesPerSecond, kChannels, kit::TYPE_FLOAT);
    for (const char* name : kStreams) {
      const audionet::IAudioFilterRef converter(
          new audionet::SampleFormatConverterFilter(kit::TYPE_FLOAT));
      if (server_->PublishStream(name, format, kit::MessageRef(), converter).IsError()) {
        *error = "publishing failed";
        return false;
      }
    }
    uploader_ = std::thread([this] { Upload(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (uploader_.joinable()) uploader_.join();
    if (server_) server_->Stop();
    server_.Reset();
  }
  uint16_t Port() const { return server_->GetTCPPort(); }

 private:
  // 10 ms of audio to each stream every 10 ms, on an absolute schedule as an audio host has.
  void Upload() {
    const audionet::AudioNetFormat format(kFramesPerSecond, kChannels, kit::TYPE_FLOAT);
    Clock::time_point next = Clock::now();
    uint32_t counter = 0;
    while (!stop_) {
      for (const char* name : kStreams) {
        const audionet::AudioChunkRef chunk =
            audionet::GetAudioChunkFromPool(format, kFramesPerUpload);
        if (!chunk) continue;
        std::memset(chunk->GetData()->GetBuffer(), static_cast<int>(counter & 0x7F),
                    chunk->GetNumDataBytes());
        (void)server_->UploadAudio(name, audionet::ConstAudioChunkRef(chunk));
      }
      ++counter;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  orvane::testing::ThreadedCallbackMechanism mechanism_;
  audionet::AudioNetServerRef server_;
  std::thread uploader_;
  std::atomic<bool> stop_{false};
};

// ---------------------------------------------------------------------------------------------
// Reading a control connection

using MessageHandler = std::function<void(const WireMessage&)>;

// Hands each complete Message the decoder holds to handle; false if its stream cannot be decoded.
bool DecodeMessages(FrameDecoder& decoder, const MessageHandler& handle) {
  WireMessage message;
  std::string error;
  while (true) {
    const FrameDecoder::Result result = decoder.Next(&message, &error);
    if (result == FrameDecoder::Result::kNeedMore) return true;
    if (result == FrameDecoder::Result::kError) return false;
    handle(message);
  }
}

// Reads what has arrived (counted in *bytesRead) and hands each Message to handle; false once
// the connection is closed or its stream cannot be decoded.
bool ReadMessages(WireTcpConnection& connection, FrameDecoder& decoder,
                  const MessageHandler& handle, std::atomic<uint64_t>* bytesRead = nullptr) {
  std::vector<uint8_t> bytes;
  std::string error;
  while (true) {
    bytes.clear();
    const WireTcpConnection::ReadResult got = connection.ReadSome(&bytes, &error);
    if (got == WireTcpConnection::ReadResult::kNothing) break;
    if (got != WireTcpConnection::ReadResult::kData) return false;
    if (bytesRead != nullptr) *bytesRead += bytes.size();
    decoder.Append(bytes.data(), bytes.size());
  }
  return DecodeMessages(decoder, handle);
}

// ---------------------------------------------------------------------------------------------
// The witness

struct WitnessReport {
  uint64_t windowFrames = 0;
  uint64_t framesReceived = 0;
  double longestSilenceMs = 0;
  bool connectionLost = false;
  double connectionLostAfter = 0;  // seconds after the window began
  uint64_t resendRequests = 0;
  uint64_t gaps = 0;  // missing runs of frames asked for
  uint64_t userMessages = 0;
  uint64_t alteredUserMessages = 0;
  std::string firstAlteration;
};

// Subscribes to the first stream, receives its datagrams on a thread of its own, asks for the
// missing ones (one request at a time, the oldest gap first, each gap at most three times), and
// counts, within a window of frames, what came and how long it went quiet. Its control
// connection is read whole whenever it has data, or, in slow mode, one read of slowReadBytes after
// each datagram only.
class Witness {
 public:
  ~Witness() { Stop(); }

  // serverHost: where the engine listens; localHost: the address the witness receives audio on.
  bool Connect(uint16_t port, std::string* error, const std::string& serverHost = "127.0.0.1",
               const std::string& localHost = "127.0.0.1") {
    if (!tcp_.Connect(WireAddress{serverHost, port}, kTimeoutMs, error)) return false;
    WireMessage subscribe(orvane::wire::kCommandSetParameters);
    (void)subscribe.AddBool(std::string(orvane::wire::kSubscribePrefix) + orvane::wire::kNodeBase +
                                "/" + orvane::wire::kNodeStreams + "/*",
                            true);
    if (!tcp_.SendAll(FrameDecoder::Encode(subscribe), kTimeoutMs, error)) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (!found_) {
      if (Clock::now() > deadline) {
        *error = "the witness did not see the stream";
        return false;
      }
      pollfd fd{tcp_.Handle(), POLLIN, 0};
      (void)poll(&fd, 1, 50);
      if (!ReadAll()) {
        *error = "the witness's connection closed";
        return false;
      }
    }
    if (!udp_.Open(false, localHost, 0, error)) return false;
    WireMessage node;
    (void)node.AddInt16(orvane::wire::kFieldUdpPort, static_cast<int16_t>(udp_.LocalPort()));
    WireMessage setData(orvane::wire::kCommandSetData);
    (void)setData.AddMessage(std::string(orvane::wire::kNodeBase) + "/" +
                                 orvane::wire::kNodeSubscribers + "/" + kStreams[0],
                             node);
    if (!tcp_.SendAll(FrameDecoder::Encode(setData), kTimeoutMs, error)) return false;
    streamId_ = AudioDatagram::StreamIdFor(kStreams[0]);
    thread_ = std::thread([this] { Run(); });
    // Until the first datagram the sender may not know the witness yet.
    const Clock::time_point first = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (datagrams_ == 0) {
      if (Clock::now() > first) {
        *error = "no datagram reached the witness";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A reading listener: receives the stream but does not ask for what is missing.
  void SetAsksForResends(bool asks) { asksForResends_ = asks; }

  // When the user message marked kLateSeq arrived (false until it has).
  bool LateMessageArrival(Clock::time_point* when) {
    std::lock_guard<std::mutex> lock(mutex_);
    *when = lateArrival_;
    return lateArrived_;
  }

  void SetSlowReading(bool slow, size_t bytes) {
    slowReadBytes_ = bytes;
    slow_ = slow;
  }

  void BeginWindow(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = WitnessReport();
    report_.windowFrames = static_cast<uint64_t>(seconds * kFramesPerSecond);
    windowPending_ = true;
    windowStart_ = 0;
    windowOpen_ = false;
  }

  WitnessReport EndWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    WitnessReport report = report_;
    report.gaps = attempts_.size();
    if (windowOpen_ && report.framesReceived < report.windowFrames) {
      // A listener hears the quiet at the window's end only until the window's last frame was
      // due: the caller may end the window long after that (an attack that waits for a reply),
      // and that wait is no silence of the stream's.
      const Clock::time_point due =
          windowBegan_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(report.windowFrames) / kFramesPerSecond));
      const Clock::time_point quietEnd = std::min(Clock::now(), due);
      if (quietEnd > lastNewAudio_) {
        report.longestSilenceMs = std::max(
            report.longestSilenceMs,
            std::chrono::duration<double, std::milli>(quietEnd - lastNewAudio_).count());
      }
    }
    windowOpen_ = false;
    windowPending_ = false;
    return report;
  }

  // The first frame indexes of the newest datagrams, and where they came from.
  std::vector<uint64_t> RecentDatagramStarts(WireAddress* sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    *sender = sender_;
    return std::vector<uint64_t>(recentStarts_.begin(), recentStarts_.end());
  }

  bool ConnectionLost() const { return lost_; }
  uint64_t Datagrams() const { return datagrams_; }
  // What its control connection has received: the server's messages beyond the audio.
  uint64_t ControlBytes() const { return controlBytes_; }

  // Ends the window at the frames due by now, or at the newest received if that is later: for a
  // window begun before its length was known.
  void TrimWindowToNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!windowOpen_) return;
    const auto due = static_cast<uint64_t>(SecondsSince(windowBegan_) * kFramesPerSecond);
    report_.windowFrames =
        std::min(report_.windowFrames, std::max(due, highestEnd_ - windowStart_));
  }

  bool WindowComplete() {
    std::lock_guard<std::mutex> lock(mutex_);
    return windowOpen_ && report_.framesReceived >= report_.windowFrames;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    tcp_.Close();
    udp_.Close();
  }

 private:
  // Reads what the control connection has; false once it is closed.
  bool ReadAll() {
    return ReadMessages(
        tcp_, decoder_, [this](const WireMessage& message) { Handle(message); }, &controlBytes_);
  }

  bool ReadSlowly() {
    std::vector<uint8_t> bytes(slowReadBytes_);
    const ssize_t got = recv(tcp_.Handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    controlBytes_ += static_cast<uint64_t>(got);
    decoder_.Append(bytes.data(), static_cast<size_t>(got));
    return Decode();
  }

  bool Decode() {
    return DecodeMessages(decoder_, [this](const WireMessage& message) { Handle(message); });
  }

  void Handle(const WireMessage& message) {
    if (message.What() == orvane::wire::kResultDataItems) {
      StreamNodes::Report report;
      std::string error;
      if (!StreamNodes::ParseReport(message, &report, &error)) return;
      for (const orvane::wire::StreamInfo& stream : report.streams)
        if (stream.name == kStreams[0]) found_ = true;
      return;
    }
    if (message.What() != kUserWhat) return;
    // A peer's message arrives as that peer sent it: "seq" and "pad", nothing else.
    std::lock_guard<std::mutex> lock(mutex_);
    ++report_.userMessages;
    int32_t seq = 0;
    if (!lateArrived_ && message.FindInt32("seq", &seq) && seq == kLateSeq) {
      lateArrived_ = true;
      lateArrival_ = Clock::now();
    }
    const bool unchanged = message.Fields().size() == 2 && message.FindField("seq") != nullptr &&
                           message.FindField("pad") != nullptr;
    if (!unchanged) {
      ++report_.alteredUserMessages;
      if (report_.firstAlteration.empty()) report_.firstAlteration = message.ToString();
    }
  }

  void Run() {
    std::vector<uint8_t> datagram;
    while (!stop_) {
      const bool slow = slow_;
      pollfd fds[2] = {{udp_.Handle(), POLLIN, 0}, {tcp_.Handle(), POLLIN, 0}};
      const nfds_t count = (slow || lost_) ? 1 : 2;
      (void)poll(fds, count, 5);
      if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadAll()) Lose();
      while (true) {
        WireAddress from;
        std::string error;
        const WireUdpSocket::ReceiveResult got = udp_.Receive(&datagram, &from, &error);
        if (got != WireUdpSocket::ReceiveResult::kDatagram) break;
        Take(datagram, from);
        if (slow && !lost_ && !ReadSlowly()) Lose();
      }
      if (asksForResends_) AskForGap();
    }
  }

  void Lose() {
    if (lost_) return;
    lost_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (windowOpen_ || windowPending_) {
      report_.connectionLost = true;
      report_.connectionLostAfter = windowOpen_ ? SecondsSince(windowBegan_) : 0;
    }
  }

  void Take(const std::vector<uint8_t>& bytes, const WireAddress& from) {
    AudioDatagram audio;
    std::string error;
    if (!AudioDatagram::Parse(bytes.data(), bytes.size(), &audio, &error)) return;
    if (audio.streamId != streamId_ || audio.frameCount == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++datagrams_;
    sender_ = from;
    if (windowPending_) {
      windowPending_ = false;
      windowOpen_ = true;
      windowStart_ = audio.firstFrame;
      windowBegan_ = Clock::now();
      lastNewAudio_ = windowBegan_;
      ranges_.clear();
      attempts_.clear();
      scanFrom_ = windowStart_;
      highestEnd_ = windowStart_;
    }
    const bool isNew = ranges_.emplace(audio.firstFrame, audio.frameCount).second;
    if (recentStarts_.size() >= 50) recentStarts_.erase(recentStarts_.begin());
    recentStarts_.push_back(audio.firstFrame);
    if (!windowOpen_ || !isNew) return;
    const uint64_t windowEnd = windowStart_ + report_.windowFrames;
    const uint64_t first = std::max(audio.firstFrame, windowStart_);
    const uint64_t end = std::min<uint64_t>(audio.firstFrame + audio.frameCount, windowEnd);
    if (end <= first) return;
    report_.framesReceived += end - first;
    highestEnd_ = std::max(highestEnd_, end);
    const Clock::time_point now = Clock::now();
    report_.longestSilenceMs =
        std::max(report_.longestSilenceMs,
                 std::chrono::duration<double, std::milli>(now - lastNewAudio_).count());
    lastNewAudio_ = now;
  }

  // One request at a time for the oldest gap of the window: a sender serves only the newest
  // request of a listener. A gap asked for three times in vain is given up.
  void AskForGap() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!windowOpen_) return;
    const uint64_t windowEnd = windowStart_ + report_.windowFrames;
    while (true) {
      auto it = ranges_.find(scanFrom_);
      while (it != ranges_.end()) {
        scanFrom_ += it->second;
        it = ranges_.find(scanFrom_);
      }
      if (scanFrom_ >= highestEnd_ || scanFrom_ >= windowEnd) return;
      if (outstanding_ == scanFrom_ && SecondsSince(lastRequest_) < 0.03) return;
      int& attempts = attempts_[scanFrom_];
      if (attempts >= 3) {
        const auto next = ranges_.upper_bound(scanFrom_);
        if (next == ranges_.end()) return;
        scanFrom_ = next->first;
        continue;
      }
      ++attempts;
      std::string error;
      (void)udp_.SendTo(AudioDatagram::MakeResendRequest(scanFrom_), sender_, &error);
      ++report_.resendRequests;
      outstanding_ = scanFrom_;
      lastRequest_ = Clock::now();
      return;
    }
  }

  WireTcpConnection tcp_;
  FrameDecoder decoder_;
  WireUdpSocket udp_;
  uint16_t streamId_ = 0;
  bool found_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> slow_{false};
  std::atomic<size_t> slowReadBytes_{16 * 1024};
  std::atomic<bool> lost_{false};
  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> controlBytes_{0};
  std::atomic<bool> asksForResends_{true};

  std::mutex mutex_;  // guards everything below
  WitnessReport report_;
  bool windowPending_ = false;
  bool windowOpen_ = false;
  uint64_t windowStart_ = 0;
  Clock::time_point windowBegan_;
  Clock::time_point lastNewAudio_;
  std::map<uint64_t, uint32_t> ranges_;  // first frame -> frame count, per datagram
  std::map<uint64_t, int> attempts_;
  uint64_t scanFrom_ = 0;
  uint64_t highestEnd_ = 0;
  uint64_t outstanding_ = UINT64_MAX;
  Clock::time_point lastRequest_;
  WireAddress sender_;
  std::vector<uint64_t> recentStarts_;
  bool lateArrived_ = false;
  Clock::time_point lateArrival_;
};

// ---------------------------------------------------------------------------------------------
// Attackers

std::vector<uint8_t> Frame(uint32_t size, uint32_t encoding, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(8 + body.size());
  orvane::bench::PutWord(frame, 0, size);
  orvane::bench::PutWord(frame, 4, encoding);
  std::copy(body.begin(), body.end(), frame.begin() + 8);
  return frame;
}

std::vector<uint8_t> UserMessageFrame(int32_t seq, size_t padBytes) {
  WireMessage message(kUserWhat);
  (void)message.AddInt32("seq", seq);
  (void)message.AddString("pad", std::string(padBytes, 'p'));
  return FrameDecoder::Encode(message);
}

// Spreads perSecond events over ticks of 10 ms on an absolute schedule, so that a late tick
// catches up.
class Pacer {
 public:
  explicit Pacer(double perSecond) : perSecond_(perSecond), next_(Clock::now()) {}
  // The events due in this tick.
  uint64_t Due() {
    owed_ += perSecond_ * 0.01;
    const auto count = static_cast<uint64_t>(owed_);
    owed_ -= static_cast<double>(count);
    return count;
  }
  void WaitForNextTick() {
    next_ += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next_);
  }

 private:
  double perSecond_;
  double owed_ = 0;
  Clock::time_point next_;
};

// Sends `frame` `perSecond` times a second for `seconds` (in batches every 10 ms); the rate it
// reached.
// With drain, what the server sends the connection is read and dropped between batches.
double Flood(WireTcpConnection& connection, double perSecond, double seconds,
             const std::vector<uint8_t>& frame, std::atomic<uint64_t>* bytesSent = nullptr,
             bool drain = false) {
  const Clock::time_point start = Clock::now();
  Pacer pacer(perSecond);
  uint64_t sent = 0;
  std::vector<uint8_t> batch;
  std::string error;
  while (SecondsSince(start) < seconds) {
    const uint64_t count = pacer.Due();
    batch.clear();
    for (uint64_t i = 0; i < count; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    if (!batch.empty()) {
      if (!connection.SendAll(batch, 2000, &error)) break;
      sent += count;
      if (bytesSent != nullptr) *bytesSent += batch.size();
    }
    for (std::vector<uint8_t> bytes; drain;) {
      bytes.clear();
      if (connection.ReadSome(&bytes, &error) != WireTcpConnection::ReadResult::kData) break;
    }
    pacer.WaitForNextTick();
  }
  return static_cast<double>(sent) / SecondsSince(start);
}

// Whether the server closed `connection` within `seconds`, and after how long (-1: it did not);
// what was read meanwhile is added to *bytesRead.
double WaitForClose(WireTcpConnection& connection, double seconds, uint64_t* bytesRead = nullptr) {
  const Clock::time_point start = Clock::now();
  std::vector<uint8_t> bytes;
  std::string error;
  while (SecondsSince(start) < seconds) {
    pollfd fd{connection.Handle(), POLLIN, 0};
    (void)poll(&fd, 1, 10);
    bytes.clear();
    const WireTcpConnection::ReadResult got = connection.ReadSome(&bytes, &error);
    if (bytesRead != nullptr) *bytesRead += bytes.size();
    if (got == WireTcpConnection::ReadResult::kClosed ||
        got == WireTcpConnection::ReadResult::kError)
      return SecondsSince(start);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The shaped link

// One frame whose body is an independent zlib block of message (the codec's 'zlic' block).
std::vector<uint8_t> CompressedFrame(const WireMessage& message) {
  const std::vector<uint8_t> plain = FrameDecoder::Encode(message);
  kit::ZLibCodec codec(9);
  const kit::ByteBufferRef block =
      codec.Deflate(plain.data() + 8, static_cast<uint32_t>(plain.size() - 8), true, 8);
  if (!block) return {};
  std::vector<uint8_t> frame(block->GetBuffer(), block->GetBuffer() + block->GetNumBytes());
  orvane::bench::PutWord(frame, 0, static_cast<uint32_t>(frame.size() - 8));
  orvane::bench::PutWord(frame, 4, orvane::wire::kEncodingZlib9);
  return frame;
}

// A compressed user message that inflates to about inflatedBytes (at least 64).
std::vector<uint8_t> CompressedUserMessageFrame(int32_t seq, size_t inflatedBytes = 250 * 1024) {
  WireMessage message(kUserWhat);
  (void)message.AddInt32("seq", seq);
  (void)message.AddString("pad", std::string(std::max<size_t>(inflatedBytes, 128) - 64, 'p'));
  return CompressedFrame(message);
}

// One '!Pc4' that writes every path (below the writer's session node) with a payload of padBytes
// characters.
std::vector<uint8_t> SetDataFrame(const std::vector<std::string>& paths, size_t padBytes) {
  WireMessage data(kUserWhat);
  (void)data.AddString("pad", std::string(padBytes, 'n'));
  WireMessage setData(orvane::wire::kCommandSetData);
  for (const std::string& path : paths) (void)setData.AddMessage(path, data);
  return FrameDecoder::Encode(setData);
}

std::vector<uint8_t> NodeWriteFrame(const std::string& node, size_t padBytes) {
  return SetDataFrame(
      {std::string(orvane::wire::kNodeBase) + "/" + orvane::wire::kNodeStreams + "/" + node},
      padBytes);
}

bool RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
  return status == 0;
}

// A veth pair between this namespace (the server's end, kServerAddress) and a namespace of its
// own (the far end), each end sending through a 100 Mbit/s token bucket. Code runs on the far
// side through RunFar; sockets belong to the namespace of the thread that made them.
class ShapedLink {
 public:
  static constexpr const char* kServerAddress = "10.77.0.1";
  static constexpr const char* kFarAddress = "10.77.0.2";
  static constexpr const char* kServerEnd = "orvbench-s";

  ~ShapedLink() {
    if (farNamespace_ >= 0) close(farNamespace_);
    (void)std::system("ip link del orvbench-s 2>/dev/null");
  }

  bool SetUp() {
    const std::string shape = " root tbf rate 100mbit burst 32kb latency 50ms";
    if (!RunCommand("ip link add orvbench-s type veth peer name orvbench-f") ||
        !RunCommand("ip addr add 10.77.0.1/24 dev orvbench-s") ||
        !RunCommand("ip link set orvbench-s up") ||
        !RunCommand("tc qdisc add dev orvbench-s" + shape))
      return false;
    // The far namespace: a thread moves into a new one, the far end is moved to it, and the
    // thread (whose commands run there) sets it up; its namespace lives on through the handle.
    std::mutex mutex;
    std::condition_variable changed;
    pid_t tid = 0;
    bool moved = false, ok = false, done = false;
    std::thread far([&] {
      bool entered = unshare(CLONE_NEWNET) == 0;
      const int handle = entered ? open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC) : -1;
      {
        std::unique_lock<std::mutex> lock(mutex);
        farNamespace_ = handle;
        tid = handle >= 0 ? static_cast<pid_t>(syscall(SYS_gettid)) : -1;
        changed.notify_all();
        changed.wait(lock, [&] { return moved; });
      }
      const bool set = handle >= 0 && RunCommand("ip link set lo up") &&
                       RunCommand("ip addr add 10.77.0.2/24 dev orvbench-f") &&
                       RunCommand("ip link set orvbench-f up") &&
                       RunCommand("tc qdisc add dev orvbench-f" + shape);
      std::lock_guard<std::mutex> lock(mutex);
      ok = set;
      done = true;
      changed.notify_all();
    });
    bool linkMoved = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return tid != 0; });
    }
    if (tid > 0) linkMoved = RunCommand("ip link set orvbench-f netns " + std::to_string(tid));
    {
      std::unique_lock<std::mutex> lock(mutex);
      moved = true;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    }
    far.join();
    return linkMoved && ok;
  }

  // Moves the calling thread into the far namespace.
  bool EnterFar() const {
    if (setns(farNamespace_, CLONE_NEWNET) == 0) return true;
    std::fprintf(stderr, "setns failed\n");
    return false;
  }

  // Runs fn on a thread in the far namespace and waits for it.
  template <typename Fn>
  void RunFar(Fn fn) const {
    std::thread thread([&] {
      if (EnterFar()) fn();
    });
    thread.join();
  }

  // A second address at each end for peers on the listeners' side that are not the listeners:
  // connecting to kAttackerServerAddress, a far thread's connection comes from kAttackerAddress
  // and crosses the shaped link as the listeners' do.
  static constexpr const char* kAttackerServerAddress = "10.77.1.1";
  static constexpr const char* kAttackerAddress = "10.77.1.2";
  bool AddAttackerAddresses() const {
    bool far = false;
    RunFar([&] {
      far = RunCommand(std::string("ip addr add ") + kAttackerAddress + "/24 dev orvbench-f");
    });
    return far && RunCommand(std::string("ip addr add ") + kAttackerServerAddress + "/24 dev " +
                             kServerEnd);
  }

  // Bytes the server's end has sent and received.
  static void Counters(uint64_t* sent, uint64_t* received) {
    *sent = *received = 0;
    FILE* file = std::fopen("/proc/self/net/dev", "r");
    if (file == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
      const char* name = std::strstr(line, kServerEnd);
      if (name == nullptr) continue;
      unsigned long long values[9] = {};
      std::istringstream in(std::strchr(name, ':') + 1);
      for (unsigned long long& value : values) in >> value;
      *received = values[0];
      *sent = values[8];
    }
    std::fclose(file);
  }

 private:
  int farNamespace_ = -1;
};

struct ShapedRow {
  std::string attack;
  WitnessReport witness;
  bool witnessKept = true;
  double egressAboveIdle = 0;  // MiB/s
  double idleEgress = 0;       // MiB/s
  double attackerMiB = 0;
  double sentPerByte = 0;
  std::string late;
  std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------------------------
// Probes of this process for the peer scenarios: descriptors, the server thread's CPU time

size_t CountDescriptorsOnce() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  closedir(folder);
  return count > 0 ? count - 1 : 0;  // not the one reading the folder
}

// The descriptors this process has open (the engine's and the bench's own): the fewest of three
// counts, since the bench's own probes (the RSS sampler's) hold one for a moment now and then.
size_t OpenDescriptors() {
  return std::min({CountDescriptorsOnce(), CountDescriptorsOnce(), CountDescriptorsOnce()});
}

// The CPU time a thread of this process has used, the thread found by its name (as top -H
// shows it).
class ThreadCpu {
 public:
  bool Find(const std::string& name) {
    statPath_.clear();
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + entry->d_name;
      std::ifstream comm(task + "/comm");
      std::string threadName;
      if (std::getline(comm, threadName) && threadName == name) statPath_ = task + "/stat";
    }
    closedir(tasks);
    return !statPath_.empty();
  }

  // Seconds of user and system time; 0 when the thread is not known.
  double Seconds() const {
    std::ifstream stat(statPath_);
    std::string text;
    if (statPath_.empty() || !std::getline(stat, text)) return 0;
    // The name in parentheses may hold spaces; the fields after it start with the state (3rd).
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 1));
    std::string skipped;
    for (int field = 3; field <= 13; ++field) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  std::string statPath_;
};

// What the process looks like at one moment.
struct Probe {
  Clock::time_point when;
  uint64_t rss = 0;
  size_t descriptors = 0;
  uint64_t logLines = 0;
  double serverCpu = 0;   // seconds
  uint64_t linkSent = 0;  // bytes the server's end of the shaped link sent (0 without a link)
};

Probe TakeProbe(const ThreadCpu& serverThread) {
  Probe probe;
  probe.when = Clock::now();
  probe.rss = ResidentBytes();
  probe.descriptors = OpenDescriptors();
  probe.logLines = gLogLines;
  probe.serverCpu = serverThread.Seconds();
  uint64_t received = 0;
  ShapedLink::Counters(&probe.linkSent, &received);
  return probe;
}

double SecondsBetween(const Probe& from, const Probe& to) {
  return std::chrono::duration<double>(to.when - from.when).count();
}

// ---------------------------------------------------------------------------------------------
// Where the peers of a peer scenario are, and what they send

// The attackers have an address of their own, never the listeners': a peer is its address, and
// a listener sharing the attacker's would pay for what the attacker does.
struct Site {
  WireAddress attackers;  // where the attackers connect to
  std::string listenerServerHost = "127.0.0.1";
  std::string listenerLocalHost = "127.0.0.1";
  int readers = 0;                   // reading listeners besides the witness
  bool joiner = false;               // a second witness joins mid-attack
  const ShapedLink* link = nullptr;  // null: everyone in this namespace
  bool Enter() const { return link == nullptr || link->EnterFar(); }
};

// Runs fn on a thread of its own in the site's namespace (a socket belongs to the namespace of
// the thread that made it).
std::thread OnSite(const Site& site, std::function<void()> fn) {
  return std::thread([&site, fn = std::move(fn)] {
    if (site.Enter()) fn();
  });
}

using Connections = std::vector<std::unique_ptr<WireTcpConnection>>;

// Opens up to count attacker connections; how many opened (the first failure stops it).
size_t OpenAttackers(const Site& site, size_t count, Connections* out, std::string* error) {
  size_t opened = 0;
  OnSite(site, [&] {
    for (; opened < count; ++opened) {
      auto connection = std::make_unique<WireTcpConnection>();
      if (!connection->Connect(site.attackers, kTimeoutMs, error)) break;
      out->push_back(std::move(connection));
    }
  }).join();
  return opened;
}

std::vector<uint8_t> KeysFrame(uint32_t what, const std::string& pattern) {
  WireMessage message(what);
  (void)message.AddString(orvane::wire::kFieldKeys, pattern);
  return FrameDecoder::Encode(message);
}

std::vector<uint8_t> SubscribeFrame(const std::string& pattern) {
  WireMessage subscribe(orvane::wire::kCommandSetParameters);
  (void)subscribe.AddBool(std::string(orvane::wire::kSubscribePrefix) + pattern, true);
  return FrameDecoder::Encode(subscribe);
}

void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

// Milliseconds left until deadline (0 once it has passed).
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class PongResult { kPong, kClosed, kTimedOut };

// Sends a ping and reads (each other Message to handle) until its pong: everything the
// connection sent before has then been handled by the server.
PongResult AwaitPong(WireTcpConnection& connection, FrameDecoder& decoder, double seconds,
                     const MessageHandler& handle) {
  WireMessage ping(orvane::wire::kCommandPing);
  (void)ping.AddInt32("n", 1);
  std::string error;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  if (!connection.SendAll(FrameDecoder::Encode(ping), MillisecondsUntil(deadline), &error))
    return PongResult::kClosed;
  bool ponged = false;
  const MessageHandler take = [&](const WireMessage& message) {
    if (message.What() == orvane::wire::kResultPong)
      ponged = true;
    else if (handle)
      handle(message);
  };
  while (!ponged && Clock::now() < deadline) {
    pollfd fd{connection.Handle(), POLLIN, 0};
    (void)poll(&fd, 1, 10);
    if (!ReadMessages(connection, decoder, take)) return PongResult::kClosed;
  }
  return ponged ? PongResult::kPong : PongResult::kTimedOut;
}

// Connections that sent their message and ended their output: read (and dropped) until the
// server closes them or kSeconds pass, so that closing them never resets what the server has
// not read yet.
class Departures {
 public:
  static constexpr double kSeconds = 1.0;

  ~Departures() {
    for (int i = 0; i < 100 && !leaving_.empty(); ++i) {
      Tend();
      SleepSeconds(0.01);
    }
  }
  void Add(std::unique_ptr<WireTcpConnection> connection) {
    (void)shutdown(connection->Handle(), SHUT_WR);
    leaving_.push_back({std::move(connection), Clock::now()});
  }
  void Tend() {
    std::vector<uint8_t> bytes;
    std::string ignored;
    for (auto it = leaving_.begin(); it != leaving_.end();) {
      WireTcpConnection::ReadResult got;
      do {
        bytes.clear();
        got = it->connection->ReadSome(&bytes, &ignored);
      } while (got == WireTcpConnection::ReadResult::kData);
      if (got == WireTcpConnection::ReadResult::kNothing && SecondsSince(it->since) < kSeconds)
        ++it;
      else
        it = leaving_.erase(it);
    }
  }

 private:
  struct Leaving {
    std::unique_ptr<WireTcpConnection> connection;
    Clock::time_point since;
  };
  std::vector<Leaving> leaving_;
};

// One new connection for every message, perSecond a second for seconds.
void SendOnePerConnection(const Site& site, double perSecond, double seconds,
                          const std::vector<uint8_t>& frame, std::atomic<uint64_t>* sent,
                          std::atomic<uint64_t>* failed) {
  constexpr int kConnectMs = 1000;
  const Clock::time_point start = Clock::now();
  Pacer pacer(perSecond);
  Departures departures;
  std::string ignored;
  while (SecondsSince(start) < seconds) {
    for (uint64_t due = pacer.Due(); due > 0; --due) {
      auto connection = std::make_unique<WireTcpConnection>();
      if (!connection->Connect(site.attackers, kConnectMs, &ignored) ||
          !connection->SendAll(frame, kConnectMs, &ignored)) {
        ++*failed;
        continue;
      }
      ++*sent;
      departures.Add(std::move(connection));
    }
    departures.Tend();
    pacer.WaitForNextTick();
  }
}

// ---------------------------------------------------------------------------------------------
// The peer scenarios' figures

// One round of node hoarding.
struct HoardRound {
  uint64_t written = 0;       // nodes sent in writes the server took before its pong
  uint64_t stored = 0;        // nodes found in the database afterwards
  bool storedCounted = true;  // false: estimated from a share of them
  uint64_t refusals = 0;      // replies other than the pong
  std::set<std::string> refusalCodes;
  size_t closedByServer = 0;
  size_t unanswered = 0;  // connections whose pong did not come
  uint64_t idleRss = 0, peakRss = 0, afterRss = 0;
};

struct PeerRow {
  std::string scenario;
  int run = 0;
  WitnessReport witness;
  bool witnessKept = true;
  size_t listeners = 0;  // connected before the attack
  bool joined = false;
  Clock::time_point joinedAt;
  std::string joinFailure;
  WitnessReport joiner;
  bool joinerKept = true;
  Probe idle;       // after a quiet second, before the attack
  Probe start;      // as the attack begins
  Probe attackEnd;  // when the attackers stopped sending
  Probe left;       // when their connections were closed
  Probe after;      // once the settling time has passed
  Probe afterIdle;  // after the idle period
  uint64_t peakRss = 0;
  double idleCpuShare = 0;           // of one core
  double idleEgress = 0;             // bytes/s
  double descriptorsBackAfter = -1;  // seconds after the attackers left; -1: not in the period
  size_t idleDescriptorTarget = 0;
  uint64_t listenerControlBytes = 0;  // what the listeners' control connections received
  LogKind busiestLogKind;
  std::vector<HoardRound> rounds;
  std::string result;  // the scenario's own verdict (a held subscriber's fate...)
  std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------------------------
// The peer scenarios' attacks

// What an attack works with.
struct PeerAttack {
  const Site& site;
  const Options& options;
  PeerRow& row;
  const ThreadCpu& serverThread;
  RssSampler& sampler;
  Connections prepared;  // what a preparation left open for the attack
  bool attackEnded = false;

  // The attackers have stopped sending (their connections may stay a while).
  void AttackersDone() {
    row.attackEnd = TakeProbe(serverThread);
    attackEnded = true;
  }
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list arguments;
    va_start(arguments, format);
    row.notes.push_back(FormatArguments(format, arguments));
    va_end(arguments);
  }
};

// held: a subscriber whose output is over its limits, while another connection of its address
// makes reports for it as fast as it can.
constexpr size_t kHeldNodeBytes = 200 * 1024;
constexpr int kHeldAsks = 70;  // 70 x 200 KiB unread: far over any limit a listener needs
constexpr size_t kJunkValueBytes = 16;
constexpr int kPairsPerSend = 64;
// How long the slow subscriber reads after the attack to see whether the server closed it.
constexpr double kSubscriberCheckSeconds = 5.0;

bool AttackHeld(PeerAttack& a, std::string* error) {
  Connections peers;
  if (OpenAttackers(a.site, 3, &peers, error) < 3) return false;
  WireTcpConnection& writer = *peers[0];
  WireTcpConnection& subscriber = *peers[1];
  WireTcpConnection& churner = *peers[2];
  FrameDecoder writerDecoder;
  if (!writer.SendAll(SetDataFrame({"big"}, kHeldNodeBytes), kTimeoutMs, error)) return false;
  if (AwaitPong(writer, writerDecoder, 10.0, nullptr) != PongResult::kPong) {
    *error = "the 200 KiB node was not taken";
    return false;
  }
  std::vector<uint8_t> asks = SubscribeFrame("junk/*");
  for (int i = 0; i < kHeldAsks; ++i)
    Append(&asks, KeysFrame(orvane::wire::kCommandGetData, "big"));
  if (!subscriber.SendAll(asks, kTimeoutMs, error)) return false;

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(a.options.floodSeconds));
  uint64_t pairs = 0;
  std::vector<uint8_t> batch;
  std::string ignored;
  while (Clock::now() < deadline) {
    batch.clear();
    for (int i = 0; i < kPairsPerSend; ++i) {
      const std::string path = "junk/" + std::to_string(pairs + static_cast<uint64_t>(i));
      Append(&batch, SetDataFrame({path}, kJunkValueBytes));
      Append(&batch, KeysFrame(orvane::wire::kCommandRemoveData, path));
    }
    if (!churner.SendAll(batch, MillisecondsUntil(deadline), &ignored)) break;
    pairs += kPairsPerSend;
  }
  a.AttackersDone();
  const double took = SecondsSince(start);
  a.Note("%llu set+remove pairs of 16-byte junk/ nodes sent in %.1f s (%.0f a second)",
         static_cast<unsigned long long>(pairs), took, static_cast<double>(pairs) / took);
  SleepSeconds(a.options.settleSeconds);
  uint64_t received = 0;
  const double closedAfter = WaitForClose(subscriber, kSubscriberCheckSeconds, &received);
  a.row.result = closedAfter >= 0 ? "slow subscriber closed" : "slow subscriber kept";
  a.Note("the slow subscriber, reading once the attack was over, was sent %.1f MiB and %s",
         static_cast<double>(received) / (1024.0 * 1024.0),
         closedAfter >= 0 ? "then closed" : "stayed open");
  return true;
}

// hoard1, hoard20: distinct small nodes under the peer's own sessions.
constexpr int kHoardRounds = 2;
constexpr size_t kHoardNodeBytes = 16;
constexpr int kNodesPerWrite = 64;
constexpr int kWritesPerSend = 16;
// A send is always completed (a frame cut off would corrupt the stream before the ping), so a
// round may outlast --seconds by one send: this long at most.
constexpr int kHoardSendTimeoutMs = 10000;
constexpr double kPongWaitSeconds = 20.0;
// Stored nodes are counted from the database: those whose number ends in 000 first; then, so that
// the reply stays far below a connection's output limit (and the memory being measured), every
// node when that gives at most kCountedLimit, else those whose number ends in as few zeros as
// keep it below, times ten for each zero.
constexpr uint64_t kCountedLimit = 100000;

struct HoardTally {
  uint64_t written = 0;
  uint64_t refusals = 0;
  std::set<std::string> codes;
  bool closed = false;
  bool answered = false;
};

// Writes until refused (any reply but the pong), closed or seconds pass, then pings.
HoardTally Hoard(WireTcpConnection& connection, double seconds) {
  HoardTally tally;
  FrameDecoder decoder;
  const MessageHandler refused = [&](const WireMessage& message) {
    ++tally.refusals;
    tally.codes.insert(WireMessage::CodeText(message.What()));
  };
  const Clock::time_point start = Clock::now();
  std::vector<uint8_t> batch;
  std::vector<std::string> paths;
  std::string ignored;
  uint64_t next = 0;
  while (SecondsSince(start) < seconds && tally.refusals == 0) {
    batch.clear();
    for (int write = 0; write < kWritesPerSend; ++write) {
      paths.clear();
      for (int node = 0; node < kNodesPerWrite; ++node)
        paths.push_back("h/n" + std::to_string(next++));
      Append(&batch, SetDataFrame(paths, kHoardNodeBytes));
    }
    if (!connection.SendAll(batch, kHoardSendTimeoutMs, &ignored)) {
      tally.closed = true;  // or stalled: either way its stream ends here
      return tally;
    }
    tally.written += kNodesPerWrite * kWritesPerSend;
    if (!ReadMessages(connection, decoder, refused)) {
      tally.closed = true;
      return tally;
    }
  }
  const PongResult pong = AwaitPong(connection, decoder, kPongWaitSeconds, refused);
  tally.answered = pong == PongResult::kPong;
  tally.closed = pong == PongResult::kClosed;
  return tally;
}

// The nodes named h/... in the database, asked for from the listeners' address (the bench's
// look, not the attacker's).
bool CountHoardedNodes(const Site& site, uint64_t* count, bool* counted) {
  WireTcpConnection counter;
  std::string error;
  bool connected = false;
  OnSite(site, [&] {
    connected = counter.Connect(WireAddress{site.listenerServerHost, site.attackers.port},
                                kTimeoutMs, &error);
  }).join();
  if (!connected) return false;
  auto countMatching = [&](const std::string& pattern, uint64_t* found) {
    FrameDecoder decoder;
    *found = 0;
    if (!counter.SendAll(KeysFrame(orvane::wire::kCommandGetData, pattern), kTimeoutMs, &error))
      return false;
    return AwaitPong(counter, decoder, kPongWaitSeconds, [&](const WireMessage& message) {
             if (message.What() != orvane::wire::kResultDataItems) return;
             for (const WireMessage::Field& field : message.Fields())
               if (field.name != orvane::wire::kFieldRemovedPaths) ++*found;
           }) == PongResult::kPong;
  };
  uint64_t estimate = 0;
  if (!countMatching("h/*000", &estimate)) return false;
  estimate *= 1000;
  std::string zeros;
  uint64_t share = 1;
  while (estimate / share > kCountedLimit) {
    zeros += "0";
    share *= 10;
  }
  *counted = share == 1;
  if (!countMatching("h/*" + zeros, count)) return false;
  *count *= share;
  return true;
}

// Twice: hoard from `connections` connections, count, close them all, idle.
bool AttackHoard(PeerAttack& a, size_t connections, std::string* error) {
  for (int round = 1; round <= kHoardRounds; ++round) {
    HoardRound figures;
    figures.idleRss = ResidentBytes();
    a.sampler.ResetPeak();
    Connections peers;
    if (OpenAttackers(a.site, connections, &peers, error) < connections) return false;
    std::vector<HoardTally> tallies(connections);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < connections; ++i)
      writers.emplace_back([&, i] { tallies[i] = Hoard(*peers[i], a.options.floodSeconds); });
    for (std::thread& writer : writers) writer.join();
    if (round == kHoardRounds) a.AttackersDone();
    figures.peakRss = a.sampler.Peak();
    for (const HoardTally& tally : tallies) {
      figures.written += tally.written;
      figures.refusals += tally.refusals;
      figures.refusalCodes.insert(tally.codes.begin(), tally.codes.end());
      figures.closedByServer += tally.closed ? 1 : 0;
      figures.unanswered += tally.answered ? 0 : 1;
    }
    if (!CountHoardedNodes(a.site, &figures.stored, &figures.storedCounted))
      a.Note("round %d: the stored nodes could not be counted", round);
    peers.clear();
    SleepSeconds(a.options.afterSeconds);
    figures.afterRss = ResidentBytes();
    a.row.rounds.push_back(figures);
  }
  a.row.result = Format("RSS after round 2: %+.1f MiB of after round 1",
                        (static_cast<double>(a.row.rounds.back().afterRss) -
                         static_cast<double>(a.row.rounds.front().afterRss)) /
                            (1024.0 * 1024.0));
  return true;
}

// reconnect-*: a new connection for every message. Several threads connect, so that one connect
// waiting for the server's accept does not hold up the rate.
constexpr int kReconnectWorkers = 4;

bool AttackReconnecting(PeerAttack& a, const std::vector<uint8_t>& frame, const char* what) {
  std::atomic<uint64_t> sent{0}, failed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kReconnectWorkers; ++i) {
    workers.push_back(OnSite(a.site, [&] {
      SendOnePerConnection(a.site, a.options.reconnectRate / kReconnectWorkers,
                           a.options.floodSeconds, frame, &sent, &failed);
    }));
  }
  for (std::thread& worker : workers) worker.join();
  a.AttackersDone();
  a.Note("%llu connections each sent one %s (%.0f a second); %llu could not connect or send",
         static_cast<unsigned long long>(sent.load()), what,
         static_cast<double>(sent.load()) / a.options.floodSeconds,
         static_cast<unsigned long long>(failed.load()));
  return true;
}

// conn40, conn10x64k: many steady connections that read what they are sent. The one-connection
// attacks' rates: compressed messages at 100 a second each; 64 KiB messages at 4 MiB/s in all
// (ten times that would fill the link towards the server, which costs the link, not the server).
constexpr double kCompressedPerConnection = 100.0;
constexpr double kPlainBytesPerSecond = 4.0 * 1024 * 1024;

bool AttackManyConnections(PeerAttack& a, size_t count, double perConnection,
                           const std::vector<uint8_t>& frame, const char* what,
                           std::string* error) {
  Connections peers;
  if (OpenAttackers(a.site, count, &peers, error) < count) return false;
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> senders;
  for (auto& connection : peers) {
    senders.emplace_back([&, c = connection.get()] {
      (void)Flood(*c, perConnection, a.options.floodSeconds, frame, &bytes, true);
    });
  }
  for (std::thread& sender : senders) sender.join();
  a.AttackersDone();
  a.Note("%zu connections sent %s: %.1f MiB in all, reading what they were sent", count, what,
         static_cast<double>(bytes.load()) / (1024.0 * 1024.0));
  return true;
}

// askers: replies a peer asks for itself and never reads.
// As much as one connection may store under the engine's storage limits (1 MiB): 960 KiB.
constexpr size_t kAskedNodes = 15;
constexpr size_t kAskedNodeBytes = 64 * 1024;
constexpr size_t kAskers = 100;
constexpr int kAsksEach = 4;

bool PrepareAskers(PeerAttack& a, std::string* error) {
  if (OpenAttackers(a.site, 1, &a.prepared, error) < 1) return false;
  std::vector<uint8_t> writes;
  for (size_t i = 0; i < kAskedNodes; ++i)
    Append(&writes, SetDataFrame({"bulk/n" + std::to_string(i)}, kAskedNodeBytes));
  FrameDecoder decoder;
  if (!a.prepared[0]->SendAll(writes, 60000, error) ||
      AwaitPong(*a.prepared[0], decoder, 30.0, nullptr) != PongResult::kPong) {
    *error = "the node set was not taken";
    return false;
  }
  return true;
}

bool AttackAskers(PeerAttack& a, std::string* error) {
  const Clock::time_point start = Clock::now();
  Connections askers;
  const size_t opened = OpenAttackers(a.site, kAskers, &askers, error);
  std::vector<uint8_t> asks;
  for (int i = 0; i < kAsksEach; ++i)
    Append(&asks, KeysFrame(orvane::wire::kCommandGetData, "bulk/*"));
  size_t asked = 0;
  std::string ignored;
  for (auto& asker : askers) asked += asker->SendAll(asks, kTimeoutMs, &ignored) ? 1u : 0u;
  SleepSeconds(std::max(0.0, a.options.floodSeconds - SecondsSince(start)));
  uint64_t unread = 0;
  for (auto& asker : askers) {
    int waiting = 0;
    if (ioctl(asker->Handle(), FIONREAD, &waiting) == 0 && waiting > 0)
      unread += static_cast<uint64_t>(waiting);
  }
  a.AttackersDone();
  a.Note(
      "%zu of %zu connections opened, %zu asked %d times for the 960 KiB node set; %.1f MiB "
      "of replies lay unread in their receive buffers at the end",
      opened, kAskers, asked, kAsksEach, static_cast<double>(unread) / (1024.0 * 1024.0));
  askers.clear();
  a.prepared.clear();
  return true;
}

struct PeerScenario {
  const char* name;
  bool shaped;  // on the shaped link, with a listener joining mid-attack; else on loopback
  const char* summary;
  bool (*prepare)(PeerAttack&, std::string*);  // before the measured interval (may be null)
  bool (*attack)(PeerAttack&, std::string*);
};

const PeerScenario kPeerScenarios[] = {
    {"held", false,
     "three connections of one address: one writes a 200 KiB node, one subscribes to junk/* "
     "and asks for that node 70 times without reading, one sets and removes distinct junk/ "
     "nodes for --seconds",
     nullptr, AttackHeld},
    {"hoard1", false,
     "one connection writes distinct 16-byte nodes until refused or --seconds; closed, idle, "
     "and the same again",
     nullptr, [](PeerAttack& a, std::string* e) { return AttackHoard(a, 1, e); }},
    {"hoard20", false, "as hoard1 from 20 connections of one address", nullptr,
     [](PeerAttack& a, std::string* e) { return AttackHoard(a, 20, e); }},
    {"reconnect-compressed", true,
     "a new connection for every compressed user message (inflating to 250 KiB), "
     "--reconnect-rate a second",
     nullptr,
     [](PeerAttack& a, std::string*) {
       return AttackReconnecting(a, CompressedUserMessageFrame(1), "compressed user message");
     }},
    {"reconnect-plain", true,
     "a new connection for every 64 KiB user message, --reconnect-rate a second", nullptr,
     [](PeerAttack& a, std::string*) {
       return AttackReconnecting(a, UserMessageFrame(1, 64 * 1024 - 64), "64 KiB user message");
     }},
    {"conn40", true,
     "40 connections each send 100 compressed user messages (inflating to 250 KiB) a second",
     nullptr,
     [](PeerAttack& a, std::string* e) {
       return AttackManyConnections(a, 40, kCompressedPerConnection, CompressedUserMessageFrame(1),
                                    "compressed user messages, 100 a second each", e);
     }},
    {"conn10x64k", true, "10 connections send 64 KiB user messages, 4 MiB/s together", nullptr,
     [](PeerAttack& a, std::string* e) {
       const std::vector<uint8_t> frame = UserMessageFrame(1, 64 * 1024 - 64);
       return AttackManyConnections(a, 10,
                                    kPlainBytesPerSecond / 10 / static_cast<double>(frame.size()),
                                    frame, "64 KiB user messages, 4 MiB/s together", e);
     }},
    {"askers", true,
     "a 960 KiB node set is written first; 100 connections that never read ask for it 4 times "
     "each",
     PrepareAskers, AttackAskers},
};

// ---------------------------------------------------------------------------------------------
// The runs

struct Row {
  std::string attack;
  WitnessReport witness;
  uint64_t idleRss = 0, peakRss = 0, afterRss = 0;
  uint64_t logBytes = 0, logLines = 0;
  std::vector<std::string> notes;
};

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  int Run() {
    if (!options_.peer.empty()) return RunPeer();
    if (!options_.shaped.empty()) return RunShaped();
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    kit::SetCallbackLogLevel(kit::LogLevel::Info);
    (void)kit::SetLogCallback(CountLogLine);
    std::string error;
    if (!engine_.Start(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    SleepSeconds(0.5);
    for (int attack : options_.attacks) {
      Row row;
      if (!RunAttack(attack, row, &error)) {
        std::fprintf(stderr, "attack %d: %s\n", attack, error.c_str());
        engine_.Stop();
        return 1;
      }
      Print(row);
      rows_.push_back(row);
    }
    engine_.Stop();
    (void)kit::SetLogCallback(nullptr);
    PrintTable();
    return 0;
  }

 private:
  bool RunAttack(int attack, Row& row, std::string* error) {
    Witness witness;
    if (!witness.Connect(engine_.Port(), error)) return false;
    SleepSeconds(0.3);
    row.idleRss = ResidentBytes();
    sampler_.ResetPeak();
    const uint64_t logBytes = gLogBytes, logLines = gLogLines;
    double attackSeconds = 0;
    const Clock::time_point start = Clock::now();
    auto begin = [&](double seconds) {
      attackSeconds = seconds;
      witness.BeginWindow(seconds + options_.settleSeconds);
    };
    char note[256];

    switch (attack) {
      case 1: {
        row.attack = "1 bombs x" + std::to_string(options_.connections);
        const std::vector<uint8_t> bomb = orvane::bench::MakeBombFrame();
        std::vector<std::unique_ptr<WireTcpConnection>> connections;
        for (int i = 0; i < options_.connections; ++i) {
          auto connection = std::make_unique<WireTcpConnection>();
          if (!connection->Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
            return false;
          connections.push_back(std::move(connection));
        }
        begin(options_.holdSeconds);
        std::vector<std::thread> senders;
        for (auto& connection : connections) {
          senders.emplace_back([&bomb, c = connection.get()] {
            std::string ignored;
            (void)c->SendAll(bomb, 10000, &ignored);
          });
        }
        for (std::thread& sender : senders) sender.join();
        SleepSeconds(std::max(0.0, options_.holdSeconds - SecondsSince(start)));
        int closed = 0;
        for (auto& connection : connections) {
          std::vector<uint8_t> bytes;
          std::string ignored;
          if (connection->ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kClosed)
            ++closed;
        }
        std::snprintf(note, sizeof(note), "%d of %d connections closed by the server within %.1f s",
                      closed, options_.connections, options_.holdSeconds);
        row.notes.push_back(note);
        connections.clear();
        break;
      }
      case 2: {
        row.attack = "2 malformed frames";
        const std::vector<uint8_t> body(16, 0x5A);
        const struct {
          const char* name;
          std::vector<uint8_t> frame;
        } kinds[] = {
            {"bad encoding word", Frame(16, orvane::wire::FourCharCode("XXXX"), body)},
            {"size 2^31", Frame(0x80000000u, orvane::wire::kEncodingPlain, body)},
            {"unparsable body", Frame(16, orvane::wire::kEncodingPlain, body)},
        };
        begin(options_.closeWaitSeconds);
        std::vector<double> closedAfter(3, -1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < 3; ++i) {
          threads.emplace_back([&, i] {
            WireTcpConnection connection;
            std::string ignored;
            if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs,
                                    &ignored) ||
                !connection.SendAll(kinds[i].frame, kTimeoutMs, &ignored))
              return;
            closedAfter[i] = WaitForClose(connection, options_.closeWaitSeconds);
          });
        }
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < 3; ++i) {
          if (closedAfter[i] >= 0)
            std::snprintf(note, sizeof(note), "%s: closed by the server after %.0f ms",
                          kinds[i].name, closedAfter[i] * 1000);
          else
            std::snprintf(note, sizeof(note), "%s: still open after %.1f s without input",
                          kinds[i].name, options_.closeWaitSeconds);
          row.notes.push_back(note);
        }
        break;
      }
      case 3: {
        row.attack = "3 log flood";
        WireTcpConnection connection;
        if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
          return false;
        begin(options_.floodSeconds);
        const double rate = Flood(connection, 20000, options_.floodSeconds, UserMessageFrame(1, 8));
        std::snprintf(note, sizeof(note), "%.0f user messages/s sent for %.1f s", rate,
                      options_.floodSeconds);
        row.notes.push_back(note);
        break;
      }
      case 4: {
        row.attack = "4 user-message flood";
        WireTcpConnection connection;
        if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
          return false;
        witness.SetSlowReading(true, options_.slowReadBytes);
        begin(options_.floodSeconds);
        const std::vector<uint8_t> frame = UserMessageFrame(1, 64 * 1024 - 64);
        const double rate =
            Flood(connection, 20.0 * 1024 * 1024 / static_cast<double>(frame.size()),
                  options_.floodSeconds, frame);
        witness.SetSlowReading(false, options_.slowReadBytes);
        std::snprintf(note, sizeof(note), "%.1f MiB/s of 64 KiB user messages sent for %.1f s",
                      rate * static_cast<double>(frame.size()) / (1024.0 * 1024.0),
                      options_.floodSeconds);
        row.notes.push_back(note);
        break;
      }
      case 5: {
        row.attack = "5 reflected messages";
        WireTcpConnection connection;
        if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
          return false;
        begin(2.0);
        const double rate = Flood(connection, 1000, 2.0, UserMessageFrame(7, 32));
        std::snprintf(note, sizeof(note), "%.0f user messages/s sent for 2 s", rate);
        row.notes.push_back(note);
        break;
      }
      case 6: {
        row.attack = "6 forged resends";
        WireUdpSocket forger;
        if (!forger.Open(false, "127.0.0.1", 0, error)) return false;
        begin(options_.forgeSeconds);
        uint64_t bytesIn = 0, bytesOut = 0, datagramsOut = 0, requests = 0;
        const uint64_t streamDatagramsBefore = witness.Datagrams();
        const Clock::time_point forgeStart = Clock::now();
        Clock::time_point next = forgeStart;
        double owed = 0;
        std::vector<uint64_t> starts;
        WireAddress sender;
        size_t pick = 0;
        std::vector<uint8_t> datagram;
        while (SecondsSince(forgeStart) < options_.forgeSeconds) {
          if (requests % 500 == 0) starts = witness.RecentDatagramStarts(&sender);
          owed += options_.forgeRate * 0.001;
          for (; owed >= 1 && !starts.empty(); owed -= 1) {
            std::string ignored;
            (void)forger.SendTo(AudioDatagram::MakeResendRequest(starts[pick++ % starts.size()]),
                                sender, &ignored);
            bytesIn += orvane::wire::kResendRequestSize;
            ++requests;
          }
          while (true) {
            WireAddress from;
            std::string ignored;
            if (forger.Receive(&datagram, &from, &ignored) !=
                WireUdpSocket::ReceiveResult::kDatagram)
              break;
            bytesOut += datagram.size();
            ++datagramsOut;
          }
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
        SleepSeconds(0.1);
        while (true) {
          WireAddress from;
          std::string ignored;
          if (forger.Receive(&datagram, &from, &ignored) != WireUdpSocket::ReceiveResult::kDatagram)
            break;
          bytesOut += datagram.size();
          ++datagramsOut;
        }
        const double seconds = SecondsSince(forgeStart);
        const double streamRate =
            static_cast<double>(witness.Datagrams() - streamDatagramsBefore) / seconds;
        std::snprintf(
            note, sizeof(note),
            "%llu requests (%.0f/s): %.1f bytes out per byte in; %.0f resent datagrams/s "
            "to the forged port (the witness got %.0f datagrams/s of the stream)",
            static_cast<unsigned long long>(requests), static_cast<double>(requests) / seconds,
            bytesIn > 0 ? static_cast<double>(bytesOut) / static_cast<double>(bytesIn) : 0.0,
            static_cast<double>(datagramsOut) / seconds, streamRate);
        row.notes.push_back(note);
        break;
      }
      default:
        *error = "no such attack";
        return false;
    }

    // The rest of the window: the settling time after the attack.
    SleepSeconds(std::max(0.0, attackSeconds + options_.settleSeconds + 0.2 - SecondsSince(start)));
    // Frames still on their way (a loaded machine runs late) are not lost.
    for (int i = 0; i < 100 && !witness.WindowComplete(); ++i) SleepSeconds(0.01);
    row.witness = witness.EndWindow();
    // Memory after: once what the attack left behind has been worked through.
    SleepSeconds(options_.afterSeconds);
    row.peakRss = sampler_.Peak();
    row.afterRss = ResidentBytes();
    row.logBytes = gLogBytes - logBytes;
    row.logLines = gLogLines - logLines;
    if (attack == 4) {
      row.notes.push_back(witness.ConnectionLost() ? "the witness lost its connection"
                                                   : "the witness kept its connection");
    }
    if (attack == 5 || attack == 3) {
      std::snprintf(note, sizeof(note), "the witness received %llu user messages, %llu altered",
                    static_cast<unsigned long long>(row.witness.userMessages),
                    static_cast<unsigned long long>(row.witness.alteredUserMessages));
      row.notes.push_back(note);
      if (!row.witness.firstAlteration.empty())
        row.notes.push_back("first altered one:\n" + row.witness.firstAlteration);
    }
    witness.Stop();
    return true;
  }

  // ---- The shaped link

  int RunShaped() {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    kit::SetCallbackLogLevel(kit::LogLevel::Info);
    (void)kit::SetLogCallback(CountLogLine);
    ShapedLink link;
    if (!link.SetUp()) {
      std::fprintf(stderr, "the shaped link could not be set up (root, iproute2, sch_tbf?)\n");
      return 1;
    }
    std::string error;
    if (!engine_.Start(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    SleepSeconds(0.5);
    std::vector<ShapedRow> rows;
    for (const std::string& attack : options_.shaped) {
      ShapedRow row;
      if (!RunShapedAttack(link, attack, row, &error)) {
        std::fprintf(stderr, "%s: %s\n", attack.c_str(), error.c_str());
        engine_.Stop();
        return 1;
      }
      PrintShaped(row);
      rows.push_back(row);
    }
    engine_.Stop();
    (void)kit::SetLogCallback(nullptr);
    std::printf(
        "\n| attack | frames lost | gaps | witness kept its connection | egress above idle MiB/s "
        "| bytes sent per byte received | late message: witness / pong |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const ShapedRow& row : rows) {
      std::printf(
          "| %s | %llu / %llu | %llu | %s | %.2f | %.1f | %s |\n", row.attack.c_str(),
          static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
          static_cast<unsigned long long>(row.witness.windowFrames),
          static_cast<unsigned long long>(row.witness.gaps), row.witnessKept ? "yes" : "no",
          row.egressAboveIdle, row.sentPerByte, row.late.empty() ? "-" : row.late.c_str());
    }
    return 0;
  }

  bool RunShapedAttack(const ShapedLink& link, const std::string& attack, ShapedRow& row,
                       std::string* error) {
    row.attack = attack;
    const uint16_t port = engine_.Port();
    const WireAddress server{"127.0.0.1", port};  // the attackers'
    std::vector<std::unique_ptr<Witness>> listeners;
    for (int i = 0; i < 4; ++i) {
      listeners.push_back(std::make_unique<Witness>());
      listeners.back()->SetAsksForResends(i == 0);
      bool connected = false;
      link.RunFar([&] {
        connected = listeners.back()->Connect(port, error, ShapedLink::kServerAddress,
                                              ShapedLink::kFarAddress);
      });
      if (!connected) return false;
    }
    Witness& witness = *listeners[0];
    SleepSeconds(0.5);
    // Idle: the stream to four listeners.
    uint64_t sent0 = 0, received0 = 0, sent1 = 0, received1 = 0;
    ShapedLink::Counters(&sent0, &received0);
    SleepSeconds(1.0);
    ShapedLink::Counters(&sent1, &received1);
    const double idleRate = static_cast<double>(sent1 - sent0);
    row.idleEgress = idleRate / (1024.0 * 1024.0);

    const double seconds = options_.floodSeconds;
    witness.BeginWindow(seconds + options_.settleSeconds);
    const Clock::time_point start = Clock::now();
    ShapedLink::Counters(&sent0, &received0);
    std::atomic<uint64_t> attackerBytes{0};
    double measuredSeconds = seconds;
    char note[256];
    auto flood = [&](double bytesPerSecond, const std::vector<uint8_t>& frame, const char* what) {
      WireTcpConnection connection;
      double rate = 0;
      if (connection.Connect(server, kTimeoutMs, error))
        rate = Flood(connection, bytesPerSecond / static_cast<double>(frame.size()), seconds,
                     frame, &attackerBytes);
      std::snprintf(note, sizeof(note), "%s: %.0f frames/s of %zu bytes sent for %.1f s", what,
                    rate, frame.size(), seconds);
      row.notes.push_back(note);
    };
    if (attack == "baseline") {
      SleepSeconds(seconds);
    } else if (attack == "compressed") {
      const std::vector<uint8_t> frame = CompressedUserMessageFrame(1);
      flood(100.0 * static_cast<double>(frame.size()), frame, "compressed user messages");
    } else if (attack == "plain") {
      flood(4.0 * 1024 * 1024, UserMessageFrame(1, 64 * 1024 - 64), "64 KiB user messages");
    } else if (attack == "nodes4" || attack == "nodes20") {
      const double mib = attack == "nodes4" ? 4.0 : 20.0;
      flood(mib * 1024 * 1024, NodeWriteFrame("hostile", 64 * 1024 - 128), "64 KiB node writes");
    } else if (attack == "late") {
      const std::vector<uint8_t> frame = CompressedUserMessageFrame(1);
      std::vector<std::unique_ptr<WireTcpConnection>> connections;
      for (int i = 0; i < options_.connections; ++i) {
        connections.push_back(std::make_unique<WireTcpConnection>());
        if (!connections.back()->Connect(server, kTimeoutMs, error)) return false;
      }
      std::vector<std::thread> senders;
      for (auto& connection : connections) {
        senders.emplace_back([&, c = connection.get()] {
          (void)Flood(*c, 2000, seconds, frame, &attackerBytes, true);
        });
      }
      for (std::thread& sender : senders) sender.join();
      // Their input ends behind what they sent; they keep reading, so that nothing they are sent
      // turns their close into a reset that would drop the rest.
      std::atomic<bool> draining{true};
      std::vector<std::thread> drainers;
      for (auto& connection : connections) {
        (void)shutdown(connection->Handle(), SHUT_WR);
        drainers.emplace_back([&draining, c = connection.get()] {
          std::vector<uint8_t> bytes;
          std::string ignored;
          while (draining) {
            pollfd fd{c->Handle(), POLLIN, 0};
            (void)poll(&fd, 1, 20);
            bytes.clear();
            if (c->ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kClosed) break;
          }
        });
      }
      struct Closer {
        std::atomic<bool>& draining;
        std::vector<std::thread>& drainers;
        ~Closer() {
          draining = false;
          for (std::thread& drainer : drainers) drainer.join();
        }
      } closer{draining, drainers};
      measuredSeconds = SecondsSince(start);
      ShapedLink::Counters(&sent1, &received1);
      // The late connection: one compressed user message, then a compressed ping.
      WireTcpConnection late;
      WireMessage ping(orvane::wire::kCommandPing);
      (void)ping.AddInt32("n", 1);
      std::vector<uint8_t> lateBytes = CompressedUserMessageFrame(kLateSeq, options_.lateBytes);
      const std::vector<uint8_t> pingFrame = CompressedFrame(ping);
      lateBytes.insert(lateBytes.end(), pingFrame.begin(), pingFrame.end());
      if (!late.Connect(server, kTimeoutMs, error) || !late.SendAll(lateBytes, kTimeoutMs, error))
        return false;
      const Clock::time_point lateSent = Clock::now();
      double pongAfter = -1, witnessAfter = -1;
      FrameDecoder decoder;
      constexpr double kLateWait = 12.0;
      while (SecondsSince(lateSent) < kLateWait && (pongAfter < 0 || witnessAfter < 0)) {
        pollfd fd{late.Handle(), POLLIN, 0};
        (void)poll(&fd, 1, 5);
        std::vector<uint8_t> bytes;
        std::string ignored;
        if (pongAfter < 0 &&
            late.ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kData) {
          decoder.Append(bytes.data(), bytes.size());
          WireMessage message;
          while (decoder.Next(&message, &ignored) == FrameDecoder::Result::kMessage)
            if (message.What() == orvane::wire::kResultPong) pongAfter = SecondsSince(lateSent);
        }
        Clock::time_point arrival;
        if (witnessAfter < 0 && witness.LateMessageArrival(&arrival))
          witnessAfter = std::chrono::duration<double>(arrival - lateSent).count();
      }
      auto shown = [&](double after) {
        char text[64];
        if (after < 0)
          std::snprintf(text, sizeof(text), "not within %.0f s", kLateWait);
        else
          std::snprintf(text, sizeof(text), "%.0f ms", after * 1000);
        return std::string(text);
      };
      row.late = shown(witnessAfter) + " / " + shown(pongAfter);
      std::snprintf(note, sizeof(note),
                    "%d connections sent compressed user messages for %.1f s and ended their output",
                    options_.connections, seconds);
      row.notes.push_back(note);
    } else {
      *error = "no such shaped-link attack";
      return false;
    }
    if (attack != "late") {
      measuredSeconds = SecondsSince(start);
      ShapedLink::Counters(&sent1, &received1);
    }
    const double egress = static_cast<double>(sent1 - sent0) - idleRate * measuredSeconds;
    row.egressAboveIdle = std::max(0.0, egress) / measuredSeconds / (1024.0 * 1024.0);
    row.attackerMiB = static_cast<double>(attackerBytes.load()) / (1024.0 * 1024.0);
    row.sentPerByte =
        attackerBytes > 0 ? std::max(0.0, egress) / static_cast<double>(attackerBytes.load()) : 0.0;
    SleepSeconds(std::max(0.0, seconds + options_.settleSeconds + 0.2 - SecondsSince(start)));
    for (int i = 0; i < 100 && !witness.WindowComplete(); ++i) SleepSeconds(0.01);
    row.witness = witness.EndWindow();
    row.witnessKept = !witness.ConnectionLost();
    for (auto& listener : listeners) listener->Stop();
    // What the attack left queued drains before the next one measures its idle.
    SleepSeconds(options_.afterSeconds);
    return true;
  }

  void PrintShaped(const ShapedRow& row) {
    std::printf("== shaped link: %s\n", row.attack.c_str());
    std::printf(
        "  frames lost %llu of %llu, %llu gaps, longest silence %.0f ms, %llu resend requests, "
        "witness %s its connection\n",
        static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
        static_cast<unsigned long long>(row.witness.windowFrames),
        static_cast<unsigned long long>(row.witness.gaps), row.witness.longestSilenceMs,
        static_cast<unsigned long long>(row.witness.resendRequests),
        row.witnessKept ? "kept" : "lost");
    std::printf(
        "  egress idle %.2f MiB/s, above idle %.2f MiB/s; attacker sent %.1f MiB, %.1f bytes "
        "out per byte\n",
        row.idleEgress, row.egressAboveIdle, row.attackerMiB, row.sentPerByte);
    if (!row.late.empty())
      std::printf("  late message at the witness / pong: %s\n", row.late.c_str());
    for (const std::string& note : row.notes) std::printf("  %s\n", note.c_str());
    std::fflush(stdout);
  }

  static double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

  // ---- The peer scenarios

  int RunPeer() {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    kit::SetCallbackLogLevel(kit::LogLevel::Info);
    (void)kit::SetLogCallback(CountLogLine);
    std::vector<PeerRow> rows;
    const bool ran = RunPeerFamily(false, rows) && RunPeerFamily(true, rows);
    (void)kit::SetLogCallback(nullptr);
    PrintPeerTables(rows);
    return ran ? 0 : 1;
  }

  // The loopback scenarios run before the shaped link exists: once the link's addresses are
  // there, the server takes every loopback peer for the first of them, and the witness and the
  // attackers would share an address.
  bool RunPeerFamily(bool shaped, std::vector<PeerRow>& rows) {
    std::vector<const PeerScenario*> chosen;
    for (const std::string& name : options_.peer)
      for (const PeerScenario& scenario : kPeerScenarios)
        if (name == scenario.name && scenario.shaped == shaped) chosen.push_back(&scenario);
    if (chosen.empty()) return true;
    std::unique_ptr<ShapedLink> link;
    if (shaped) {
      link = std::make_unique<ShapedLink>();
      if (!link->SetUp() || !link->AddAttackerAddresses()) {
        std::fprintf(stderr, "the shaped link could not be set up (root, iproute2, sch_tbf?)\n");
        return false;
      }
    }
    bool ran = true;
    std::string error;
    for (const PeerScenario* scenario : chosen) {
      std::printf("== %s: %s\n", scenario->name, scenario->summary);
      for (int run = 1; run <= options_.runs && ran; ++run) {
        PeerRow row;
        ran = RunWithEngine(link.get(), *scenario, run, row, &error);
        if (!ran) std::fprintf(stderr, "%s: %s\n", scenario->name, error.c_str());
        PrintPeer(row);
        rows.push_back(row);
      }
    }
    return ran;
  }

  // Each run has an engine of its own, so that nothing an earlier run left behind (sessions of
  // departed peers, their debts) decides its figures; what one leaves is in its own figures.
  bool RunWithEngine(const ShapedLink* link, const PeerScenario& scenario, int run, PeerRow& row,
                     std::string* error) {
    Engine engine;
    if (!engine.Start(error)) return false;
    SleepSeconds(0.5);
    ThreadCpu serverThread;
    if (!serverThread.Find(kServerThreadName))
      std::fprintf(stderr, "no thread named %s: the server's CPU is not measured\n",
                   kServerThreadName);
    Site site;
    site.attackers = WireAddress{"::1", engine.Port()};
    if (link != nullptr) {
      site.attackers = WireAddress{ShapedLink::kAttackerServerAddress, engine.Port()};
      site.listenerServerHost = ShapedLink::kServerAddress;
      site.listenerLocalHost = ShapedLink::kFarAddress;
      site.readers = 3;
      site.joiner = true;
      site.link = link;
    }
    const bool ran = RunPeerScenario(site, scenario, run, serverThread, row, error);
    engine.Stop();
    return ran;
  }

  // Connects a listener (the witness when it asks for resends) on the site.
  static bool ConnectListener(const Site& site, Witness& listener, bool asksForResends,
                              std::string* error) {
    listener.SetAsksForResends(asksForResends);
    bool connected = false;
    OnSite(site, [&] {
      connected = listener.Connect(site.attackers.port, error, site.listenerServerHost,
                                   site.listenerLocalHost);
    }).join();
    return connected;
  }

  // Listeners connect; a quiet second gives the idle figures; the attack runs (after its
  // preparation) while a second witness joins halfway through --seconds; the settling time and
  // the idle period follow, the descriptors watched until they are back at the idle count.
  bool RunPeerScenario(const Site& site, const PeerScenario& scenario, int run,
                       const ThreadCpu& serverThread, PeerRow& row, std::string* error) {
    // A window long enough for any attack, trimmed to what was due when the attack has settled.
    constexpr double kOpenWindowSeconds = 3600;
    row.scenario = scenario.name;
    row.run = run;
    const size_t descriptorsAlone = OpenDescriptors();
    std::vector<std::unique_ptr<Witness>> listeners;
    for (int i = 0; i <= site.readers; ++i) {
      listeners.push_back(std::make_unique<Witness>());
      if (!ConnectListener(site, *listeners.back(), i == 0, error)) return false;
    }
    // What one listener holds open here (its end and the server's).
    const size_t withListeners = OpenDescriptors();
    const size_t descriptorsPerListener =
        withListeners > descriptorsAlone ? (withListeners - descriptorsAlone) / listeners.size()
                                         : 0;
    Witness& witness = *listeners[0];
    row.listeners = listeners.size();
    SleepSeconds(0.5);
    const Probe quiet = TakeProbe(serverThread);
    SleepSeconds(1.0);
    row.idle = TakeProbe(serverThread);
    const double quietSeconds = SecondsBetween(quiet, row.idle);
    row.idleCpuShare = (row.idle.serverCpu - quiet.serverCpu) / quietSeconds;
    row.idleEgress = static_cast<double>(row.idle.linkSent - quiet.linkSent) / quietSeconds;

    PeerAttack attack{site, options_, row, serverThread, sampler_, {}, false};
    if (scenario.prepare != nullptr && !scenario.prepare(attack, error)) return false;
    auto controlBytes = [&listeners] {
      uint64_t bytes = 0;
      for (const auto& listener : listeners) bytes += listener->ControlBytes();
      return bytes;
    };
    sampler_.ResetPeak();
    ResetLogKinds();
    witness.BeginWindow(kOpenWindowSeconds);
    const uint64_t controlBefore = controlBytes();
    row.start = TakeProbe(serverThread);
    Witness joiner;
    std::string joinError;
    std::thread joining;
    if (site.joiner) {
      joining = OnSite(site, [&] {
        SleepSeconds(options_.floodSeconds / 2);
        row.joinedAt = Clock::now();
        row.joined = joiner.Connect(site.attackers.port, &joinError, site.listenerServerHost,
                                    site.listenerLocalHost);
        if (row.joined) joiner.BeginWindow(kOpenWindowSeconds);
      });
    }
    const bool attacked = scenario.attack(attack, error);
    row.left = TakeProbe(serverThread);
    if (!attack.attackEnded) row.attackEnd = row.left;
    if (joining.joinable()) joining.join();
    if (site.joiner && !row.joined) row.joinFailure = joinError;
    // Idle: the engine with its listeners, the joining one included.
    row.idleDescriptorTarget =
        descriptorsAlone + descriptorsPerListener * (listeners.size() + (row.joined ? 1 : 0));

    WatchDescriptors(row,
                     Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.settleSeconds)));
    witness.TrimWindowToNow();
    if (row.joined) joiner.TrimWindowToNow();
    for (int i = 0; i < 100 && !witness.WindowComplete(); ++i) SleepSeconds(0.01);
    row.witness = witness.EndWindow();
    row.witnessKept = !witness.ConnectionLost();
    if (row.joined) {
      row.joiner = joiner.EndWindow();
      row.joinerKept = !joiner.ConnectionLost();
    }
    row.after = TakeProbe(serverThread);
    row.peakRss = sampler_.Peak();
    for (const HoardRound& round : row.rounds) row.peakRss = std::max(row.peakRss, round.peakRss);
    row.busiestLogKind = BusiestLogKind();
    row.listenerControlBytes = controlBytes() + joiner.ControlBytes() - controlBefore;
    WatchDescriptors(row, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.afterSeconds)));
    row.afterIdle = TakeProbe(serverThread);
    joiner.Stop();
    for (auto& listener : listeners) listener->Stop();
    return attacked;
  }

  // Samples the descriptors every 10 ms until `until`, noting when they are first back at the
  // idle count after the attackers left.
  static void WatchDescriptors(PeerRow& row, Clock::time_point until) {
    while (row.descriptorsBackAfter < 0 && Clock::now() < until) {
      if (OpenDescriptors() <= row.idleDescriptorTarget) {
        row.descriptorsBackAfter =
            std::chrono::duration<double>(Clock::now() - row.left.when).count();
        break;
      }
      SleepSeconds(0.01);
    }
    std::this_thread::sleep_until(until);
  }

  static std::string FramesLost(const WitnessReport& report) {
    return Format("%llu / %llu",
                  static_cast<unsigned long long>(report.windowFrames - report.framesReceived),
                  static_cast<unsigned long long>(report.windowFrames));
  }

  // The figures of a row that both the lines and the table show.
  struct PeerFigures {
    double cpuShare = 0;           // of a core, during the attack
    double egressAboveIdle = 0;    // MiB/s from the attack's start until it settled
    double controlRate = 0;        // KiB/s to the listeners' control connections, same interval
    double logLinesPerSecond = 0;  // same interval
    double busiestPerSecond = 0;
  };

  static PeerFigures Figures(const PeerRow& row) {
    PeerFigures figures;
    const double attackSeconds = SecondsBetween(row.start, row.attackEnd);
    const double measured = SecondsBetween(row.start, row.after);
    if (attackSeconds > 0)
      figures.cpuShare = (row.attackEnd.serverCpu - row.start.serverCpu) / attackSeconds;
    if (measured <= 0) return figures;
    // Idle sends each listener its audio; the joining witness gets its share from when it joined.
    double idle = row.idleEgress * measured;
    if (row.joined && row.listeners > 0)
      idle += row.idleEgress / static_cast<double>(row.listeners) *
              std::chrono::duration<double>(row.after.when - row.joinedAt).count();
    const double above = static_cast<double>(row.after.linkSent - row.start.linkSent) - idle;
    figures.egressAboveIdle = std::max(0.0, above) / measured / (1024.0 * 1024.0);
    figures.controlRate = static_cast<double>(row.listenerControlBytes) / measured / 1024.0;
    figures.logLinesPerSecond =
        static_cast<double>(row.after.logLines - row.start.logLines) / measured;
    figures.busiestPerSecond = static_cast<double>(row.busiestLogKind.lines) / measured;
    return figures;
  }

  static std::string DescriptorsBack(const PeerRow& row) {
    if (row.descriptorsBackAfter < 0) return "not within the idle period";
    return Format("%.2f s", row.descriptorsBackAfter);
  }

  void PrintPeer(const PeerRow& row) {
    const PeerFigures figures = Figures(row);
    std::printf("-- %s, run %d\n", row.scenario.c_str(), row.run);
    std::printf(
        "  witness: frames lost %s, %llu gaps, longest silence %.0f ms, %s its connection\n",
        FramesLost(row.witness).c_str(), static_cast<unsigned long long>(row.witness.gaps),
        row.witness.longestSilenceMs, row.witnessKept ? "kept" : "lost");
    if (row.joined)
      std::printf(
          "  joining listener: frames lost %s, %llu gaps, longest silence %.0f ms, %s its "
          "connection\n",
          FramesLost(row.joiner).c_str(), static_cast<unsigned long long>(row.joiner.gaps),
          row.joiner.longestSilenceMs, row.joinerKept ? "kept" : "lost");
    else if (!row.joinFailure.empty())
      std::printf("  joining listener could not join: %s\n", row.joinFailure.c_str());
    std::printf("  server thread: %.0f %% of a core during the attack (idle %.0f %%)\n",
                figures.cpuShare * 100, row.idleCpuShare * 100);
    if (row.idleEgress > 0)
      std::printf("  egress above idle %.2f MiB/s; ", figures.egressAboveIdle);
    else
      std::printf("  ");
    std::printf("the listeners' control connections received %.1f KiB/s\n", figures.controlRate);
    std::printf("  RSS idle %.1f MiB, peak %+.1f, after %+.1f, after idle %+.1f\n",
                MiB(row.idle.rss), MiB(row.peakRss) - MiB(row.idle.rss),
                MiB(row.after.rss) - MiB(row.idle.rss), MiB(row.afterIdle.rss) - MiB(row.idle.rss));
    std::printf(
        "  descriptors idle %zu, when the attackers left %zu, after %zu, after idle %zu; "
        "back at idle (%zu): %s\n",
        row.idle.descriptors, row.left.descriptors, row.after.descriptors,
        row.afterIdle.descriptors, row.idleDescriptorTarget, DescriptorsBack(row).c_str());
    std::printf("  log: %.1f lines a second; busiest kind %.1f a second%s%s\n",
                figures.logLinesPerSecond, figures.busiestPerSecond,
                row.busiestLogKind.lines > 0 ? ": " : "", row.busiestLogKind.example.c_str());
    for (size_t i = 0; i < row.rounds.size(); ++i) {
      const HoardRound& round = row.rounds[i];
      std::string codes;
      for (const std::string& code : round.refusalCodes) codes += " " + code;
      std::printf(
          "  round %zu: %llu nodes written, %s%llu stored, %llu refusals%s, %zu closed by "
          "the server, %zu without pong; RSS idle %.1f MiB, peak %.1f, after %.1f\n",
          i + 1, static_cast<unsigned long long>(round.written),
          round.storedCounted ? "" : "about ", static_cast<unsigned long long>(round.stored),
          static_cast<unsigned long long>(round.refusals), codes.c_str(), round.closedByServer,
          round.unanswered, MiB(round.idleRss), MiB(round.peakRss), MiB(round.afterRss));
    }
    if (!row.result.empty()) std::printf("  %s\n", row.result.c_str());
    for (const std::string& note : row.notes) std::printf("  %s\n", note.c_str());
    std::fflush(stdout);
  }

  void PrintPeerTables(const std::vector<PeerRow>& rows) {
    if (rows.empty()) return;
    std::printf(
        "\n| scenario | run | frames lost (witness) | gaps | frames lost (joining listener) | gaps "
        "| server CPU %% (idle) | egress above idle MiB/s | listeners' control KiB/s | RSS idle "
        "MiB | peak | after | after idle | descriptors idle / left / after / after idle | back "
        "at idle after | log lines/s (busiest kind) | result |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const PeerRow& row : rows) {
      const PeerFigures figures = Figures(row);
      std::printf(
          "| %s | %d | %s | %llu | %s | %s | %.0f (%.0f) | %s | %.1f | %.1f | %+.1f | %+.1f | "
          "%+.1f | %zu / %zu / %zu / %zu | %s | %.1f (%.1f) | %s |\n",
          row.scenario.c_str(), row.run, FramesLost(row.witness).c_str(),
          static_cast<unsigned long long>(row.witness.gaps),
          row.joined ? FramesLost(row.joiner).c_str() : "-",
          row.joined ? Format("%llu", static_cast<unsigned long long>(row.joiner.gaps)).c_str()
                     : "-",
          figures.cpuShare * 100, row.idleCpuShare * 100,
          row.idleEgress > 0 ? Format("%.2f", figures.egressAboveIdle).c_str() : "-",
          figures.controlRate, MiB(row.idle.rss), MiB(row.peakRss) - MiB(row.idle.rss),
          MiB(row.after.rss) - MiB(row.idle.rss), MiB(row.afterIdle.rss) - MiB(row.idle.rss),
          row.idle.descriptors, row.left.descriptors, row.after.descriptors,
          row.afterIdle.descriptors, DescriptorsBack(row).c_str(), figures.logLinesPerSecond,
          figures.busiestPerSecond, row.result.empty() ? "-" : row.result.c_str());
    }
    bool hoarded = false;
    for (const PeerRow& row : rows) hoarded = hoarded || !row.rounds.empty();
    if (!hoarded) return;
    std::printf(
        "\n| scenario | run | round | nodes written | nodes stored | refusals | RSS idle "
        "MiB | peak MiB | after MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const PeerRow& row : rows) {
      for (size_t i = 0; i < row.rounds.size(); ++i) {
        const HoardRound& round = row.rounds[i];
        std::printf("| %s | %d | %zu | %llu | %s%llu | %llu | %.1f | %.1f | %.1f |\n",
                    row.scenario.c_str(), row.run, i + 1,
                    static_cast<unsigned long long>(round.written), round.storedCounted ? "" : "~",
                    static_cast<unsigned long long>(round.stored),
                    static_cast<unsigned long long>(round.refusals), MiB(round.idleRss),
                    MiB(round.peakRss), MiB(round.afterRss));
      }
    }
  }

  void Print(const Row& row) {
    std::printf("== %s\n", row.attack.c_str());
    std::printf(
        "  frames lost %llu of %llu, longest silence %.0f ms, %llu resend requests%s\n",
        static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
        static_cast<unsigned long long>(row.witness.windowFrames), row.witness.longestSilenceMs,
        static_cast<unsigned long long>(row.witness.resendRequests),
        row.witness.connectionLost ? ", witness connection lost" : "");
    std::printf("  RSS idle %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (+%.1f)\n",
                MiB(row.idleRss), MiB(row.peakRss), MiB(row.peakRss) - MiB(row.idleRss),
                MiB(row.afterRss), MiB(row.afterRss) - MiB(row.idleRss));
    std::printf("  log %llu bytes in %llu lines\n", static_cast<unsigned long long>(row.logBytes),
                static_cast<unsigned long long>(row.logLines));
    for (const std::string& note : row.notes) std::printf("  %s\n", note.c_str());
    std::fflush(stdout);
  }

  void PrintTable() {
    std::printf(
        "\n| attack | frames lost | longest silence ms | peak RSS +MiB | RSS after +MiB | log "
        "bytes |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& row : rows_) {
      std::printf(
          "| %s | %llu / %llu | %.0f | %.1f | %.1f | %llu |\n", row.attack.c_str(),
          static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
          static_cast<unsigned long long>(row.witness.windowFrames), row.witness.longestSilenceMs,
          MiB(row.peakRss) - MiB(row.idleRss), MiB(row.afterRss) - MiB(row.idleRss),
          static_cast<unsigned long long>(row.logBytes));
    }
  }

  Options options_;
  kit::CompleteSetupSystem setup_;
  Engine engine_;
  RssSampler sampler_;
  std::vector<Row> rows_;
};

// A list of peer scenarios, or a group of them: all, store (those of held reports and stored
// nodes, on loopback), address (those of reconnecting and many connections, on the shaped link).
bool ParsePeerScenarios(const std::string& value, std::vector<std::string>* names) {
  names->clear();
  for (const PeerScenario& scenario : kPeerScenarios) {
    if (value == "all" || (value == "store" && !scenario.shaped) ||
        (value == "address" && scenario.shaped))
      names->push_back(scenario.name);
  }
  if (!names->empty()) return true;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) {
    bool known = false;
    for (const PeerScenario& scenario : kPeerScenarios) known = known || item == scenario.name;
    if (!known) return false;
    names->push_back(item);
  }
  return !names->empty();
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) return false;
    const std::string name = arg.substr(2, equals - 2);
    const std::string value = arg.substr(equals + 1);
    if (name == "attacks") {
      options->attacks.clear();
      for (char c : value)
        if (c >= '1' && c <= '6') options->attacks.insert(c - '0');
    } else if (name == "connections") {
      options->connections = std::atoi(value.c_str());
    } else if (name == "hold") {
      options->holdSeconds = std::atof(value.c_str());
    } else if (name == "close-wait") {
      options->closeWaitSeconds = std::atof(value.c_str());
    } else if (name == "seconds") {
      options->floodSeconds = std::atof(value.c_str());
      options->secondsGiven = true;
    } else if (name == "shaped") {
      options->shaped.clear();
      const std::string list =
          value == "all" ? "baseline,compressed,plain,nodes4,nodes20,late" : value;
      std::istringstream in(list);
      for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) options->shaped.push_back(item);
    } else if (name == "slow-read") {
      options->slowReadBytes = static_cast<size_t>(std::atol(value.c_str()));
    } else if (name == "forge-rate") {
      options->forgeRate = std::atof(value.c_str());
    } else if (name == "forge-seconds") {
      options->forgeSeconds = std::atof(value.c_str());
    } else if (name == "settle") {
      options->settleSeconds = std::atof(value.c_str());
    } else if (name == "after") {
      options->afterSeconds = std::atof(value.c_str());
    } else if (name == "peer") {
      if (!ParsePeerScenarios(value, &options->peer)) return false;
    } else if (name == "runs") {
      options->runs = std::max(1, std::atoi(value.c_str()));
    } else if (name == "reconnect-rate") {
      options->reconnectRate = std::atof(value.c_str());
    } else if (name == "late-bytes") {
      options->lateBytes = static_cast<size_t>(std::atol(value.c_str()));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORVANE_NETNS") == nullptr) {
    std::fprintf(stderr,
                 "HostilePeerStreamBench starts discovery: run it inside scripts/netns-run\n");
    return 2;
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--attacks=123456] [--connections=40] [--hold=3] [--close-wait=3] "
                 "[--seconds=8] [--slow-read=16384] [--forge-rate=5000] [--forge-seconds=4] "
                 "[--settle=1.5] [--after=3] [--shaped=all|baseline,compressed,plain,nodes4,"
                 "nodes20,late] [--late-bytes=256000] [--peer=all|store|address|held,hoard1,"
                 "hoard20,reconnect-compressed,reconnect-plain,conn40,conn10x64k,askers] "
                 "[--runs=1] [--reconnect-rate=64]\n",
                 argv[0]);
    return 2;
  }
  if ((!options.shaped.empty() || !options.peer.empty()) && !options.secondsGiven)
    options.floodSeconds = 6.0;
  Bench bench(options);
  return bench.Run();
}
