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
// The engine joins the discovery groups at Start: run it inside scripts/netns-run. It is a
// program, not a test; its figures depend on the machine and its load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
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

// ---------------------------------------------------------------------------------------------
// Measuring: log bytes and resident memory

std::atomic<uint64_t> gLogBytes{0};
std::atomic<uint64_t> gLogLines{0};

void CountLogLine(const kit::LogRecord& record) {
  if (record.level > kit::LogLevel::Info) return;
  constexpr size_t kPrefix = 40;
  const size_t file = record.sourceFile != nullptr ? std::strlen(record.sourceFile) : 0;
  gLogBytes += kPrefix + file + 8 + std::strlen(record.text);
  ++gLogLines;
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
    std::vector<uint8_t> bytes;
    std::string error;
    while (true) {
      bytes.clear();
      const WireTcpConnection::ReadResult got = tcp_.ReadSome(&bytes, &error);
      if (got == WireTcpConnection::ReadResult::kNothing) break;
      if (got != WireTcpConnection::ReadResult::kData) return false;
      decoder_.Append(bytes.data(), bytes.size());
    }
    return Decode();
  }

  bool ReadSlowly() {
    std::vector<uint8_t> bytes(slowReadBytes_);
    const ssize_t got = recv(tcp_.Handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    decoder_.Append(bytes.data(), static_cast<size_t>(got));
    return Decode();
  }

  bool Decode() {
    WireMessage message;
    std::string error;
    while (true) {
      const FrameDecoder::Result result = decoder_.Next(&message, &error);
      if (result == FrameDecoder::Result::kNeedMore) return true;
      if (result == FrameDecoder::Result::kError) return false;
      Handle(message);
    }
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

// Sends `frame` `perSecond` times a second for `seconds` (in batches every 10 ms); the rate it
// reached.
// With drain, what the server sends the connection is read and dropped between batches.
double Flood(WireTcpConnection& connection, double perSecond, double seconds,
             const std::vector<uint8_t>& frame, std::atomic<uint64_t>* bytesSent = nullptr,
             bool drain = false) {
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  double owed = 0;
  uint64_t sent = 0;
  std::vector<uint8_t> batch;
  std::string error;
  while (SecondsSince(start) < seconds) {
    owed += perSecond * 0.01;
    const auto count = static_cast<uint64_t>(owed);
    owed -= static_cast<double>(count);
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
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  return static_cast<double>(sent) / SecondsSince(start);
}

// Whether the server closed `connection` within `seconds`, and after how long.
double WaitForClose(WireTcpConnection& connection, double seconds) {
  const Clock::time_point start = Clock::now();
  std::vector<uint8_t> bytes;
  std::string error;
  while (SecondsSince(start) < seconds) {
    pollfd fd{connection.Handle(), POLLIN, 0};
    (void)poll(&fd, 1, 10);
    bytes.clear();
    const WireTcpConnection::ReadResult got = connection.ReadSome(&bytes, &error);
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

std::vector<uint8_t> NodeWriteFrame(const std::string& node, size_t padBytes) {
  WireMessage data(kUserWhat);
  (void)data.AddString("pad", std::string(padBytes, 'n'));
  WireMessage setData(orvane::wire::kCommandSetData);
  (void)setData.AddMessage(
      std::string(orvane::wire::kNodeBase) + "/" + orvane::wire::kNodeStreams + "/" + node, data);
  return FrameDecoder::Encode(setData);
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

  // Runs fn on a thread in the far namespace and waits for it.
  template <typename Fn>
  void RunFar(Fn fn) const {
    std::thread thread([&] {
      if (setns(farNamespace_, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "setns failed\n");
        return;
      }
      fn();
    });
    thread.join();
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
                 "nodes20,late] [--late-bytes=256000]\n",
                 argv[0]);
    return 2;
  }
  if (!options.shaped.empty() && !options.secondsGiven) options.floodSeconds = 6.0;
  Bench bench(options);
  return bench.Run();
}
