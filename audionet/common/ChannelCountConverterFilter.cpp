#include "audionet/common/ChannelCountConverterFilter.h"

#include <algorithm>
#include <cstring>

#include "audionet/common/AudioFilterSupport.h"

namespace audionet {

namespace {

const char* const kFunctionName = "audionet::ChannelCountConverterFilter::FilterAudio";

}  // namespace

kit::Status ChannelCountConverterFilter::FilterAudio(const kit::String& /*streamName*/,
                                                     const ConstAudioChunkRef& inputChunk,
                                                     kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const AudioChunk& input = *inputChunk;
  const AudioNetFormat& inputFormat = input.GetFormat();
  if (inputFormat.numChannels == targetNumChannels_) return outputChunks.AddTail(inputChunk);

  const uint32_t newBytesPerFrame = targetNumChannels_ * GetBytesPerSample(inputFormat.sampleType);
  const uint32_t oldBytesPerFrame = inputFormat.GetBytesPerFrame();
  // Without whole samples there is nothing to repeat; dropping the chunk silently would lose the
  // stream's audio without a trace, so it is refused.
  if (newBytesPerFrame == 0 || oldBytesPerFrame == 0) return kUnstructuredInput;

  const kit::Status dataStatus = CheckChunkHoldsItsFrames(input, kFunctionName);
  if (dataStatus.IsError()) return dataStatus;
  const uint64_t numNewBytes = static_cast<uint64_t>(input.GetNumAudioFrames()) * newBytesPerFrame;
  if (!FitsInChunk(numNewBytes)) return kit::OutOfMemory;

  AudioChunkRef converted = CopyChunkWithNewData(input, static_cast<uint32_t>(numNewBytes));
  if (!converted) return kit::OutOfMemory;
  AudioNetFormat format = inputFormat;
  format.numChannels = static_cast<uint8_t>(targetNumChannels_);
  converted->SetFormat(format);

  const uint8_t* from = input.GetDataBytes();
  uint8_t* to = GetWritableDataBytes(*converted);
  for (uint32_t frame = 0; frame < input.GetNumAudioFrames(); ++frame) {
    // The old frame again and again from its start, the last copy cut short.
    for (uint32_t filled = 0; filled < newBytesPerFrame;) {
      const uint32_t numCopied = std::min(oldBytesPerFrame, newBytesPerFrame - filled);
      std::memcpy(to + filled, from, numCopied);
      filled += numCopied;
    }
    from += oldBytesPerFrame;
    to += newBytesPerFrame;
  }
  return outputChunks.AddTail(ConstAudioChunkRef(converted));
}

}  // namespace audionet
