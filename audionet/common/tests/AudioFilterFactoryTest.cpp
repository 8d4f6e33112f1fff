/*
 * Checks how the audio filter factory turns keyword arguments in a kit::Message into a chain of
 * filters. Each test builds an argument message and calls CreateAudioFilterFromArgs, either in its
 * plain form or in the form that also takes an AudioNetFormat. It then inspects the returned
 * MultiAudioFilter by downcasting its members. The tests pin down how the chans, format and
 * splitter strings are parsed, which keywords only need to be present, the order each form puts
 * the filters in, and how the format form rewrites the format it is given. Log output is captured
 * so warnings can be checked and kept off the console.
 */
#include "audionet/common/AudioFilterFactory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <typeinfo>
#include <vector>

#include "audionet/common/ChannelCountConverterFilter.h"
#include "audionet/common/ChunkSizeLimiterFilter.h"
#include "audionet/common/ModulateGainFilter.h"
#include "audionet/common/SampleFormatConverterFilter.h"
#include "audionet/common/SimulatedAudioDataCompressionFilter.h"
#include "audionet/common/SimulatedAudioDataDecompressionFilter.h"
#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::RunFilter;

// Builds a message holding one string argument; a failed add is recorded as a test failure, but
// the message is still returned.
kit::Message ArgsWith(const char* keyword, const char* value) {
  kit::Message args;
  EXPECT_EQ(args.AddString(keyword, value), kit::StatusOK);
  return args;
}

// Gives null whenever the factory result is not a MultiAudioFilter, so callers can treat any other
// result as having no chain.
const MultiAudioFilter* AsChain(const IAudioFilterRef& filter) {
  return dynamic_cast<const MultiAudioFilter*>(filter.get());
}

// The only filter of a one-filter chain, as a T (null when it is something else).
template <class T>
const T* OnlyFilter(const IAudioFilterRef& filter) {
  const MultiAudioFilter* chain = AsChain(filter);
  if (chain == nullptr || chain->GetFilters().GetNumItems() != 1) return nullptr;
  return dynamic_cast<const T*>(chain->GetFilters()[0].get());
}

// The cases show the parsing rules. Leading spaces and a plus sign are accepted, and trailing text
// is ignored ("6x" gives 6). Zero and text with no digits are raised to 1. Anything over 255 comes
// out as 255, including negative numbers other than -0 and values too large for 32 bits.
TEST(AudioFilterFactoryTest, ChansValueIsANumberKeptWithinOneTo255) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"0", 1},    {"abc", 1},          {"", 1},     {"-0", 1},   {"300", 255}, {"4294967295", 255},
      {"-2", 255}, {"6", 6},            {"  6", 6},  {"+6", 6},   {"6x", 6},    {"255", 255},
      {"256", 255}, {"99999999999999999999999", 255}, {"1", 1},
  };
  for (const Case& c : cases) {
    const IAudioFilterRef filter = CreateAudioFilterFromArgs(ArgsWith("chans", c.value));
    const ChannelCountConverterFilter* converter = OnlyFilter<ChannelCountConverterFilter>(filter);
    ASSERT_NE(converter, nullptr) << "[" << c.value << "]";
    EXPECT_EQ(converter->GetTargetNumChannels(), c.expected) << "[" << c.value << "]";
  }
}

// "float64" gives float and "signed16" gives double, so the value is matched against the type
// names one after another and the first match wins, not the longest. Upper and lower case both
// match float.
TEST(AudioFilterFactoryTest, FormatValueIsSearchedForTypeNamesInOrder) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"float", kit::TYPE_FLOAT},   {"F32", kit::TYPE_FLOAT},    {"FLOAT", kit::TYPE_FLOAT},
      {"double", kit::TYPE_DOUBLE}, {"signed16", kit::TYPE_DOUBLE}, {"int8", kit::TYPE_INT8},
      {"s16le", kit::TYPE_INT16},   {"16", kit::TYPE_INT16},     {"int32", kit::TYPE_INT32},
      {"int64", kit::TYPE_INT64},   {"float64", kit::TYPE_FLOAT}, {"D", kit::TYPE_DOUBLE},
  };
  for (const Case& c : cases) {
    const IAudioFilterRef filter = CreateAudioFilterFromArgs(ArgsWith("format", c.value));
    const SampleFormatConverterFilter* converter = OnlyFilter<SampleFormatConverterFilter>(filter);
    ASSERT_NE(converter, nullptr) << c.value;
    EXPECT_EQ(converter->GetTargetSampleType(), c.expected) << c.value;
  }
}

