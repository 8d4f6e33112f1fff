// Feeds arbitrary chunk bytes and filter keyword strings through AudioChunk::Unflatten and the
// audio filters, as a peer's chunks and an application's filter arguments would reach them.
//
// Input: keyword text, a NUL, then the flattened chunk. The text is a ';'-separated list of
// "keyword=value" (a string field) or "keyword" (an int32 field, which the string keywords must
// ignore). Checks:
//   - a chunk that unflattens flattens back to exactly the input bytes;
//   - every filter, each factory chain and each sample-type conversion either fails or puts out
//     chunks whose data covers their frames (or the input itself), never reading past the input;
//   - every output chunk survives its own flatten/unflatten round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioFilterFactory.h"
#include "audionet/common/ChannelCountConverterFilter.h"
#include "audionet/common/ChunkSizeLimiterFilter.h"
#include "audionet/common/ModulateGainFilter.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "audionet/common/SimulatedAudioDataCompressionFilter.h"
#include "audionet/common/SimulatedAudioDataDecompressionFilter.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Log.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

kit::Message ParseKeywords(const char* text, size_t length) {
  kit::Message args;
  size_t start = 0;
  while (start <= length) {
    size_t end = start;
    while (end < length && text[end] != ';') ++end;
    const kit::String item(text + start, static_cast<uint32_t>(end - start));
    const int32_t equals = item.IndexOf('=');
    if (equals >= 0) {
      const uint32_t at = static_cast<uint32_t>(equals);
      (void)args.AddString(item.Substring(0, at), item.Substring(at + 1));
    } else if (item.HasChars()) {
      (void)args.AddInt32(item, 0);
    }
    start = end + 1;
  }
  return args;
}

std::vector<uint8_t> Flattened(const audionet::AudioChunk& chunk) {
  std::vector<uint8_t> bytes(chunk.FlattenedSize());
  kit::ByteWriter writer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  chunk.Flatten(writer);
  return bytes;
}

void CheckOutputs(const audionet::ConstAudioChunkRef& input,
                  const kit::Queue<audionet::ConstAudioChunkRef>& outputs) {
  for (const audionet::ConstAudioChunkRef& output : outputs) {
    Require(static_cast<bool>(output));
    Require(output == input || output->HasDataForAllFrames());
    const std::vector<uint8_t> bytes = Flattened(*output);
    audionet::AudioChunkRef back = audionet::GetAudioChunkFromPool();
    if (!back) continue;
    kit::ByteReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Require(back->Unflatten(reader).IsOK());
    Require(Flattened(*back) == bytes);
  }
}

void RunFilter(audionet::IAudioFilter& filter, const audionet::ConstAudioChunkRef& input) {
  kit::Queue<audionet::ConstAudioChunkRef> outputs;
  if (filter.FilterAudio("fuzz", input, outputs).IsOK()) CheckOutputs(input, outputs);
}

const uint32_t kTargetTypes[] = {kit::TYPE_INT8,  kit::TYPE_INT16, kit::TYPE_INT32,    kit::TYPE_INT64,
                                 kit::TYPE_FLOAT, kit::TYPE_DOUBLE, kit::TYPE_RAW_DATA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kit::SetConsoleLogLevel(kit::LogLevel::None);  // refusals log by design
    return true;
  }();
  (void)quiet;
  std::srand(1);  // the random filters draw the same numbers for the same input

  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t textLength = end != nullptr ? static_cast<size_t>(end - data) : size;
  const size_t chunkOffset = end != nullptr ? textLength + 1 : size;
  const kit::Message args = ParseKeywords(reinterpret_cast<const char*>(data), textLength);

  audionet::AudioChunkRef chunk = audionet::GetAudioChunkFromPool();
  if (!chunk) return 0;
  const uint32_t chunkSize = static_cast<uint32_t>(size - chunkOffset);
  kit::ByteReader reader(data + chunkOffset, chunkSize);
  if (chunk->Unflatten(reader).IsError()) return 0;
  Require(Flattened(*chunk) == std::vector<uint8_t>(data + chunkOffset, data + size));
  const audionet::ConstAudioChunkRef input(chunk);

  if (audionet::IAudioFilterRef chain = audionet::CreateAudioFilterFromArgs(args)) RunFilter(*chain, input);
  audionet::AudioNetFormat format = input->GetFormat();
  if (audionet::IAudioFilterRef chain = audionet::CreateAudioFilterFromArgs(args, format)) RunFilter(*chain, input);

  for (uint32_t type : kTargetTypes) {
    audionet::SampleFormatConverterFilter converter(type);
    RunFilter(converter, input);
  }
  for (uint8_t channels : {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{255}}) {
    audionet::ChannelCountConverterFilter converter(channels);
    RunFilter(converter, input);
  }
  for (uint32_t limit : {0u, 1u, 7u, 1338u}) {
    audionet::ChunkSizeLimiterFilter splitter(limit);
    RunFilter(splitter, input);
  }
  audionet::ModulateGainFilter gain(0.001f);
  RunFilter(gain, input);
  audionet::SimulatedAudioDataCompressionFilter compress;
  RunFilter(compress, input);
  audionet::SimulatedAudioDataDecompressionFilter decompress;
  RunFilter(decompress, input);
  return 0;
}
