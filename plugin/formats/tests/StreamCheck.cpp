// orvane-stream-check: a listener on the network, as on another machine: finds the sender by
// multicast discovery, connects, waits for its 48 kHz stream, subscribes, receives frames and
// (with "known") checks that they are the known signal (TestSignal.h) the host plays into the
// plug-in, frame for frame, from wherever in the signal the listener came in and after the
// silence the host plays until the signal reaches each channel, however long that lasts within
// TIMEOUT_MS (see SignalSearch.h); with "any" any audio will do. Leaves the stream at the end.
//
//   orvane-stream-check FRAMES TIMEOUT_MS known|any
//
// Prints one line per step; exit status 0 when all went well, 1 otherwise.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/formats/tests/SignalSearch.h"
#include "testing/listener/WireListener.h"

namespace {

constexpr uint32_t kWantedRate = 48000;
constexpr uint8_t kWantedChannels = 2;
constexpr int kStreamPollMs = 200;

int Fail(const std::string& step, const std::string& why) {
  std::fprintf(stderr, "orvane-stream-check: %s failed: %s\n", step.c_str(), why.c_str());
  return 1;
}

// The first stream of kWantedRate frames per second the server has reported.
const orvane::wire::StreamInfo* FindRate(const orvane::wire::WireListener& listener) {
  for (const auto& entry : listener.Streams())
    if (entry.second.framesPerSecond == kWantedRate) return &entry.second;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checkSignal = argc == 4 && std::strcmp(argv[3], "known") == 0;
  if (argc != 4 || (!checkSignal && std::strcmp(argv[3], "any") != 0)) {
    std::fprintf(stderr, "usage: %s FRAMES TIMEOUT_MS known|any\n", argv[0]);
    return 2;
  }
  const uint64_t frames = std::strtoull(argv[1], nullptr, 10);
  const int timeoutMs = std::atoi(argv[2]);
  std::string error;

  orvane::wire::DiscoveryOptions discovery;
  discovery.timeoutMs = timeoutMs;
  orvane::wire::DiscoveredServer found;
  if (!orvane::wire::WireListener::Discover(discovery, &found, &error))
    return Fail("discovery", error);
  std::printf("discovered server [%s], TCP port %u\n", found.pong.serverName.c_str(),
              found.pong.tcpPort);

  orvane::wire::WireListener listener;
  const orvane::wire::WireAddress server{found.source.host, found.pong.tcpPort};
  if (!listener.Connect(server, timeoutMs, &error)) return Fail("connect", error);

  // The stream names are the sender's own random ids: ask for the streams until the one of the
  // wanted rate is there (a search for a name that never comes fills the list of streams).
  const orvane::wire::StreamInfo* stream = nullptr;
  for (int waited = 0; (stream = FindRate(listener)) == nullptr; waited += kStreamPollMs) {
    if (waited >= timeoutMs) return Fail("finding the 48 kHz stream", "none published");
    orvane::wire::StreamInfo ignored;
    if (!listener.FindStream("", kStreamPollMs, &ignored, &error) &&
        error.rfind("stream [", 0) != 0)
      return Fail("finding the 48 kHz stream", error);
  }
  const orvane::wire::StreamInfo wanted = *stream;
  std::printf("stream [%s]: %u frames/s, %u channels\n", wanted.name.c_str(),
              wanted.framesPerSecond, wanted.channelCount);
  if (wanted.channelCount != kWantedChannels || wanted.BytesPerFrame() != kWantedChannels * sizeof(float))
    return Fail("checking the stream", "not two channels of 32-bit float");

  if (!listener.Subscribe(wanted, timeoutMs, &error)) return Fail("subscribing", error);
  // Windows of FRAMES frames, one after the other. With "any", the first will do; with
  // "known", until one holds at least half of FRAMES of the signal on both channels, for as
  // long as TIMEOUT_MS since subscribing: the host plays silence until the signal's player has
  // connected, and that may come late on a loaded machine.
  orvane::testsignal::SignalSearch search(frames / 2);
  const auto searchEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (uint64_t window = 1;; ++window) {
    orvane::wire::ReceiveOptions options;
    options.frameCount = frames;
    options.timeoutMs = timeoutMs;
    orvane::wire::ReceiveReport report;
    if (!listener.Receive(options, &report, &error)) return Fail("receiving", error);
    std::printf("received %llu frames from frame %llu\n",
                static_cast<unsigned long long>(report.framesReceived),
                static_cast<unsigned long long>(report.firstFrame));
    std::vector<float> samples(report.bytes.size() / sizeof(float));
    std::memcpy(samples.data(), report.bytes.data(), samples.size() * sizeof(float));
    if (samples.size() < 2 * frames) return Fail("checking the signal", "short payload");
    samples.resize(2 * frames);
    if (!checkSignal) break;
    const auto verdict = search.Examine(samples);
    if (verdict == orvane::testsignal::SignalSearch::Verdict::kWrong)
      return Fail("checking the signal", search.Why());
    if (verdict == orvane::testsignal::SignalSearch::Verdict::kFound) {
      std::printf(
          "the known signal began at frame %llu (left) and %llu (right) of window %llu; "
          "every frame from there on is the signal\n",
          static_cast<unsigned long long>(search.LeftStart()),
          static_cast<unsigned long long>(search.RightStart()),
          static_cast<unsigned long long>(window));
      break;
    }
    std::printf("window %llu: %s\n", static_cast<unsigned long long>(window),
                search.Begun() ? "the signal began near its end; every frame of it is right"
                               : "silence: the signal's player has not played into it yet");
    if (std::chrono::steady_clock::now() >= searchEnds) {
      return Fail("checking the signal",
                  search.Begun()
                      ? "the signal began but no later window came in time"
                      : "no window held the signal within " + std::to_string(timeoutMs) + " ms");
    }
  }

  if (!listener.Leave(timeoutMs, &error)) return Fail("leaving", error);
  std::printf("left\n");
  for (const std::string& problem : listener.Problems())
    std::fprintf(stderr, "orvane-stream-check: problem: %s\n", problem.c_str());
  return listener.Problems().empty() ? 0 : 1;
}
