#ifndef PLUGIN_TESTS_SENDERTESTSUPPORT_H
#define PLUGIN_TESTS_SENDERTESTSUPPORT_H

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/support/CompleteSetupSystem.h"
#include "plugin/AudioNetSender.h"
#include "plugin/StreamPublisher.h"
#include "plugin/meter/LevelMeter.h"
#include "testing/plugin/FakeServerAssembly.h"
#include "testing/support/FakeClock.h"

// What a sender's subscriber heard, one line per notification, e.g. "info Studio 48000 2",
// "listeners 3", "mute 0 1".
class RecordingSubscriber : public AudioNetSender::Subscriber {
 public:
  void streamInfoChanged(const AudioNetSender::StreamInfo& info) override {
    heard.push_back("info " + info.name.toStdString() + " " +
                    std::to_string(static_cast<long long>(info.sampleRate)) + " " +
                    std::to_string(info.numChannels));
    lastInfo = info;
  }
  void listenerCountChanged(int count) override { heard.push_back("listeners " + std::to_string(count)); }
  void muteStateChanged(int which, bool muted) override {
    heard.push_back("mute " + std::to_string(which) + " " + (muted ? "1" : "0"));
  }

  std::vector<std::string> heard;
  AudioNetSender::StreamInfo lastInfo;
};

// Keeps every entry a level meter hands its views.
class MeterEntries : public qelm::LevelMeter::Subscriber {
 public:
  MeterEntries() : Subscriber(nullptr) {}
  void levelReceived(const qelm::LevelMeter::Entry& entry) override {
    entries.push_back(entry);
    Subscriber::levelReceived(entry);
  }
  void numChannelsChanged(int32_t) override {}
  double maxPeak() const {
    double peak = 0.0;
    for (const auto& entry : entries) peak = std::max(peak, entry.peak);
    return peak;
  }

  std::vector<qelm::LevelMeter::Entry> entries;
};

// Planar audio with one array per channel; `pointers` is what a host hands over.
struct PlanarAudio {
  PlanarAudio(int numChannels, int numFrames) : channels(static_cast<size_t>(numChannels),
                                                         std::vector<float>(static_cast<size_t>(numFrames))) {
    for (auto& channel : channels) pointers.push_back(channel.data());
  }
  // Copies point at their own channels.
  PlanarAudio(const PlanarAudio& other) : channels(other.channels) {
    for (auto& channel : channels) pointers.push_back(channel.data());
  }
  PlanarAudio& operator=(const PlanarAudio&) = delete;
  // Values that tell channel and frame apart exactly: channel c, frame f holds (c * 100000 + f)
  // / 2^20, exact in a float (a lost, repeated or swapped frame shows).
  static PlanarAudio numbered(int numChannels, int numFrames, int firstFrame = 0) {
    PlanarAudio audio(numChannels, numFrames);
    for (int c = 0; c < numChannels; ++c)
      for (int f = 0; f < numFrames; ++f)
        audio.channels[static_cast<size_t>(c)][static_cast<size_t>(f)] =
            static_cast<float>(c * 100000 + firstFrame + f) / 1048576.0f;
    return audio;
  }
  static PlanarAudio sine(int numChannels, int numFrames, double frequency, double rate, int firstFrame) {
    PlanarAudio audio(numChannels, numFrames);
    for (int c = 0; c < numChannels; ++c)
      for (int f = 0; f < numFrames; ++f)
        audio.channels[static_cast<size_t>(c)][static_cast<size_t>(f)] = static_cast<float>(
            0.5 * std::sin(2.0 * 3.14159265358979323846 * frequency * (firstFrame + f) / rate));
    return audio;
  }
  std::vector<float> interleaved() const {
    std::vector<float> values;
    for (size_t f = 0; f < channels[0].size(); ++f)
      for (const auto& channel : channels) values.push_back(channel[f]);
    return values;
  }
  const float* const* input() const { return pointers.data(); }
  float* const* output() { return pointers.data(); }

  std::vector<std::vector<float>> channels;
  std::vector<float*> pointers;
};

// A sender on a fake assembly, with the funnels' pickup threads on a free-running fake clock and
// the chunks dispatched by the test.
class SenderFixture {
 public:
  SenderFixture() : sleep(&clock) {}

  // Dispatches the upload mechanism until done() holds; false when it does not within 20 s
  // (the pickup threads cut chunks on their own time).
  bool dispatchUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      assembly.dispatchUploads();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }

  kit::CompleteSetupSystem setup;
  orvane::testing::ScopedFakeClock clock;
  orvane::testing::ScopedFakeSleep sleep;
  orvane::testing::FakeServerAssembly assembly;
};

#endif