// On an unknown format the plain form returns no filter and logs one warning attributed to
// CreateFormatFilterFromArgs. Calling that function directly gives BadArgument, adds nothing to
// the chain and leaves the format's sample type as it was.
TEST(AudioFilterFactoryTest, FormatValueNamingNoTypeIsRefusedWithAWarning) {
  for (const char* value : {"int24", "", "xyz"}) {
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    kit::Message args = ArgsWith("format", value);
    EXPECT_FALSE(CreateAudioFilterFromArgs(args)) << value;
    const std::string expectedLine = std::string("Unknown target format type string [") + value + "]\n";
    EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Warning, expectedLine)) << log.Dump();
    const std::vector<orvane::testing::LogCapture::Line> lines = log.GetLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].sourceFile, "audionet::CreateFormatFilterFromArgs");

    MultiAudioFilter chain;
    AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
    EXPECT_EQ(CreateFormatFilterFromArgs(args, chain, &format), kit::BadArgument);
    EXPECT_TRUE(chain.GetFilters().IsEmpty());
    EXPECT_EQ(format.sampleType, kit::TYPE_FLOAT);
  }
}

// Unlike chans, only digits at the very start count. A leading space, plus or minus sign gives the
// default of 1338, "0" is kept as 0, and a number too large saturates at 2147483647.
TEST(AudioFilterFactoryTest, SplitterValueIsItsLeadingDigitsOr1338) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 1338},        {"x", 1338},   {"500", 500},  {"2048abc", 2048},   {"-5", 1338},
      {" 5", 1338},      {"+5", 1338},  {"0", 0},      {"2147483647", 2147483647},
      {"99999999999", 2147483647},
  };
  for (const Case& c : cases) {
    const IAudioFilterRef filter = CreateAudioFilterFromArgs(ArgsWith("splitter", c.value));
    const ChunkSizeLimiterFilter* splitter = OnlyFilter<ChunkSizeLimiterFilter>(filter);
    ASSERT_NE(splitter, nullptr) << "[" << c.value << "]";
    EXPECT_EQ(splitter->GetMaxBytesPerChunk(), c.expected) << "[" << c.value << "]";
  }
}

// A limit of 0 is accepted when the chain is built. The failure only shows when a chunk is
// filtered, here one stereo float frame of 8 bytes.
TEST(AudioFilterFactoryTest, SplitterOfZeroBuildsButRefusesEveryChunkThatNeedsCutting) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  IAudioFilterRef filter = CreateAudioFilterFromArgs(ArgsWith("splitter", "0"));
  ASSERT_TRUE(filter);
  FilterResult result = RunFilter(*filter, MakeChunk<float>(2, {0.5f, 0.5f}));
  EXPECT_EQ(result.status, kit::BadArgument);
  EXPECT_EQ(result.outputs.GetNumItems(), 0u);
}

// Only string values are read for these three keywords. An int32 value is ignored, so with nothing
// else in the message the factory returns no filter.
TEST(AudioFilterFactoryTest, StringKeywordsOfAnotherTypeCountAsAbsent) {
  for (const char* keyword : {"chans", "format", "splitter"}) {
    kit::Message args;
    ASSERT_EQ(args.AddInt32(keyword, 2), kit::StatusOK);
    EXPECT_FALSE(CreateAudioFilterFromArgs(args)) << keyword;
  }
}

