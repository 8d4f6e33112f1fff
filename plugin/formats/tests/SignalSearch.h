#ifndef PLUGIN_FORMATS_TESTS_SIGNALSEARCH_H
#define PLUGIN_FORMATS_TESTS_SIGNALSEARCH_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin/formats/tests/TestSignal.h"

// What a listener makes of the known signal (TestSignal.h) in the windows of a stream it
// receives one after the other. The host's inputs are silent until the signal's player is
// connected and its first period has run, however late that is, and the player connects its
// two ports one after the other: each channel's signal begins at its first sample that is not
// silence, the one that begins first sets the signal's place, and from its beginning on every
// sample of each channel must be the signal's. Once begun, the signal goes on: a later window
// carries it from its first frame.
namespace orvane::testsignal {

class SignalSearch {
 public:
  enum class Verdict {
    kWaiting,  // no signal yet, or not enough of it: look at the next window
    kFound,    // at least minimumFrames frames of the signal, every one right
    kWrong,    // something that is not the signal: Why() says what
  };

  explicit SignalSearch(uint64_t minimumFrames) : minimumFrames_(minimumFrames) {}

  // One window of interleaved stereo frames (left, right), frames × 2 samples.
  Verdict Examine(const std::vector<float>& samples) {
    const uint64_t frames = samples.size() / 2;
    const auto firstSound = [&](size_t channel) {
      uint64_t frame = 0;
      while (frame < frames && samples[2 * frame + channel] == 0.0f) ++frame;
      return frame;
    };
    leftStart_ = firstSound(0);
    rightStart_ = firstSound(1);
    const uint64_t start = std::min(leftStart_, rightStart_);
    if (start == frames) {
      if (begun_) return Wrong("the signal stopped: a window of silence followed it");
      return Verdict::kWaiting;
    }
    if (begun_ && (leftStart_ != 0 || rightStart_ != 0))
      return Wrong("the signal stopped: silence at the start of a window after it had begun");
    // The place in the signal's period of frame `start`; the right channel is -1/2 the left.
    const uint64_t place = leftStart_ <= rightStart_ ? PlaceOf(samples[2 * start])
                                                     : PlaceOf(-2.0f * samples[2 * start + 1]);
    for (uint64_t i = start; i < frames; ++i) {
      const uint64_t expected = place + (i - start);
      const float left = samples[2 * i];
      const float right = samples[2 * i + 1];
      const bool leftRight = i < leftStart_ || left == Left(expected);
      const bool rightRight = i < rightStart_ || right == Right(expected);
      if (!leftRight || !rightRight) {
        return Wrong("frame " + std::to_string(i) + " is (" + std::to_string(left) + ", " +
                     std::to_string(right) + "), not the known signal that began at frame " +
                     std::to_string(leftStart_) + " (left) and " + std::to_string(rightStart_) +
                     " (right)");
      }
    }
    begun_ = true;
    const uint64_t both = std::max(leftStart_, rightStart_);
    return frames - both >= minimumFrames_ ? Verdict::kFound : Verdict::kWaiting;
  }

  // Where each channel's signal began in the last window examined.
  uint64_t LeftStart() const { return leftStart_; }
  uint64_t RightStart() const { return rightStart_; }
  bool Begun() const { return begun_; }
  const std::string& Why() const { return why_; }

 private:
  Verdict Wrong(std::string why) {
    why_ = std::move(why);
    return Verdict::kWrong;
  }

  uint64_t minimumFrames_;
  bool begun_ = false;
  uint64_t leftStart_ = 0;
  uint64_t rightStart_ = 0;
  std::string why_;
};

}  // namespace orvane::testsignal

#endif
