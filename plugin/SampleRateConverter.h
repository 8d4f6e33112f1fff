#ifndef PLUGIN_SAMPLERATECONVERTER_H
#define PLUGIN_SAMPLERATECONVERTER_H

#include <atomic>

#include <juce_audio_basics/juce_audio_basics.h>

struct SRC_STATE_tag;

// Converts the host's planar audio blocks to a stream's fixed sample rate with libsamplerate's
// full interface: one converter state that keeps its filter history from block to block, one
// call per block, never end of input, so consecutive blocks form one continuous signal.
// libsamplerate wants interleaved frames; the buffers for that are sized by `prepare` for the
// largest block the host announced, so that `process` allocates nothing.
//
// Threads: `prepare` and `reset` run on the host's thread while audio is stopped; `process` and
// `getOutputChannels` run on the audio thread. The host never overlaps the two sides; only the
// channel count and the ratio are atomics.
//
// Failure results: `prepare` returns false for an unknown quality, a ratio libsamplerate cannot
// use (not finite, not positive, or out of its range), a block size below one frame, buffers
// too large to size, or any refusal of libsamplerate; nothing is converted then (`process`
// returns -1) until a later `prepare` succeeds.
class SampleRateConverter {
 public:
  // Qualities: the index into the converter table (0 best sinc, 1 medium sinc, 2 fastest sinc,
  // 3 zero-order hold, 4 linear). The publishers use kMediumQuality.
  static constexpr int kBestQuality = 0;
  static constexpr int kMediumQuality = 1;
  static constexpr int kFastestQuality = 2;
  static constexpr int kZeroOrderHoldQuality = 3;
  static constexpr int kLinearQuality = 4;

  // The interleaved output holds twice the nominal output of a block: one call may produce a
  // few frames more than blockSize x ratio while the filter catches up.
  static constexpr int kOutputRoomFactor = 2;

  SampleRateConverter() = default;
  ~SampleRateConverter();
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  // Makes a fresh converter state for numChannels channels of blocks of up to blockSize frames,
  // converting by ratio (output rate / input rate). With 0 channels or fewer there is nothing
  // to convert: the old state goes and true is returned.
  bool prepare(int numChannels, int blockSize, double ratio, int quality);

  // Converts numFrames frames of the given channels; returns the frames produced (0 or more),
  // or -1 when there is no converter state. Channels beyond the prepared count are ignored,
  // prepared channels the caller does not give are converted as silence. A block longer than
  // the prepared size is converted in slices of the prepared size as long as the output has
  // room (about twice the prepared block); input beyond that is dropped.
  // audio thread: lock-free, no allocation
  int process(const float* const* input, int numChannels, int numFrames);

  // The last block's output as planar channels (getNumChannels() of them, with the count
  // `process` returned). audio thread: lock-free, no allocation
  float* const* getOutputChannels();

  // Drops the converter state and the buffers; back to the state after construction.
  void reset();

  int getNumChannels() const { return numChannels.load(); }
  double getRatio() const { return ratio.load(); }
  int getFramesProduced() const { return framesProduced; }
  // libsamplerate's error code from the last `prepare` (0 when none).
  int getError() const { return error; }

  // Buffer sizes in samples, for checks of the sizing rule.
  int getInterleavedInputSize() const { return inputBuffer.size(); }
  int getInterleavedOutputSize() const { return outputBuffer.size(); }
  const juce::AudioBuffer<float>& getPlanarOutput() const { return output; }

 private:
  void dropState();
  void interleave(const float* const* input, int numGiven, int numPrepared, int firstFrame,
                  int numFrames);

  SRC_STATE_tag* state = nullptr;
  std::atomic<int> numChannels{0};
  std::atomic<double> ratio{1.0};
  juce::Array<float> inputBuffer;
  juce::Array<float> outputBuffer;
  juce::AudioBuffer<float> output;
  int blockSize = 0;
  int framesProduced = 0;
  int error = 0;
};

#endif
