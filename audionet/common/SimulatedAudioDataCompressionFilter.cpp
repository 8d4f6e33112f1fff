/*
 * Shrinks a float chunk by rewriting a random number k of its last frames as 16-bit samples and
 * appending k as a two-byte tag. FilterAudio rejects non-float input and chunks without frames,
 * draws k, and passes it to CompressChunk. CompressChunk checks that the data is exactly the float
 * frames, builds a copy of the required size, narrows the trailing samples into it, writes the tag
 * and relabels the chunk as raw data. Every failure returns before the final AddTail, so the queue
 * is left untouched.
 */
#include "audionet/common/SimulatedAudioDataCompressionFilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audionet/common/AudioFilterSupport.h"
#include "audionet/common/SampleConversion.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

const char* const kFunctionName = "audionet::SimulatedAudioDataCompressionFilter::FilterAudio";

// The compressed copy of a float chunk for a given k (below its frame count).
kit::Status CompressChunk(const AudioChunk& input, uint32_t numShrunkenFrames,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const uint32_t numFrames = input.GetNumAudioFrames();
  const uint32_t numChannels = input.GetFormat().numChannels;
  // The layout below accounts for every byte, so the input must hold exactly its float frames.
  const uint64_t numFloatBytes = input.GetNumFrameBytes();
  // Equality, not "at least": trailing extra bytes are rejected too. The offsets below assume the
  // float data ends exactly where the frames do. For example, 3 stereo frames need exactly 24
  // bytes, so a 25-byte chunk fails.
  if (input.GetNumDataBytes() != numFloatBytes) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataCompressionFilter::FilterAudio():  Chunk data of %u bytes doesn't match its %u frames of %u channels!\n",
                    input.GetNumDataBytes(), numFrames, numChannels);
    return kit::BadData;
  }

  const uint64_t numShrunkenSamples = static_cast<uint64_t>(numShrunkenFrames) * numChannels;
  // Worked example with F=4, C=2, k=1. The kept bytes are 3*2*4=24, the shrunken samples take
  // 2*2=4 bytes, and the tag takes 2, giving 30 bytes against 32 float bytes. With k=0 the output
  // is 34 bytes, which is larger than the input.
  const uint64_t keptBytes = (static_cast<uint64_t>(numFrames) - numShrunkenFrames) * numChannels * 4;
  const uint64_t numBytes = keptBytes + numShrunkenSamples * 2 + 2;  // = float bytes + 2 - 2kC
  // The size is computed in 64 bits and must pass FitsInChunk before it is narrowed to uint32_t
  // for the copy.
  if (!FitsInChunk(numBytes)) return kit::OutOfMemory;
  AudioChunkRef compressed = CopyChunkWithNewData(input, static_cast<uint32_t>(numBytes));
  if (!compressed) return kit::OutOfMemory;

  // The kept float frames came with the copy; the rest of the buffer is filled here.
  uint8_t* to = GetWritableDataBytes(*compressed) + keptBytes;
  // With k=0 nothing is narrowed, and only the tag follows the float frames.
  if (numShrunkenSamples > 0) {
    const uint8_t* from = input.GetDataBytes() + keptBytes;
    for (uint64_t i = 0; i < numShrunkenSamples; ++i) {
      float sample;
      std::memcpy(&sample, from + i * 4, sizeof(sample));
      int16_t shrunken;
      // The samples sit at arbitrary byte offsets, so each one moves through memcpy. The value
      // rule comes from ConvertSample in SampleConversion.h.
      ConvertSample(sample, shrunken);
      std::memcpy(to + i * 2, &shrunken, sizeof(shrunken));
    }
  }
  // k is below min(F, 0x10000), so the cast to 16 bits never drops bits.
  const uint16_t tag = static_cast<uint16_t>(numShrunkenFrames);
  std::memcpy(to + numShrunkenSamples * 2, &tag, sizeof(tag));

  AudioNetFormat format = input.GetFormat();
  // The frame count is kept even though the type becomes raw data, because the decompressor needs
  // F to rebuild the layout.
  format.sampleType = kit::TYPE_RAW_DATA;
  compressed->SetFormat(format);
  return outputChunks.AddTail(ConstAudioChunkRef(compressed));
}

}  // namespace

kit::Status SimulatedAudioDataCompressionFilter::FilterAudio(const kit::String& /*streamName*/,
                                                             const ConstAudioChunkRef& inputChunk,
                                                             kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const AudioChunk& input = *inputChunk;
  if (input.GetFormat().sampleType != kit::TYPE_FLOAT) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataCompressionFilter::FilterAudio():  This code is only written to work on floating-point input samples!\n");
    return kit::TypeMismatch;
  }
  const uint32_t numFrames = input.GetNumAudioFrames();
  // Zero frames would make the min below zero, and the modulo would then divide by zero.
  if (numFrames == 0) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SimulatedAudioDataCompressionFilter::FilterAudio():  Can't compress a chunk without frames!\n");
    return kit::BadArgument;
  }
  // Example: F=3 draws rand()%3, which is 0, 1 or 2. F=100000 draws rand()%65536. k is always
  // below F, so at least one frame stays float.
  const uint32_t numShrunkenFrames =
      static_cast<uint32_t>(std::rand()) % std::min(numFrames, kMaxShrunkenFrames + 1);
  return CompressChunk(input, numShrunkenFrames, outputChunks);
}

}  // namespace audionet
