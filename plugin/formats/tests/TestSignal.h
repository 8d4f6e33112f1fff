#ifndef PLUGIN_FORMATS_TESTS_TESTSIGNAL_H
#define PLUGIN_FORMATS_TESTS_TESTSIGNAL_H

#include <cstdint>

// The known signal of the end-to-end test: a sawtooth of kRampPeriod frames on the left channel
// and the same at minus half its size on the right. Every value is exact in float and tells its
// place in the period, so a listener that starts anywhere in the stream can check every frame.
namespace orvane::testsignal {

inline constexpr uint64_t kRampPeriod = 4096;

inline float Left(uint64_t frame) {
  const auto step = static_cast<int64_t>(frame % kRampPeriod) - static_cast<int64_t>(kRampPeriod / 2);
  return static_cast<float>(step) / static_cast<float>(kRampPeriod);
}

inline float Right(uint64_t frame) { return -0.5f * Left(frame); }

// The frame (within the period) whose left value is value.
inline uint64_t PlaceOf(float value) {
  const auto step = static_cast<int64_t>(value * static_cast<float>(kRampPeriod));
  return static_cast<uint64_t>(step + static_cast<int64_t>(kRampPeriod / 2)) % kRampPeriod;
}

}  // namespace orvane::testsignal

#endif
