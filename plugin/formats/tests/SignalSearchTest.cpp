/*
 * Tests SignalSearch by feeding it built windows of kFrames interleaved stereo frames and checking
 * one verdict per window. Window lays down silence, then the known signal from a chosen place,
 * with a separate start frame for each channel, so cases can vary lateness, channel offset and
 * place; a few windows are then spoiled by hand. Each case gets a fresh search that needs kFrames
 * / 2 frames and stops at its first verdict other than kWaiting. The second test checks what Why()
 * and LeftStart() report for a bad frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/formats/tests/SignalSearch.h"

namespace orvane::testsignal {
namespace {

constexpr uint64_t kFrames = 48000;
using Verdict = SignalSearch::Verdict;

// A window of kFrames frames: silence, then the signal from signalPlace on, each channel from
// its own frame (kFrames: never).
std::vector<float> Window(uint64_t leftFrom, uint64_t rightFrom, uint64_t signalPlace) {
  std::vector<float> samples(2 * kFrames, 0.0f);
  // Both channels count their place from the earlier start, as Examine's expected = place + (i -
  // start) does. So the later channel joins mid-ramp rather than at signalPlace.
  const uint64_t start = std::min(leftFrom, rightFrom);
  for (uint64_t i = start; i < kFrames; ++i) {
    if (i >= leftFrom) samples[2 * i] = Left(signalPlace + (i - start));
    if (i >= rightFrom) samples[2 * i + 1] = Right(signalPlace + (i - start));
  }
  return samples;
}

// With kFrames as both starts, no frame reaches either start, so every sample stays 0.0f.
std::vector<float> Silence() { return Window(kFrames, kFrames, 0); }

struct Case {
  const char* name;
  std::vector<std::vector<float>> windows;
  std::vector<Verdict> verdicts;  // one per window
};

TEST(SignalSearchTest, FindsTheSignalHoweverLateItBeginsAndRefusesAnythingElse) {
  std::vector<float> wrongValue = Window(0, 0, 100);
  // At frame 30000 this window's left should be Left(30100), which is (1428 - 2048) / 4096. So
  // 0.25 is a value the signal never has there.
  wrongValue[2 * 30000] = 0.25f;
  std::vector<float> wrongRight = Window(0, 0, 100);
  wrongRight[2 * 30000 + 1] = Right(7);
  std::vector<float> jump = Window(0, 0, 100);
  // From frame 40000 the place runs 400 ahead (i + 500 instead of 100 + i). Each value is still a
  // signal value, but not the next one.
  for (uint64_t i = 40000; i < kFrames; ++i) {
    jump[2 * i] = Left(i + 500);
    jump[2 * i + 1] = Right(i + 500);
  }
  // Thresholds with a minimum of 24000: Window(10, 266, 0) has 48000 - 266 = 47734 frames on both
  // channels and is found. A start of 24000 leaves exactly 24000 frames and is found. A start of
  // 27393 leaves 20607, so that case waits; its next window continues from place 20607.
  // Window(47000, 47200, 9) leaves only 800 frames and waits.
  const std::vector<Case> cases = {
      {"from the first frame", {Window(0, 0, 1234)}, {Verdict::kFound}},
      {"the right channel a period later", {Window(10, 266, 0)}, {Verdict::kFound}},
      {"half a window late", {Window(24000, 24000, 5)}, {Verdict::kFound}},
      // The load-38 failure: the player connected after more than half of the window.
      {"late in the first window, on in the next",
       {Window(27393, 27393, 0), Window(0, 0, 20607)},
       {Verdict::kWaiting, Verdict::kFound}},
      {"after windows of silence",
       {Silence(), Silence(), Silence(), Window(47000, 47200, 9)},
       {Verdict::kWaiting, Verdict::kWaiting, Verdict::kWaiting, Verdict::kWaiting}},
      {"never", {Silence(), Silence()}, {Verdict::kWaiting, Verdict::kWaiting}},
      {"a wrong value", {wrongValue}, {Verdict::kWrong}},
      {"a wrong right channel", {wrongRight}, {Verdict::kWrong}},
      {"a jump in the signal", {jump}, {Verdict::kWrong}},
      {"a wrong value in a late start",
       {Silence(), wrongValue},
       {Verdict::kWaiting, Verdict::kWrong}},
      {"silence after the signal began",
       {Window(40000, 40000, 0), Silence()},
       {Verdict::kWaiting, Verdict::kWrong}},
      {"a gap after the signal began",
       {Window(40000, 40000, 0), Window(100, 100, 0)},
       {Verdict::kWaiting, Verdict::kWrong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.windows.size(), c.verdicts.size());
    // A new search per case, so begun_ from one case cannot turn another case's silence into
    // kWrong.
    SignalSearch search(kFrames / 2);
    for (size_t w = 0; w < c.windows.size(); ++w) {
      const Verdict verdict = search.Examine(c.windows[w]);
      EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdicts[w]))
          << "window " << w << ": " << search.Why();
      // kFound and kWrong are final. Any later windows in a case are not examined.
      if (verdict != Verdict::kWaiting) break;
    }
  }
}

TEST(SignalSearchTest, TellsWhereAndWhyAWrongFrameWasFound) {
  std::vector<float> window = Window(5, 5, 0);
  // Left(695) is negative, so 0.5 at frame 700 is wrong. The search for "frame 700 " with a
  // trailing space cannot match "frame 7000".
  window[2 * 700] = 0.5f;
  SignalSearch search(kFrames / 2);
  ASSERT_EQ(search.Examine(window), Verdict::kWrong);
  EXPECT_NE(search.Why().find("frame 700 "), std::string::npos) << search.Why();
  // Left(0) is -0.5, not silence, so the left channel begins exactly at its start frame 5.
  EXPECT_EQ(search.LeftStart(), 5u);
}

}  // namespace
}  // namespace orvane::testsignal
