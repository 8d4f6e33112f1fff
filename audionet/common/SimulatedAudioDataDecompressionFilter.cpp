/*
 * Reverses the simulated compression. It reads k from the last two bytes of a raw-data chunk, then
 * has CheckLayout confirm that F, C and k account for every data byte. It then copies the chunk
 * with a data size that drops the tag and doubles the width of each shrunken sample. The int16
 * samples are widened back to floats after the untouched float prefix. The result is labeled float
 * and keeps the rate, channel count, frame count and burst counter of the input. Every failure
 * returns before AddTail.
 */
#include "audionet/common/SimulatedAudioDataDecompressionFilter.h"

#include <cstring>

#include "audionet/common/AudioFilterSupport.h"
#include "audionet/common/SampleConversion.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

const char* const kFunctionName = "audionet::SimulatedAudioDataDecompressionFilter::FilterAudio";

// Two bytes, matching the uint16_t k that the compressor writes last.
constexpr uint32_t kTagSize = 2;

// The shrunken-frame count k is only trusted when it fits the frame count and the data holds
// exactly the layout it implies; otherwise the offsets below would leave the buffers.
kit::Status CheckLayout(const AudioChunk& input, uint32_t numShrunkenFrames) {
  const uint32_t numFrames = input.GetNumAudioFrames();
  const uint32_t numChannels = input.GetFormat().numChannels;
  // k equal to F passes this check, which means a chunk whose frames are all shrunken is accepted.
  if (numShrunkenFrames > numFrames) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataDecompressionFilter::FilterAudio():  Shrunken-frame count %u is larger than the chunk's %u frames!\n",
                    numShrunkenFrames, numFrames);
    return kit::BadData;
  }
  // Computed in 64 bits so that large frame and channel counts cannot wrap. For F=4, C=2, k=1:
  // 3*2*4 + 1*2*2 + 2 = 30 bytes.
  const uint64_t expected = (static_cast<uint64_t>(numFrames) - numShrunkenFrames) * numChannels * 4 +
                            static_cast<uint64_t>(numShrunkenFrames) * numChannels * 2 + kTagSize;
  if (input.GetNumDataBytes() != expected) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataDecompressionFilter::FilterAudio():  Chunk data of %u bytes doesn't match %u frames of %u channels with %u shrunken frames!\n",
                    input.GetNumDataBytes(), numFrames, numChannels, numShrunkenFrames);
    return kit::BadData;
  }
  return kit::StatusOK;
}

}  // namespace

kit::Status SimulatedAudioDataDecompressionFilter::FilterAudio(const kit::String& /*streamName*/,
                                                               const ConstAudioChunkRef& inputChunk,
                                                               kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const AudioChunk& input = *inputChunk;
  if (input.GetFormat().sampleType != kit::TYPE_RAW_DATA) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataDecompressionFilter::FilterAudio():  This code is only written to work on simulated-compressed (RAWT) input!\n");
    return kit::TypeMismatch;
  }
  const uint32_t numInputBytes = input.GetNumDataBytes();
  // With fewer than two bytes, the tag offset numInputBytes - kTagSize would wrap below zero.
  if (numInputBytes < kTagSize) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataDecompressionFilter::FilterAudio():  Not enough bytes to hold the shrunken-frame-count tag!\n");
    return kit::BadData;
  }
  const uint8_t* inputBytes = input.GetDataBytes();
  uint16_t tag;
  // The tag occupies the last two bytes in machine order at any alignment, so it is read with
  // memcpy.
  std::memcpy(&tag, inputBytes + numInputBytes - kTagSize, sizeof(tag));
  const uint32_t numShrunkenFrames = tag;
  const kit::Status layoutStatus = CheckLayout(input, numShrunkenFrames);
  if (layoutStatus.IsError()) return layoutStatus;

  const uint32_t numChannels = input.GetFormat().numChannels;
  const uint64_t numShrunkenSamples = static_cast<uint64_t>(numShrunkenFrames) * numChannels;
  const uint64_t keptBytes = (static_cast<uint64_t>(input.GetNumAudioFrames()) - numShrunkenFrames) * numChannels * 4;
  // Example: a 30-byte input with C=2 and k=1 gives 30 - 2 + 2*2 = 32 bytes. That equals F*C*4
  // floats for F=4.
  const uint64_t numBytes = static_cast<uint64_t>(numInputBytes) - kTagSize + 2 * numShrunkenSamples;
  if (!FitsInChunk(numBytes)) return kit::OutOfMemory;
  AudioChunkRef decompressed = CopyChunkWithNewData(input, static_cast<uint32_t>(numBytes));
  if (!decompressed) return kit::OutOfMemory;

  // The kept float frames came with the copy; the widened samples follow them.
  if (numShrunkenSamples > 0) {
    const uint8_t* from = inputBytes + keptBytes;
    // Input and output share the same float prefix, so the widened samples start at the same
    // offset keptBytes in both.
    uint8_t* to = GetWritableDataBytes(*decompressed) + keptBytes;
    for (uint64_t i = 0; i < numShrunkenSamples; ++i) {
      int16_t shrunken;
      std::memcpy(&shrunken, from + i * 2, sizeof(shrunken));
      float sample;
      // The 16-bit value is widened by SampleConversion's rule, so the last k frames keep only
      // 16-bit precision.
      ConvertSample(shrunken, sample);
      std::memcpy(to + i * 4, &sample, sizeof(sample));
    }
  }

  AudioNetFormat format = input.GetFormat();
  format.sampleType = kit::TYPE_FLOAT;
  decompressed->SetFormat(format);
  return outputChunks.AddTail(ConstAudioChunkRef(decompressed));
}

}  // namespace audionet