// For modulategain, simcompress and simdecompress the value's type and content are not looked at:
// an int32 zero, a false bool and an empty string each still add their filter.
TEST(AudioFilterFactoryTest, PresenceKeywordsAcceptAnyType) {
  kit::Message args;
  ASSERT_EQ(args.AddInt32("modulategain", 0), kit::StatusOK);
  EXPECT_NE(OnlyFilter<ModulateGainFilter>(CreateAudioFilterFromArgs(args)), nullptr);
  kit::Message compress;
  ASSERT_EQ(compress.AddBool("simcompress", false), kit::StatusOK);
  EXPECT_NE(OnlyFilter<SimulatedAudioDataCompressionFilter>(CreateAudioFilterFromArgs(compress)), nullptr);
  kit::Message decompress;
  ASSERT_EQ(decompress.AddString("simdecompress", ""), kit::StatusOK);
  EXPECT_NE(OnlyFilter<SimulatedAudioDataDecompressionFilter>(CreateAudioFilterFromArgs(decompress)), nullptr);
}

// Neither an unrelated keyword nor an empty message produces a filter, and the format form leaves
// the passed format untouched when it builds nothing.
TEST(AudioFilterFactoryTest, NoKeywordGivesNoFilter) {
  kit::Message args;
  ASSERT_EQ(args.AddString("unrelated", "16"), kit::StatusOK);
  EXPECT_FALSE(CreateAudioFilterFromArgs(args));
  AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
  EXPECT_FALSE(CreateAudioFilterFromArgs(kit::Message(), format));
  EXPECT_EQ(format, AudioNetFormat(48000, 2, kit::TYPE_FLOAT));
}

// The class names of a chain's filters, in order.
std::vector<const std::type_info*> FilterClasses(const IAudioFilterRef& filter) {
  std::vector<const std::type_info*> classes;
  const MultiAudioFilter* chain = AsChain(filter);
  if (chain == nullptr) return classes;
  // typeid on a dereferenced member gives its dynamic class, so the list names the concrete filter
  // types rather than IAudioFilter.
  for (const IAudioFilterRef& member : chain->GetFilters()) {
    const IAudioFilter& object = *member;
    classes.push_back(&typeid(object));
  }
  return classes;
}

// The keywords go in an order matching neither chain order, so the checks below show the chain
// order does not follow the message order.
kit::Message AllKeywords() {
  kit::Message args;
  EXPECT_EQ(args.AddString("simcompress", ""), kit::StatusOK);
  EXPECT_EQ(args.AddString("splitter", "1000"), kit::StatusOK);
  EXPECT_EQ(args.AddString("modulategain", ""), kit::StatusOK);
  EXPECT_EQ(args.AddString("chans", "1"), kit::StatusOK);
  EXPECT_EQ(args.AddString("format", "float"), kit::StatusOK);
  EXPECT_EQ(args.AddString("simdecompress", ""), kit::StatusOK);
  return args;
}

// Both forms put decompression first and the limiter and compression last. The plain form runs
// format conversion before channel conversion and gain, while the format form runs gain, then
// channels, then format conversion.
TEST(AudioFilterFactoryTest, TheTwoFormsRunTheKeywordsInTheirOwnOrders) {
  const kit::Message args = AllKeywords();
  const std::vector<const std::type_info*> withoutFormat = {
      &typeid(SimulatedAudioDataDecompressionFilter), &typeid(SampleFormatConverterFilter),
      &typeid(ChannelCountConverterFilter),           &typeid(ModulateGainFilter),
      &typeid(ChunkSizeLimiterFilter),                &typeid(SimulatedAudioDataCompressionFilter)};
  EXPECT_EQ(FilterClasses(CreateAudioFilterFromArgs(args)), withoutFormat);
  const std::vector<const std::type_info*> withFormat = {
      &typeid(SimulatedAudioDataDecompressionFilter), &typeid(ModulateGainFilter),
      &typeid(ChannelCountConverterFilter),           &typeid(SampleFormatConverterFilter),
      &typeid(ChunkSizeLimiterFilter),                &typeid(SimulatedAudioDataCompressionFilter)};
  // The reported format is the one after the last filter: chans sets one channel, and simcompress
  // at the end turns the converted float back into raw data.
  AudioNetFormat format(48000, 2, kit::TYPE_RAW_DATA);
  EXPECT_EQ(FilterClasses(CreateAudioFilterFromArgs(args, format)), withFormat);
  EXPECT_EQ(format, AudioNetFormat(48000, 1, kit::TYPE_RAW_DATA));
}

