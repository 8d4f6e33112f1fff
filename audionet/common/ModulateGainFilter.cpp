#include "audionet/common/ModulateGainFilter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audionet/common/AudioFilterSupport.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

const char* const kFunctionName = "audionet::ModulateGainFilter::FilterAudio";

float DrawPhaseStep() {
  // Nothing seeds rand(): each process starts the same sequence, which is all a test signal needs.
  return static_cast<float>(std::rand() % 100) * 0.000001f;
}

}  // namespace

ModulateGainFilter::ModulateGainFilter() : phaseStep_(DrawPhaseStep()) {}

kit::Status ModulateGainFilter::FilterAudio(const kit::String& /*streamName*/,
                                            const ConstAudioChunkRef& inputChunk,
                                            kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const AudioChunk& input = *inputChunk;
  if (input.GetFormat().sampleType != kit::TYPE_FLOAT) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "ModulateGainFilter::FilterAudio():  This code is only written to work on floating-point input samples!\n");
    return kit::TypeMismatch;
  }
  const uint32_t numChannels = input.GetFormat().numChannels;
  // Frames without samples have nothing to scale; stepping the phase through billions of them
  // (a peer's frame count) would only stall the stream's filter thread.
  if (numChannels == 0) return outputChunks.AddTail(inputChunk);
  const kit::Status dataStatus = CheckChunkHoldsItsFrames(input, kFunctionName);
  if (dataStatus.IsError()) return dataStatus;

  AudioChunkRef modulated = CopyChunkWithNewData(input, input.GetNumDataBytes());
  if (!modulated) return kit::OutOfMemory;
  const uint8_t* from = input.GetDataBytes();
  uint8_t* to = GetWritableDataBytes(*modulated);
  for (uint32_t frame = 0; frame < input.GetNumAudioFrames(); ++frame) {
    const float gain = static_cast<float>(std::cos(static_cast<double>(phase_)));
    for (uint32_t channel = 0; channel < numChannels; ++channel) {
      float sample;
      std::memcpy(&sample, from, sizeof(sample));
      sample *= gain;
      std::memcpy(to, &sample, sizeof(sample));
      from += sizeof(sample);
      to += sizeof(sample);
    }
    phase_ += phaseStep_;
  }
  if (phase_ >= kFullTurn) phase_ -= kFullTurn;
  return outputChunks.AddTail(ConstAudioChunkRef(modulated));
}

}  // namespace audionet
