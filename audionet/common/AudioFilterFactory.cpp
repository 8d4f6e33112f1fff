#include "audionet/common/AudioFilterFactory.h"

#include <cstdint>

#include "audionet/common/ChannelCountConverterFilter.h"
#include "audionet/common/ChunkSizeLimiterFilter.h"
#include "audionet/common/ModulateGainFilter.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "audionet/common/SimulatedAudioDataCompressionFilter.h"
#include "audionet/common/SimulatedAudioDataDecompressionFilter.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Ascii.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace audionet {

namespace {

const char* const kKeywordSimulatedDecompression = "simdecompress";
const char* const kKeywordFormat = "format";
const char* const kKeywordChannels = "chans";
const char* const kKeywordModulateGain = "modulategain";
const char* const kKeywordSplitter = "splitter";
const char* const kKeywordSimulatedCompression = "simcompress";

// The splitter's limit when its value gives none: a piece then fits one datagram with room for
// the packet header.
constexpr uint32_t kDefaultMaxBytesPerChunk = 1338;

constexpr uint32_t kMaxChannels = 255;

struct FormatName {
  const char* part;
  uint32_t sampleType;
};

// Searched in this order; the first part found in the value decides (so "signed16" is 'DBLE').
constexpr FormatName kFormatNames[] = {
    {"f", kit::TYPE_FLOAT}, {"d", kit::TYPE_DOUBLE}, {"8", kit::TYPE_INT8},
    {"16", kit::TYPE_INT16}, {"32", kit::TYPE_INT32}, {"64", kit::TYPE_INT64},
};

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The sample type a "format" value names, or 0.
uint32_t ParseFormatValue(const kit::String& value) {
  const kit::String lowered = value.ToLowerCase();
  for (const FormatName& name : kFormatNames) {
    if (lowered.Contains(name.part)) return name.sampleType;
  }
  return 0;
}

// A "chans" value read as a signed decimal number the way the C library's atol reads it
// (leading blanks, an optional sign, digits up to the first other character), but saturating
// instead of overflowing: 0 or no number gives 1, a negative number or one above 255 gives 255.
uint8_t ParseChannelsValue(const kit::String& value) {
  const char* c = value.Cstr();
  while (IsBlank(*c)) ++c;
  bool negative = false;
  if (*c == '+' || *c == '-') negative = (*c++ == '-');
  uint32_t number = 0;
  for (; kit::IsAsciiDigit(*c); ++c) {
    number = number * 10 + static_cast<uint32_t>(*c - '0');
    if (number > kMaxChannels) break;
  }
  if (number == 0) return 1;
  if (negative || number > kMaxChannels) return static_cast<uint8_t>(kMaxChannels);
  return static_cast<uint8_t>(number);
}

// A "splitter" value: its leading digits as atoi reads them (saturating at the largest int
// instead of overflowing) when it starts with a digit, the default otherwise.
uint32_t ParseSplitterValue(const kit::String& value) {
  const char* c = value.Cstr();
  if (!kit::IsAsciiDigit(*c)) return kDefaultMaxBytesPerChunk;
  constexpr uint32_t kLargest = INT32_MAX;
  uint32_t number = 0;
  for (; kit::IsAsciiDigit(*c); ++c) {
    const uint32_t digit = static_cast<uint32_t>(*c - '0');
    if (number > (kLargest - digit) / 10) return kLargest;
    number = number * 10 + digit;
  }
  return number;
}

// The string value of a keyword; false when the field is absent or holds no string.
bool FindStringKeyword(const kit::Message& args, const char* keyword, kit::String& value) {
  return args.FindString(keyword, 0, value).IsOK();
}

// Appends a new filter to the chain; "Out of Memory" when it cannot be made or appended.
template <class Filter, class... Arguments>
kit::Status AppendNewFilter(MultiAudioFilter& chain, Arguments... arguments) {
  const IAudioFilterRef filter = KIT_NEW_REF(Filter)(arguments...);
  if (!filter) return filter.GetStatus();
  return chain.GetFilters().AddTail(filter);
}

using KeywordFunction = kit::Status (*)(const kit::Message&, MultiAudioFilter&, AudioNetFormat*);

kit::Status ModulateGainKeyword(const kit::Message& args, MultiAudioFilter& chain, AudioNetFormat*) {
  return CreateModulateGainFilterFromArgs(args, chain);
}

kit::Status ChunkSizeLimiterKeyword(const kit::Message& args, MultiAudioFilter& chain, AudioNetFormat*) {
  return CreateChunkSizeLimiterFilterFromArgs(args, chain);
}

IAudioFilterRef RunKeywordFunctions(const kit::Message& args, const KeywordFunction (&functions)[6],
                                    AudioNetFormat* optFormat) {
  const kit::Ref<MultiAudioFilter> chain = KIT_NEW_REF(MultiAudioFilter)();
  if (!chain) return chain;
  for (KeywordFunction function : functions) {
    if (function(args, *chain, optFormat).IsError()) return IAudioFilterRef();
  }
  if (chain->GetFilters().IsEmpty()) return IAudioFilterRef();
  return chain;
}

}  // namespace

