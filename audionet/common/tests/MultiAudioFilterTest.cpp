/*
 * Tests of the filter chain, which runs its members in order, feeds each output of one stage as a
 * separate input to the next, and appends what the last stage puts out to the caller's queue.
 * RecordingFilter acts as a member that notes each call and puts out a chosen number of copies,
 * while real filters show chunk splitting and channel reduction composing. The cases cover an
 * empty chain, ordering, the stream name, an error in the middle and a stage that puts out
 * nothing.
 */
#include "audionet/common/MultiAudioFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audionet/common/ChannelCountConverterFilter.h"
#include "audionet/common/ChunkSizeLimiterFilter.h"
#include "audionet/common/ModulateGainFilter.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/TypeCodes.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::Ramp;
using audionet_testing::RunFilter;
using audionet_testing::SamplesOf;

// Records the stream names and chunks it sees; puts out each chunk `copies` times.
class RecordingFilter : public IAudioFilter {
 public:
  // copies_ may be 0, in which case every chunk given to this filter is dropped.
  explicit RecordingFilter(uint32_t copies) : copies_(copies) {}

  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override {
    // One entry per call, so tests can count how often a stage ran and with which name.
    streamNames.push_back(streamName.StdString());
    // Raw pointers, used only to compare chunk identity; they keep no chunk alive.
    seen.push_back(inputChunk.get());
    for (uint32_t i = 0; i < copies_; ++i) {
      // The same ref is appended copies_ times; the first failing append ends the call with the
      // queue's error.
      const kit::Status status = outputChunks.AddTail(inputChunk);
      if (status.IsError()) return status;
    }
    return kit::StatusOK;
  }

  std::vector<std::string> streamNames;
  std::vector<const AudioChunk*> seen;

 private:
  uint32_t copies_;
};

// The chain appends without clearing the queue: the null ref placed first stays at index 0 and the
// input itself, not a copy, follows it.
TEST(MultiAudioFilterTest, EmptyChainPassesTheInput) {
  MultiAudioFilter chain;
  ConstAudioChunkRef input = MakeChunk<float>(1, {0.5f});
  kit::Queue<ConstAudioChunkRef> outputs;
  ASSERT_EQ(outputs.AddTail(ConstAudioChunkRef()), kit::StatusOK);  // something already there
  EXPECT_EQ(chain.FilterAudio("s", input, outputs), kit::StatusOK);
  ASSERT_EQ(outputs.GetNumItems(), 2u);
  EXPECT_FALSE(outputs[0]);
  EXPECT_EQ(outputs[1].get(), input.get());
}

// Five stereo frames of 1..10 are expected back as chunks of 2, 2 and 1 frames; after reduction to
// one channel the values 1, 3, 5, 7, 9 are the first channel of each frame, not averages.
TEST(MultiAudioFilterTest, EveryOutputOfAStageGoesThroughTheNextInOrder) {
  MultiAudioFilter chain;
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(new ChunkSizeLimiterFilter(16))), kit::StatusOK);
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(new ChannelCountConverterFilter(1))), kit::StatusOK);
  FilterResult result = RunFilter(chain, MakeChunk<float>(2, Ramp<float>(10)));  // 5 frames
  ASSERT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 3u);
  const std::vector<std::vector<float>> expected = {{1, 3}, {5, 7}, {9}};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(SamplesOf<float>(*result.outputs[i]), expected[i]) << i;
    EXPECT_EQ(result.outputs[i]->GetFormat().numChannels, 1u) << i;
  }
}

TEST(MultiAudioFilterTest, StreamNameReachesEveryMember) {
  // The refs added below take ownership; the raw pointers are kept only to read what was recorded.
  RecordingFilter* first = new RecordingFilter(2);
  RecordingFilter* second = new RecordingFilter(1);
  MultiAudioFilter chain;
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(first)), kit::StatusOK);
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(second)), kit::StatusOK);
  ConstAudioChunkRef input = MakeChunk<float>(1, {0.5f});
  kit::Queue<ConstAudioChunkRef> outputs;
  // The first member puts out two copies, so the second runs twice with the same name and its two
  // outputs are what reach the queue.
  EXPECT_EQ(chain.FilterAudio("my stream", input, outputs), kit::StatusOK);
  EXPECT_EQ(first->streamNames, std::vector<std::string>{"my stream"});
  EXPECT_EQ(second->streamNames, (std::vector<std::string>{"my stream", "my stream"}));
  EXPECT_EQ(outputs.GetNumItems(), 2u);
}

// The converter turns float into int16, so the gain filter sees int16 and fails with TypeMismatch;
// the chain returns that status, appends nothing at all and never calls the third member.
TEST(MultiAudioFilterTest, FirstErrorStopsTheChainAndAppendsNothing) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  RecordingFilter* after = new RecordingFilter(1);
  MultiAudioFilter chain;
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(new SampleFormatConverterFilter(kit::TYPE_INT16))), kit::StatusOK);
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(new ModulateGainFilter(0.0f))), kit::StatusOK);
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(after)), kit::StatusOK);
  FilterResult result = RunFilter(chain, MakeChunk<float>(1, {0.5f}));
  EXPECT_EQ(result.status, kit::TypeMismatch);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_TRUE(after->seen.empty());
}

// With zero copies the first stage puts out nothing, so the second is never called and the chain
// reports OK with an empty queue.
TEST(MultiAudioFilterTest, StageWithoutOutputLeavesNothingForLaterStages) {
  RecordingFilter* swallow = new RecordingFilter(0);
  RecordingFilter* after = new RecordingFilter(1);
  MultiAudioFilter chain;
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(swallow)), kit::StatusOK);
  ASSERT_EQ(chain.GetFilters().AddTail(IAudioFilterRef(after)), kit::StatusOK);
  FilterResult result = RunFilter(chain, MakeChunk<float>(1, {0.5f}));
  EXPECT_EQ(result.status, kit::StatusOK);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
  EXPECT_EQ(swallow->seen.size(), 1u);
  EXPECT_TRUE(after->seen.empty());
}

}  // namespace
}  // namespace audionet
