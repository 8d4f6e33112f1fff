#ifndef AUDIONET_COMMON_TESTS_CHUNKTESTHELPERS_H
#define AUDIONET_COMMON_TESTS_CHUNKTESTHELPERS_H

// Building chunks from sample values and reading them back, for the filter tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/IAudioFilter.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Queue.h"

namespace audionet_testing {

template <class Sample>
constexpr uint32_t SampleTypeOf();
template <>
constexpr uint32_t SampleTypeOf<int8_t>() { return kit::TYPE_INT8; }
template <>
constexpr uint32_t SampleTypeOf<int16_t>() { return kit::TYPE_INT16; }
template <>
constexpr uint32_t SampleTypeOf<int32_t>() { return kit::TYPE_INT32; }
template <>
constexpr uint32_t SampleTypeOf<int64_t>() { return kit::TYPE_INT64; }
template <>
constexpr uint32_t SampleTypeOf<float>() { return kit::TYPE_FLOAT; }
template <>
constexpr uint32_t SampleTypeOf<double>() { return kit::TYPE_DOUBLE; }

// A pooled chunk holding exactly the given bytes (no data when empty).
inline audionet::AudioChunkRef MakeRawChunk(const audionet::AudioNetFormat& format, uint32_t numFrames,
                                            const std::vector<uint8_t>& bytes, uint8_t burstCounter = 0) {
  kit::ByteBufferRef data;
  if (!bytes.empty()) {
    data = kit::GetPooledByteBuffer(static_cast<uint32_t>(bytes.size()), bytes.data());
  }
  audionet::AudioChunkRef chunk = audionet::GetAudioChunkFromPool(format, numFrames, data);
  chunk->SetBurstCounter(burstCounter);
  return chunk;
}

// A chunk of interleaved samples: numChannels per frame, samples.size() / numChannels frames.
template <class Sample>
audionet::AudioChunkRef MakeChunk(uint8_t numChannels, const std::vector<Sample>& samples,
                                  uint32_t framesPerSecond = 48000, uint8_t burstCounter = 0) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(Sample));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  const uint32_t numFrames = numChannels == 0 ? 0 : static_cast<uint32_t>(samples.size() / numChannels);
  return MakeRawChunk(audionet::AudioNetFormat(framesPerSecond, numChannels, SampleTypeOf<Sample>()),
                      numFrames, bytes, burstCounter);
}

// Frames of a ramp: sample i is i + 1 (as the sample type), so every sample differs.
template <class Sample>
std::vector<Sample> Ramp(size_t numSamples) {
  std::vector<Sample> samples(numSamples);
  for (size_t i = 0; i < numSamples; ++i) samples[i] = static_cast<Sample>(i + 1);
  return samples;
}

template <class Sample>
std::vector<Sample> SamplesOf(const audionet::AudioChunk& chunk) {
  std::vector<Sample> samples(chunk.GetNumDataBytes() / sizeof(Sample));
  if (!samples.empty()) std::memcpy(samples.data(), chunk.GetDataBytes(), samples.size() * sizeof(Sample));
  return samples;
}

inline std::vector<uint8_t> BytesOf(const audionet::AudioChunk& chunk) {
  const uint8_t* bytes = chunk.GetDataBytes();
  return bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + chunk.GetNumDataBytes());
}

// Runs a filter on one chunk into a fresh queue.
struct FilterResult {
  kit::Status status;
  kit::Queue<audionet::ConstAudioChunkRef> outputs;
};

inline FilterResult RunFilter(audionet::IAudioFilter& filter, const audionet::ConstAudioChunkRef& input) {
  FilterResult result;
  result.status = filter.FilterAudio("stream", input, result.outputs);
  return result;
}

}  // namespace audionet_testing

#endif