IAudioFilterRef CreateAudioFilterFromArgs(const kit::Message& args) {
  static constexpr KeywordFunction kOrder[6] = {
      &CreateSimulatedDecompressionFilterFromArgs, &CreateFormatFilterFromArgs,
      &CreateChannelCountFilterFromArgs,          &ModulateGainKeyword,
      &ChunkSizeLimiterKeyword,                   &CreateSimulatedCompressionFilterFromArgs,
  };
  return RunKeywordFunctions(args, kOrder, nullptr);
}

IAudioFilterRef CreateAudioFilterFromArgs(const kit::Message& args, AudioNetFormat& format) {
  static constexpr KeywordFunction kOrder[6] = {
      &CreateSimulatedDecompressionFilterFromArgs, &ModulateGainKeyword,
      &CreateChannelCountFilterFromArgs,          &CreateFormatFilterFromArgs,
      &ChunkSizeLimiterKeyword,                   &CreateSimulatedCompressionFilterFromArgs,
  };
  return RunKeywordFunctions(args, kOrder, &format);
}

kit::Status CreateSimulatedDecompressionFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                                       AudioNetFormat* optFormat) {
  if (!args.HasName(kKeywordSimulatedDecompression)) return kit::StatusOK;
  const kit::Status status = AppendNewFilter<SimulatedAudioDataDecompressionFilter>(chain);
  if (status.IsError()) return status;
  if (optFormat != nullptr) optFormat->sampleType = kit::TYPE_FLOAT;
  return kit::StatusOK;
}

kit::Status CreateFormatFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                       AudioNetFormat* optFormat) {
  kit::String value;
  if (!FindStringKeyword(args, kKeywordFormat, value)) return kit::StatusOK;
  const uint32_t sampleType = ParseFormatValue(value);
  if (sampleType == 0) {
    kit::LogMessage(kit::LogLevel::Warning, "audionet::CreateFormatFilterFromArgs", __LINE__,
                    "Unknown target format type string [%s]\n", value.Cstr());
    return kit::BadArgument;
  }
  const kit::Status status = AppendNewFilter<SampleFormatConverterFilter>(chain, sampleType);
  if (status.IsError()) return status;
  if (optFormat != nullptr) optFormat->sampleType = sampleType;
  return kit::StatusOK;
}

kit::Status CreateChannelCountFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                             AudioNetFormat* optFormat) {
  kit::String value;
  if (!FindStringKeyword(args, kKeywordChannels, value)) return kit::StatusOK;
  const uint8_t numChannels = ParseChannelsValue(value);
  const kit::Status status = AppendNewFilter<ChannelCountConverterFilter>(chain, numChannels);
  if (status.IsError()) return status;
  if (optFormat != nullptr) optFormat->numChannels = numChannels;
  return kit::StatusOK;
}

kit::Status CreateModulateGainFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain) {
  if (!args.HasName(kKeywordModulateGain)) return kit::StatusOK;
  return AppendNewFilter<ModulateGainFilter>(chain);
}

kit::Status CreateChunkSizeLimiterFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain) {
  kit::String value;
  if (!FindStringKeyword(args, kKeywordSplitter, value)) return kit::StatusOK;
  return AppendNewFilter<ChunkSizeLimiterFilter>(chain, ParseSplitterValue(value));
}

kit::Status CreateSimulatedCompressionFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                                     AudioNetFormat* optFormat) {
  if (!args.HasName(kKeywordSimulatedCompression)) return kit::StatusOK;
  const kit::Status status = AppendNewFilter<SimulatedAudioDataCompressionFilter>(chain);
  if (status.IsError()) return status;
  if (optFormat != nullptr) optFormat->sampleType = kit::TYPE_RAW_DATA;
  return kit::StatusOK;
}

}  // namespace audionet
