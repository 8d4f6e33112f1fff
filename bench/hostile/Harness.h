// The hostile-peer stream bench's common parts: its options, the engine it attacks (two
// published streams, audio uploaded at the real rate), the log and memory figures, and reading
// a control connection.
#pragma once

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
#include <linux/sockios.h>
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
#include <sys/stat.h>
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
#include "testing/support/ResidentMemory_posix.h"
#include "testing/system/ThreadedCallbackMechanism.h"

namespace orvane::hostile {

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
  // Seconds after the attackers stopped at which the resident size is read again (--rss-later).
  std::vector<double> rssLaterSeconds;
  // What the shaped link's late compressed user message inflates to (by default as large as the
  // attackers'; a control-size one shows what a listener's request waits).
  size_t lateBytes = 250 * 1024;
  std::vector<std::string> shaped;  // the shaped-link attacks; none: the loopback ones
  std::vector<std::string> peer;    // the peer scenarios (held, hoarded, reconnecting peers)
  int runs = 1;                     // how often each peer scenario runs
  double reconnectRate = 64.0;      // connections a second of the reconnect-* scenarios
  int linkMbit = 100;               // the shaped link's rate
  int linkQueueMs = 50;             // how long its queue holds (tbf's latency)
  bool farHop = false;              // shaped beyond the sender's host (ShapedLink.h's LinkShape)
  bool secondsGiven = false;
};

// A user message's seq that marks the late message of the shaped link's last attack.
constexpr int32_t kLateSeq = 424242;

inline double SecondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

inline void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline std::string FormatArguments(const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  return text;
}

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatArguments(format, arguments);
  va_end(arguments);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Measuring: log bytes and resident memory

inline std::atomic<uint64_t> gLogBytes{0};
inline std::atomic<uint64_t> gLogLines{0};
// The engine's lines that say it judged the uplink full (a listener let go or refused for it),
// and that a listener cannot be reached.
inline std::atomic<uint64_t> gUplinkFullLines{0};
inline std::atomic<uint64_t> gUnreachableLines{0};

// Lines per kind (the source line that wrote them) since ResetLogKinds, with one example each.
struct LogKind {
  uint64_t lines = 0;
  std::string example;
};
inline std::mutex gLogKindsMutex;
inline std::map<std::pair<std::string, int>, LogKind> gLogKinds;

// The server's "Long loop turn" lines: a turn longer than a slice fails the bench.
inline std::atomic<uint64_t> gLongTurnLines{0};

inline void CountLogLine(const kit::LogRecord& record) {
  if (record.level > kit::LogLevel::Info) return;
  if (std::strstr(record.text, "Long loop turn") != nullptr) ++gLongTurnLines;
  constexpr size_t kPrefix = 40;
  const size_t file = record.sourceFile != nullptr ? std::strlen(record.sourceFile) : 0;
  gLogBytes += kPrefix + file + 8 + std::strlen(record.text);
  ++gLogLines;
  if (std::strstr(record.text, "The uplink is full") != nullptr) ++gUplinkFullLines;
  if (std::strstr(record.text, "cannot be reached") != nullptr) ++gUnreachableLines;
  std::lock_guard<std::mutex> lock(gLogKindsMutex);
  LogKind& kind =
      gLogKinds[{record.sourceFile != nullptr ? record.sourceFile : "", record.sourceLine}];
  if (kind.lines++ == 0) kind.example = record.text;
}

// Prints a FAIL line and gives 1 when the server logged a long turn, else gives result.
inline int FailOnLongTurns(int result) {
  if (gLongTurnLines.load() == 0) return result;
  std::printf("FAIL: the server logged %llu long loop turn lines (a turn longer than a slice)\n",
              static_cast<unsigned long long>(gLongTurnLines.load()));
  return 1;
}

inline void ResetLogKinds() {
  std::lock_guard<std::mutex> lock(gLogKindsMutex);
  gLogKinds.clear();
}

// The kind that wrote the most lines since ResetLogKinds.
inline LogKind BusiestLogKind() {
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

using orvane::testing::ResidentBytes;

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
inline bool DecodeMessages(FrameDecoder& decoder, const MessageHandler& handle) {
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
inline bool ReadMessages(WireTcpConnection& connection, FrameDecoder& decoder,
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

}  // namespace orvane::hostile