TEST(AudioFilterFactoryTest, GainBeforeOrAfterTheFormatConverterDependsOnTheForm) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  kit::Message args = ArgsWith("format", "16");
  ASSERT_EQ(args.AddString("modulategain", ""), kit::StatusOK);
  ConstAudioChunkRef input = MakeChunk<float>(2, {0.5f, -0.5f});

  // Here the converter to int16 runs before the gain filter, and gain refuses the int16 chunk with
  // TypeMismatch.
  IAudioFilterRef converterFirst = CreateAudioFilterFromArgs(args);
  ASSERT_TRUE(converterFirst);
  EXPECT_EQ(RunFilter(*converterFirst, input).status, kit::TypeMismatch);

  AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
  // In the format form gain sees the float input first, and the converter then turns it into
  // int16.
  IAudioFilterRef gainFirst = CreateAudioFilterFromArgs(args, format);
  ASSERT_TRUE(gainFirst);
  FilterResult result = RunFilter(*gainFirst, input);
  ASSERT_EQ(result.status, kit::StatusOK);
  EXPECT_EQ(result.outputs[0]->GetFormat().sampleType, kit::TYPE_INT16);
}

// The passed format is advanced through every filter added. For example, 2 channels of float
// become 1 channel of int16, adding simcompress turns the result into raw data, and simdecompress
// turns raw data into float.
TEST(AudioFilterFactoryTest, FormFormatReportsTheFormatThatLeavesTheChain) {
  kit::Message args = ArgsWith("chans", "1");
  ASSERT_EQ(args.AddString("format", "16"), kit::StatusOK);
  AudioNetFormat format(48000, 2, kit::TYPE_FLOAT);
  ASSERT_TRUE(CreateAudioFilterFromArgs(args, format));
  EXPECT_EQ(format, AudioNetFormat(48000, 1, kit::TYPE_INT16));

  ASSERT_EQ(args.AddString("simcompress", ""), kit::StatusOK);
  AudioNetFormat compressed(48000, 2, kit::TYPE_FLOAT);
  ASSERT_TRUE(CreateAudioFilterFromArgs(args, compressed));
  EXPECT_EQ(compressed, AudioNetFormat(48000, 1, kit::TYPE_RAW_DATA));

  AudioNetFormat decompressed(48000, 2, kit::TYPE_RAW_DATA);
  ASSERT_TRUE(CreateAudioFilterFromArgs(ArgsWith("simdecompress", ""), decompressed));
  EXPECT_EQ(decompressed.sampleType, kit::TYPE_FLOAT);
}

// With no keywords, each per-keyword function returns StatusOK, adds nothing and leaves the format
// alone. The gain and limiter functions take no format pointer at all.
TEST(AudioFilterFactoryTest, KeywordFunctionsLeaveAbsentKeywordsAlone) {
  const kit::Message args;
  MultiAudioFilter chain;
  AudioNetFormat format(44100, 3, kit::TYPE_INT8);
  EXPECT_EQ(CreateSimulatedDecompressionFilterFromArgs(args, chain, &format), kit::StatusOK);
  EXPECT_EQ(CreateFormatFilterFromArgs(args, chain, &format), kit::StatusOK);
  EXPECT_EQ(CreateChannelCountFilterFromArgs(args, chain, &format), kit::StatusOK);
  EXPECT_EQ(CreateModulateGainFilterFromArgs(args, chain), kit::StatusOK);
  EXPECT_EQ(CreateChunkSizeLimiterFilterFromArgs(args, chain), kit::StatusOK);
  EXPECT_EQ(CreateSimulatedCompressionFilterFromArgs(args, chain, &format), kit::StatusOK);
  EXPECT_TRUE(chain.GetFilters().IsEmpty());
  EXPECT_EQ(format, AudioNetFormat(44100, 3, kit::TYPE_INT8));
}

}  // namespace
}  // namespace audionet
