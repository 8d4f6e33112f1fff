/*
 * Tests of the gain filter, which multiplies float samples by the cosine of a phase that advances
 * by a fixed step per frame and carries over from one chunk to the next. Each test builds chunks
 * with the shared helpers and runs the filter once per chunk through RunFilter, then reads the
 * samples and the filter's phase back. The cases cover the default step, zero step, the carried
 * and wrapped phase, refused sample types and short data, zero-channel chunks and a failing pool.
 */
#include "audionet/common/ModulateGainFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::MakeRawChunk;
using audionet_testing::Ramp;
using audionet_testing::RunFilter;
using audionet_testing::SamplesOf;

// Reseeding with the same seed before construction makes the constructor see the same first rand()
// value the test drew, so the expected step is that value mod 100 in millionths: 0 to 99e-6.
TEST(ModulateGainFilterTest, StepIsDrawnFromRandInMillionthsOfARadian) {
  std::srand(12345);
  const int drawn = std::rand();
  std::srand(12345);
  ModulateGainFilter filter;
  EXPECT_EQ(filter.GetPhaseStep(), static_cast<float>(drawn % 100) * 0.000001f);
  EXPECT_EQ(filter.GetPhase(), 0.0f);
}

// With step 0 the phase stays 0 and cos(0) is 1, so every sample comes back unchanged; the output
// is still a new chunk rather than the input, and the burst counter 4 is carried over.
TEST(ModulateGainFilterTest, ZeroStepLeavesTheSamplesAsTheyAre) {
  const std::vector<float> samples = {0.5f, -0.25f, 1.0f, -1.0f, 0.125f, 0.0f};
  ConstAudioChunkRef input = MakeChunk<float>(2, samples, 48000, 4);
  ModulateGainFilter filter(0.0f);
  FilterResult result = RunFilter(filter, input);
  ASSERT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  EXPECT_NE(result.outputs[0].get(), input.get());
  EXPECT_EQ(SamplesOf<float>(*result.outputs[0]), samples);
  EXPECT_EQ(result.outputs[0]->GetBurstCounter(), 4u);
}

// The expected gain is recomputed per frame from a running float phase, taken through double
// cosine and narrowed back to float, and compared exactly; both channels of a frame share one
// gain, and after three chunks of 3 frames the phase is nine steps.
TEST(ModulateGainFilterTest, GainFollowsTheCosineOfAPhaseCarriedAcrossChunks) {
  const float step = 0.001f;
  ModulateGainFilter filter(step);
  const std::vector<float> samples = Ramp<float>(6);  // 3 stereo frames
  float phase = 0.0f;
  for (int chunk = 0; chunk < 3; ++chunk) {
    FilterResult result = RunFilter(filter, MakeChunk<float>(2, samples));
    ASSERT_EQ(result.status, kit::StatusOK);
    const std::vector<float> output = SamplesOf<float>(*result.outputs[0]);
    for (size_t frame = 0; frame < 3; ++frame) {
      const float gain = static_cast<float>(std::cos(static_cast<double>(phase)));
      EXPECT_EQ(output[2 * frame], gain * samples[2 * frame]) << "chunk " << chunk << " frame " << frame;
      EXPECT_EQ(output[2 * frame + 1], gain * samples[2 * frame + 1]) << "chunk " << chunk << " frame " << frame;
      phase += step;
    }
    EXPECT_EQ(filter.GetPhase(), phase);
  }
}

// Two frames at step 4 reach phase 8, past one full turn, so kFullTurn is subtracted once at the
// end of the chunk; the next chunk's first sample is scaled by the cosine of that wrapped phase.
TEST(ModulateGainFilterTest, PhaseWrapsOnceAfterAChunkPassesAFullTurn) {
  ModulateGainFilter filter(4.0f);
  ASSERT_EQ(RunFilter(filter, MakeChunk<float>(1, {0.5f, 0.5f})).status, kit::StatusOK);
  EXPECT_EQ(filter.GetPhase(), 8.0f - ModulateGainFilter::kFullTurn);
  FilterResult result = RunFilter(filter, MakeChunk<float>(1, {1.0f}));
  EXPECT_EQ(SamplesOf<float>(*result.outputs[0])[0],
            static_cast<float>(std::cos(static_cast<double>(8.0f - ModulateGainFilter::kFullTurn))));
}

// An int16 chunk gets TypeMismatch and no output, and the one error line logged is checked word
// for word.
TEST(ModulateGainFilterTest, OnlyFloatInputIsAccepted) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ModulateGainFilter filter(0.0f);
  FilterResult result = RunFilter(filter, MakeChunk<int16_t>(2, {1, 2}));
  EXPECT_EQ(result.status, kit::TypeMismatch);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_TRUE(log.ContainsExactly(
      kit::LogLevel::Error,
      "ModulateGainFilter::FilterAudio():  This code is only written to work on floating-point input samples!\n"));
}

// Three stereo float frames need 24 bytes, so 23 bytes gives BadData; the phase stays 0, showing
// the length check comes before any frame is processed.
TEST(ModulateGainFilterTest, ShortDataIsRefusedAndThePhaseKept) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ModulateGainFilter filter(0.5f);
  FilterResult result = RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 2, kit::TYPE_FLOAT), 3, std::vector<uint8_t>(23)));
  EXPECT_EQ(result.status, kit::BadData);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_EQ(filter.GetPhase(), 0.0f);
}

// With zero channels, 0xFFFFFFFF frames and no data, the input chunk itself is passed on and the
// phase stays 0, so the filter neither walks the frames nor asks for data for them.
TEST(ModulateGainFilterTest, ChunkWithoutChannelsPassesWithoutSteppingThroughItsFrames) {
  ModulateGainFilter filter(0.5f);
  ConstAudioChunkRef input = MakeRawChunk(AudioNetFormat(48000, 0, kit::TYPE_FLOAT), 0xFFFFFFFF, {});
  FilterResult result = RunFilter(filter, input);
  EXPECT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  EXPECT_EQ(result.outputs[0].get(), input.get());
  EXPECT_EQ(filter.GetPhase(), 0.0f);
}

// The injection scope makes a pool allocation fail during the run, so the filter cannot get its
// output chunk; it returns OutOfMemory and appends nothing.
TEST(ModulateGainFilterTest, ExhaustedPoolGivesOutOfMemory) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ModulateGainFilter filter(0.0f);
  ConstAudioChunkRef input = MakeChunk<float>(1, {0.5f});
  kit::ObjectPoolFailureInjection::Scope failNext(1);
  FilterResult result = RunFilter(filter, input);
  EXPECT_EQ(result.status, kit::OutOfMemory);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
}

}  // namespace
}  // namespace audionet
