// The bench's witness: a listener from the wire formats that counts what it hears.
#pragma once

#include "bench/hostile/Harness.h"

namespace orvane::hostile {

// ---------------------------------------------------------------------------------------------
// The witness

// How long late audio is waited for at a window's end before what is missing counts as lost.
constexpr double kMostLateSeconds = 30;
// The sender answers requests for its newest 100 datagrams only.
constexpr uint64_t kSenderKeptDatagrams = 100;

struct WitnessReport {
  uint64_t windowFrames = 0;
  uint64_t framesReceived = 0;
  double longestSilenceMs = 0;
  bool connectionLost = false;
  double connectionLostAfter = 0;  // seconds after the window began
  // Told it was let go ('!Pr6' after it was served), and when (seconds after the window began).
  bool toldLetGo = false;
  double toldLetGoAfter = 0;
  uint64_t resendRequests = 0;
  uint64_t gaps = 0;  // missing runs of frames asked for
  uint64_t userMessages = 0;
  uint64_t alteredUserMessages = 0;
  std::string firstAlteration;
  // How far the stream fell behind live at most: the newest audio's arrival later than the
  // first datagram's pace (seconds). A deep queue on the path, or audio the sender holds back,
  // makes a listener late without losing a frame; a live listener plays it that late or not
  // at all.
  double mostBehindSeconds = 0;
};

// Subscribes to the first stream, receives its datagrams on a thread of its own, asks for the
// missing ones (one request at a time, the oldest gap first, each gap at most three times, none
// older than the sender keeps), and counts, within a window of frames, what came and how long it
// went quiet. Its control connection is read whole whenever it has data, or, in slow mode, one
// read of slowReadBytes after each datagram only.
class Witness {
 public:
  ~Witness() { Stop(); }

  // serverHost: where the engine listens; localHost: the address the witness receives audio on;
  // tcpLocalHost: the address its control connection comes from (empty: the system's choice).
  bool Connect(uint16_t port, std::string* error, const std::string& serverHost = "127.0.0.1",
               const std::string& localHost = "127.0.0.1", const std::string& tcpLocalHost = "") {
    if (!tcp_.Connect(WireAddress{serverHost, port}, kTimeoutMs, error, tcpLocalHost)) return false;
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
    if (!udp_.Open(localHost.find(':') != std::string::npos, localHost, 0, error)) return false;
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
      if (refused_) {
        *error = "the server refused the subscriber node";
        return false;
      }
      if (Clock::now() > first) {
        *error = "no datagram reached the witness";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Whether the server refused the witness's subscriber node ('!Pr6'): a refused listener is told.
  bool Refused() const { return refused_; }

  // Leaves as a listener does (removes its subscriber node) and pings; the seconds until the
  // pong, or -1 when none came within kTimeoutMs.
  double Leave() {
    pongs_ = 0;
    WireMessage remove(orvane::wire::kCommandRemoveData);
    (void)remove.AddString(orvane::wire::kFieldKeys, std::string(orvane::wire::kNodeBase) + "/" +
                                                         orvane::wire::kNodeSubscribers + "/*");
    WireMessage ping(orvane::wire::kCommandPing);
    (void)ping.AddInt32("n", 1);
    std::vector<uint8_t> bytes = FrameDecoder::Encode(remove);
    const std::vector<uint8_t> pingBytes = FrameDecoder::Encode(ping);
    bytes.insert(bytes.end(), pingBytes.begin(), pingBytes.end());
    const Clock::time_point sent = Clock::now();
    std::string error;
    if (!tcp_.SendAll(bytes, kTimeoutMs, &error)) return -1;
    while (pongs_ == 0 && SecondsSince(sent) * 1000 < kTimeoutMs && !lost_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pongs_ > 0 ? SecondsSince(sent) : -1;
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
        report.longestSilenceMs =
            std::max(report.longestSilenceMs,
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

  // Ends the window at the newest audio received: for a listener told it was let go, whose word
  // came over the same link after the audio sent before it. What the clock says is due beyond
  // that was never sent, and how late the audio came is reported apart (mostBehindSeconds).
  void TrimWindowToReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!windowOpen_) return;
    report_.windowFrames = std::min(report_.windowFrames, highestEnd_ - windowStart_);
  }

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

  // Whether audio from the window's end or later has arrived: what is missing before it is
  // lost or on its way as a resend, no longer late in a queue.
  bool WindowReached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return windowOpen_ && (report_.framesReceived >= report_.windowFrames ||
                           newestEnd_ >= windowStart_ + report_.windowFrames);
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
    if (message.What() == orvane::wire::kResultAccessDenied) {
      refused_ = true;
      std::lock_guard<std::mutex> lock(mutex_);
      if (windowOpen_ && !report_.toldLetGo) {
        report_.toldLetGo = true;
        report_.toldLetGoAfter = SecondsSince(windowBegan_);
      }
    }
    if (message.What() == orvane::wire::kResultPong) ++pongs_;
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
      newestEnd_ = windowStart_;
    }
    lastFrameCount_ = audio.frameCount;
    const bool isNew = ranges_.emplace(audio.firstFrame, audio.frameCount).second;
    if (recentStarts_.size() >= 50) recentStarts_.erase(recentStarts_.begin());
    recentStarts_.push_back(audio.firstFrame);
    if (!windowOpen_ || !isNew) return;
    if (audio.firstFrame >= newestEnd_) {
      newestEnd_ = audio.firstFrame + audio.frameCount;
      // Audio past the window's end arrives while the window is waited for: not its lateness.
      if (audio.firstFrame < windowStart_ + report_.windowFrames)
        report_.mostBehindSeconds = std::max(
          report_.mostBehindSeconds,
          SecondsSince(windowBegan_) -
              static_cast<double>(audio.firstFrame - windowStart_) / kFramesPerSecond);
    }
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
      // A gap the sender no longer keeps cannot come back: asking for it only holds up the gaps
      // that can, and a listener that falls behind so never catches up.
      if (newestEnd_ > scanFrom_ + kSenderKeptDatagrams * lastFrameCount_) {
        const auto next = ranges_.upper_bound(scanFrom_);
        if (next == ranges_.end()) return;
        scanFrom_ = next->first;
        continue;
      }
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
  std::atomic<bool> refused_{false};
  std::atomic<uint64_t> pongs_{0};
  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> controlBytes_{0};
  std::atomic<bool> asksForResends_{true};

  std::mutex mutex_;  // guards everything below
  // The frames of the latest datagram: how far back the sender's datagrams reach.
  uint64_t lastFrameCount_ = 0;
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
  uint64_t newestEnd_ = 0;  // the end of the newest audio heard, beyond the window too
  uint64_t outstanding_ = UINT64_MAX;
  Clock::time_point lastRequest_;
  WireAddress sender_;
  std::vector<uint64_t> recentStarts_;
  bool lateArrived_ = false;
  Clock::time_point lateArrival_;
};

}  // namespace orvane::hostile
