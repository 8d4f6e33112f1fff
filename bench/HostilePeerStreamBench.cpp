// What one hostile peer on the network costs the streaming engine's listeners. The engine
// (AudioNetServer, two published 44.1 kHz stereo float streams, each with its sample-format
// filter, audio uploaded at the real rate from a thread of its own) runs in this process with a
// witness: a listener written from the wire formats (testing/listener's parts) that subscribes
// to the first stream over 127.0.0.1, receives its datagrams and asks for the missing ones again.
// For each attack the program reports:
//   - frames lost: frames of the witness's window (the attack and a settling time after it)
//     that never reached it, resends included; the longest silence: the longest time the witness
//     went without a datagram bringing new frames;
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
// The engine joins the discovery groups at Start: run it inside scripts/netns-run. It is a
// program, not a test; its figures depend on the machine and its load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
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
};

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

  bool Connect(uint16_t port, std::string* error) {
    if (!tcp_.Connect(WireAddress{"127.0.0.1", port}, kTimeoutMs, error)) return false;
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
    if (!udp_.Open(false, "127.0.0.1", 0, error)) return false;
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
    if (windowOpen_) {
      const double quiet =
          std::chrono::duration<double, std::milli>(Clock::now() - lastNewAudio_).count();
      if (report.framesReceived < report.windowFrames)
        report.longestSilenceMs = std::max(report.longestSilenceMs, quiet);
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
      AskForGap();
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
double Flood(WireTcpConnection& connection, double perSecond, double seconds,
             const std::vector<uint8_t>& frame) {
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
                 "[--settle=1.5] [--after=3]\n",
                 argv[0]);
    return 2;
  }
  Bench bench(options);
  return bench.Run();
}
