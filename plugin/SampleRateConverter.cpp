#include "plugin/SampleRateConverter.h"

#include <samplerate.h>

#include <cmath>
#include <limits>

namespace {

// libsamplerate's converter for each quality value; -1 (which libsamplerate refuses) for
// anything else.
int converterTypeFor(int quality) {
  switch (quality) {
    case SampleRateConverter::kBestQuality: return SRC_SINC_BEST_QUALITY;
    case SampleRateConverter::kMediumQuality: return SRC_SINC_MEDIUM_QUALITY;
    case SampleRateConverter::kFastestQuality: return SRC_SINC_FASTEST;
    case SampleRateConverter::kZeroOrderHoldQuality: return SRC_ZERO_ORDER_HOLD;
    case SampleRateConverter::kLinearQuality: return SRC_LINEAR;
    default: return -1;
  }
}

// A ratio libsamplerate would refuse block by block is refused once at prepare; this also keeps
// the buffer sizes derived from it finite.
bool isUsableRatio(double ratio) {
  return std::isfinite(ratio) && ratio > 0.0 && src_is_valid_ratio(ratio) != 0;
}

bool fitsInInt(double samples) {
  return samples <= static_cast<double>(std::numeric_limits<int>::max());
}

}  // namespace

SampleRateConverter::~SampleRateConverter() { dropState(); }

bool SampleRateConverter::prepare(int newNumChannels, int newBlockSize, double newRatio,
                                  int quality) {
  numChannels.exchange(newNumChannels);
  ratio.exchange(newRatio);
  framesProduced = 0;
  blockSize = 0;

  // Without channels there is nothing to convert; an older state would otherwise be used with
  // a channel count of 0 (and divide by it).
  if (newNumChannels <= 0) {
    dropState();
    error = 0;
    return true;
  }

  const double channels = static_cast<double>(newNumChannels);
  const double frames = static_cast<double>(newBlockSize);
  if (!isUsableRatio(newRatio) || newBlockSize < 1 || !fitsInInt(channels * frames) ||
      !fitsInInt(std::round(channels * frames * newRatio) * kOutputRoomFactor)) {
    dropState();
    error = 0;
    return false;
  }

  SRC_STATE* newState = src_new(converterTypeFor(quality), newNumChannels, &error);
  dropState();
  if (newState == nullptr || error != 0) {
    if (newState != nullptr) src_delete(newState);
    return false;
  }
  state = newState;
  blockSize = newBlockSize;

  inputBuffer.resize(newNumChannels * newBlockSize);
  outputBuffer.resize(juce::roundToInt(channels * frames * newRatio) * kOutputRoomFactor);

  const int capacity = juce::roundToInt(frames * newRatio) * kOutputRoomFactor;
  if (capacity != output.getNumSamples() || newNumChannels != output.getNumChannels())
    output.setSize(newNumChannels, capacity, false, false, false);
  return true;
}

void SampleRateConverter::interleave(const float* const* input, int numGiven, int numPrepared,
                                     int firstFrame, int numFrames) {
  float* interleaved = inputBuffer.getRawDataPointer();
  for (int channel = 0; channel < numPrepared; ++channel) {
    const float* source =
        channel < numGiven && input[channel] != nullptr ? input[channel] + firstFrame : nullptr;
    for (int frame = 0; frame < numFrames; ++frame)
      interleaved[frame * numPrepared + channel] = source != nullptr ? source[frame] : 0.0f;
  }
}

// audio thread: lock-free, no allocation
int SampleRateConverter::process(const float* const* input, int numGiven, int numFrames) {
  const int numPrepared = numChannels.load();
  if (state == nullptr || numPrepared <= 0) return -1;
  const int numUsed = input == nullptr ? 0 : juce::jlimit(0, numPrepared, numGiven);

  // The planar buffer bounds the output too: rounding can give the interleaved one a frame
  // more than the planar one holds.
  const int room = juce::jmin(outputBuffer.size() / numPrepared, output.getNumSamples());
  const double currentRatio = ratio.load();
  int consumed = 0;
  int produced = 0;
  // The interleaved input holds one prepared block: a longer block goes through in slices.
  while (consumed < numFrames && produced < room) {
    const int slice = juce::jmin(numFrames - consumed, blockSize);
    interleave(input, numUsed, numPrepared, consumed, slice);

    SRC_DATA data{};
    data.data_in = inputBuffer.getRawDataPointer();
    data.input_frames = slice;
    data.data_out = outputBuffer.getRawDataPointer() + produced * numPrepared;
    data.output_frames = room - produced;
    data.end_of_input = 0;
    data.src_ratio = currentRatio;
    if (src_process(state, &data) != 0 || data.output_frames_gen < 0) break;

    produced += static_cast<int>(data.output_frames_gen);
    consumed += slice;
  }
  framesProduced = produced;
  return framesProduced;
}

// audio thread: lock-free, no allocation
float* const* SampleRateConverter::getOutputChannels() {
  const int numPrepared = numChannels.load();
  const int numPlanar = juce::jmin(numPrepared, output.getNumChannels());
  const int numFrames = juce::jmin(framesProduced, output.getNumSamples());
  const float* interleaved = outputBuffer.getRawDataPointer();
  for (int channel = 0; channel < numPlanar; ++channel) {
    float* destination = output.getWritePointer(channel);
    for (int frame = 0; frame < numFrames; ++frame)
      destination[frame] = interleaved[frame * numPrepared + channel];
  }
  output.setNotClear();
  return output.getArrayOfWritePointers();
}

void SampleRateConverter::reset() {
  dropState();
  inputBuffer.clear();
  outputBuffer.clear();
  if (!output.hasBeenCleared()) output.clear();
  numChannels.exchange(0);
  ratio.exchange(1.0);
  blockSize = 0;
  framesProduced = 0;
  error = 0;
}

void SampleRateConverter::dropState() {
  if (state != nullptr) src_delete(state);
  state = nullptr;
}
