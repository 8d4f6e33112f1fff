#include "audionet/common/SampleFormatConverterFilter.h"

#include <cstring>
#include <utility>

#include "audionet/common/AudioFilterSupport.h"
#include "audionet/common/SampleConversion.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Log.h"

namespace audionet {

namespace {

const char* const kFunctionName = "audionet::SampleFormatConverterFilter::FilterAudioAux";

// Samples lie in the buffers in machine order and may sit at any alignment, so they are moved
// through memcpy, which compiles to plain loads and stores.
template <class Sample>
Sample LoadSample(const uint8_t* place) {
  Sample sample;
  std::memcpy(&sample, place, sizeof(Sample));
  return sample;
}

template <class Sample>
void StoreSample(uint8_t* place, Sample sample) {
  std::memcpy(place, &sample, sizeof(Sample));
}

template <class Source, class Destination>
void ConvertSamples(const uint8_t* source, uint8_t* destination, uint64_t numSamples) {
  for (uint64_t i = 0; i < numSamples; ++i) {
    Destination converted;
    ConvertSample(LoadSample<Source>(source + i * sizeof(Source)), converted);
    StoreSample(destination + i * sizeof(Destination), converted);
  }
}

// float to int8/int16, the formats a stream is most often sent in, run as vector code.
template <>
void ConvertSamples<float, int8_t>(const uint8_t* source, uint8_t* destination, uint64_t numSamples) {
  ConvertFloatsToNarrowIntegers<int8_t>(source, destination, static_cast<size_t>(numSamples));
}

template <>
void ConvertSamples<float, int16_t>(const uint8_t* source, uint8_t* destination, uint64_t numSamples) {
  ConvertFloatsToNarrowIntegers<int16_t>(source, destination, static_cast<size_t>(numSamples));
}

using ConvertFunction = void (*)(const uint8_t*, uint8_t*, uint64_t);

template <class Source>
ConvertFunction GetConvertFunctionFrom(uint32_t targetSampleType) {
  switch (targetSampleType) {
    case kit::TYPE_INT8: return &ConvertSamples<Source, int8_t>;
    case kit::TYPE_INT16: return &ConvertSamples<Source, int16_t>;
    case kit::TYPE_INT32: return &ConvertSamples<Source, int32_t>;
    case kit::TYPE_INT64: return &ConvertSamples<Source, int64_t>;
    case kit::TYPE_FLOAT: return &ConvertSamples<Source, float>;
    case kit::TYPE_DOUBLE: return &ConvertSamples<Source, double>;
    default: return nullptr;
  }
}

// The routine of one ordered pair of sample types; null when either is no sample type.
ConvertFunction GetConvertFunction(uint32_t sourceSampleType, uint32_t targetSampleType) {
  switch (sourceSampleType) {
    case kit::TYPE_INT8: return GetConvertFunctionFrom<int8_t>(targetSampleType);
    case kit::TYPE_INT16: return GetConvertFunctionFrom<int16_t>(targetSampleType);
    case kit::TYPE_INT32: return GetConvertFunctionFrom<int32_t>(targetSampleType);
    case kit::TYPE_INT64: return GetConvertFunctionFrom<int64_t>(targetSampleType);
    case kit::TYPE_FLOAT: return GetConvertFunctionFrom<float>(targetSampleType);
    case kit::TYPE_DOUBLE: return GetConvertFunctionFrom<double>(targetSampleType);
    default: return nullptr;
  }
}

}  // namespace

kit::Status SampleFormatConverterFilter::FilterAudio(const kit::String& streamName,
                                                     const ConstAudioChunkRef& inputChunk,
                                                     kit::Queue<ConstAudioChunkRef>& outputChunks) {
  return FilterAudioAux(streamName, inputChunk, outputChunks);
}

kit::Status SampleFormatConverterFilter::FilterAudioAux(const kit::String& /*streamName*/,
                                                        const ConstAudioChunkRef& inputChunk,
                                                        kit::Queue<ConstAudioChunkRef>& outputChunks) {
  const uint32_t sourceSampleType = inputChunk->GetFormat().sampleType;
  if (sourceSampleType == targetSampleType_) return outputChunks.AddTail(inputChunk);
  if (!IsSampleType(targetSampleType_)) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SampleFormatConverterFilter:  Unknown target sample type %u / [%s]\n",
                    targetSampleType_, TypeCodeToText(targetSampleType_).Cstr());
    return kit::BadObject;
  }
  if (!IsSampleType(sourceSampleType)) {
    kit::LogMessage(kit::LogLevel::Error, kFunctionName, __LINE__,
                    "SampleFormatConverterFilter:  Unknown source sample type %u / [%s]\n",
                    sourceSampleType, TypeCodeToText(sourceSampleType).Cstr());
    return kit::BadData;
  }
  return ConvertSampleFormat(*inputChunk, outputChunks, targetSampleType_);
}

kit::Status ConvertSampleFormat(const AudioChunk& inputChunk, kit::Queue<ConstAudioChunkRef>& outputChunks,
                                uint32_t targetSampleType) {
  const ConvertFunction convert = GetConvertFunction(inputChunk.GetFormat().sampleType, targetSampleType);
  if (convert == nullptr) return kit::BadArgument;  // callers pass two distinct sample types
  const kit::Status dataStatus = CheckChunkHoldsItsFrames(inputChunk, kFunctionName);
  if (dataStatus.IsError()) return dataStatus;

  const uint64_t numSamples =
      static_cast<uint64_t>(inputChunk.GetNumAudioFrames()) * inputChunk.GetFormat().numChannels;
  const uint64_t numBytes = numSamples * GetBytesPerSample(targetSampleType);
  if (!FitsInChunk(numBytes)) return kit::OutOfMemory;

  // Built field by field rather than copied from the input, which would share (and count a
  // reference to) the input's data only to drop it again: each reference count is an atomic
  // operation, a good part of the cost of one block.
  AudioChunkRef converted = GetAudioChunkFromPool();
  if (!converted) return kit::OutOfMemory;
  AudioNetFormat format = inputChunk.GetFormat();
  format.sampleType = targetSampleType;
  converted->SetFormat(format);
  converted->SetNumAudioFrames(inputChunk.GetNumAudioFrames());
  converted->SetBurstCounter(inputChunk.GetBurstCounter());
  // Every byte is written below, so the buffer is not zero-filled first.
  kit::ByteBufferRef data = kit::GetPooledByteBuffer(0);
  if (!data || data->SetNumBytes(static_cast<uint32_t>(numBytes), false).IsError()) {
    return kit::OutOfMemory;  // the pool or the buffer logged the out-of-memory line
  }
  convert(inputChunk.GetDataBytes(), data->GetBuffer(), numSamples);
  converted->SetData(data);
  return outputChunks.AddTail(ConstAudioChunkRef(std::move(converted)));
}

}  // namespace audionet
