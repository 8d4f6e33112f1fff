// orvane-stream-check: a listener on the network, as on another machine: finds the sender by
// multicast discovery, connects, waits for its 48 kHz stream, subscribes, receives frames and
// (with "known") checks that they are the known signal (TestSignal.h) the host plays into the
// plug-in, frame for frame, from wherever in the signal the listener came in and after the
// silence the host plays until the signal reaches each channel (at most half of FRAMES); with
// "any" any audio will do. Leaves the stream at the end.
//
//   orvane-stream-check FRAMES TIMEOUT_MS known|any
//
// Prints one line per step; exit status 0 when all went well, 1 otherwise.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/formats/tests/TestSignal.h"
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
  if (checkSignal) {
    // The host's inputs are silent until the signal's player is connected and its first
    // period has run (later on a loaded machine), and the player connects its two ports one
    // after the other: each channel's signal begins at its first sample that is not silence,
    // the one that begins first sets the signal's place, and from its beginning on every sample
    // of each channel must be the signal's.
    const auto firstSound = [&](size_t channel) {
      uint64_t frame = 0;
      while (frame < frames && samples[2 * frame + channel] == 0.0f) ++frame;
      return frame;
    };
    const uint64_t leftStart = firstSound(0);
    const uint64_t rightStart = firstSound(1);
    const uint64_t lastStart = std::max(leftStart, rightStart);
    if (frames - lastStart < frames / 2) {
      return Fail("checking the signal", "the signal began at frame " +
                                             std::to_string(lastStart) + " of " +
                                             std::to_string(frames));
    }
    const uint64_t start = std::min(leftStart, rightStart);
    // The place in the signal's period of frame `start`; the right channel is -1/2 the left.
    const uint64_t place = leftStart <= rightStart
                               ? orvane::testsignal::PlaceOf(samples[2 * start])
                               : orvane::testsignal::PlaceOf(-2.0f * samples[2 * start + 1]);
    for (uint64_t i = start; i < frames; ++i) {
      const uint64_t expected = place + (i - start);
      const float left = samples[2 * i];
      const float right = samples[2 * i + 1];
      const bool leftRight = i < leftStart || left == orvane::testsignal::Left(expected);
      const bool rightRight = i < rightStart || right == orvane::testsignal::Right(expected);
      if (!leftRight || !rightRight) {
        return Fail("checking the signal",
                    "frame " + std::to_string(i) + " is (" + std::to_string(left) + ", " +
                        std::to_string(right) + "), not the known signal that began at frame " +
                        std::to_string(leftStart) + " (left) and " + std::to_string(rightStart) +
                        " (right)");
      }
    }
    std::printf("the known signal began at frame %llu (left) and %llu (right); every frame from "
                "there on is the signal\n",
                static_cast<unsigned long long>(leftStart),
                static_cast<unsigned long long>(rightStart));
  }

  if (!listener.Leave(timeoutMs, &error)) return Fail("leaving", error);
  std::printf("left\n");
  for (const std::string& problem : listener.Problems())
    std::fprintf(stderr, "orvane-stream-check: problem: %s\n", problem.c_str());
  return listener.Problems().empty() ? 0 : 1;
}
