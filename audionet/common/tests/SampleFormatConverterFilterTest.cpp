/*
 * Tests of the sample-type converter filter and the per-sample and block conversion routines it
 * shares rules with. Float and double scale into integers by the positive full scale, with the
 * product rounded in single precision, clipped to plus or minus the maximum, halves rounded to
 * even and NaN turned into 0; integers go to floating point by dividing by the positive full
 * scale, and between integer types only the top bits are kept. ExpectConversions checks each case
 * both through the filter and through ConvertSample, and CountVectorMismatches compares
 * ConvertFloatsToNarrowIntegers with ConvertSample over float bit patterns. Further cases cover
 * same-type pass-through, refused types, short data, pool failure and empty chunks.
 */
#include "audionet/common/SampleFormatConverterFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "audionet/common/SampleConversion.h"
#include "audionet/common/tests/ChunkTestHelpers.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ObjectPoolFailureInjection.h"
#include "testing/support/LogCapture.h"

namespace audionet {
namespace {

using audionet_testing::FilterResult;
using audionet_testing::MakeChunk;
using audionet_testing::MakeRawChunk;
using audionet_testing::RunFilter;
using audionet_testing::SamplesOf;
using audionet_testing::SampleTypeOf;

// Type limits used in the cases; integer targets clip symmetrically to minus the maximum, so the
// minimum shows up only as a source or from integer conversions.
constexpr int8_t kInt8Min = std::numeric_limits<int8_t>::min();
constexpr int8_t kInt8Max = std::numeric_limits<int8_t>::max();
constexpr int16_t kInt16Min = std::numeric_limits<int16_t>::min();
constexpr int16_t kInt16Max = std::numeric_limits<int16_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();
constexpr double kDoubleInfinity = std::numeric_limits<double>::infinity();

// Converts the sources, as one mono chunk, through the filter and compares every result exactly
// (floating-point results bit for bit, not within a tolerance).
template <class Source, class Destination>
void ExpectConversions(const std::vector<std::pair<Source, Destination>>& cases, const char* pairName) {
  // Sources are gathered in case order, so output sample i belongs to case i.
  std::vector<Source> sources;
  for (const auto& c : cases) sources.push_back(c.first);
  // The target is the type code of Destination; SampleTypeOf is defined only for the six sample
  // types, so other types cannot be used here.
  SampleFormatConverterFilter filter(SampleTypeOf<Destination>());
  // One channel, so each source value is its own frame.
  FilterResult result = RunFilter(filter, MakeChunk<Source>(1, sources));
  ASSERT_EQ(result.status, kit::StatusOK) << pairName;
  ASSERT_EQ(result.outputs.GetNumItems(), 1u) << pairName;
  const std::vector<Destination> converted = SamplesOf<Destination>(*result.outputs[0]);
  ASSERT_EQ(converted.size(), cases.size()) << pairName;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Unary plus prints int8_t sources as numbers instead of characters.
    EXPECT_EQ(converted[i], cases[i].second) << pairName << ": sample " << +cases[i].first;
    Destination direct;
    // The per-sample routine gets the same cases, so it and the filter are held to one rule.
    ConvertSample(cases[i].first, direct);
    EXPECT_EQ(direct, cases[i].second) << pairName << " (ConvertSample): sample " << +cases[i].first;
  }
}

TEST(SampleFormatConverterFilterTest, FloatToIntegerClipsScalesAndRoundsHalvesToEven) {
  // The scale is 32767, so 1.0 and -1.0 give 32767 and -32767, 0.25 gives 8191.75 and rounds to
  // 8192, and anything beyond plus or minus 1, infinities included, clips to plus or minus 32767,
  // never to -32768.
  ExpectConversions<float, int16_t>({{0.5f, 16384},  // 16383.5 rounds to even
                                     {-0.5f, -16384},
                                     {0.25f, 8192},
                                     {1.0f, 32767},
                                     {1.5f, 32767},
                                     {-1.0f, -32767},
                                     {-7.0f, -32767},
                                     {0.00001f, 0},
                                     {0x1.40028p-14f, 2},  // product exactly 2.5
                                     {-0x1.40028p-14f, -2},
                                     {0x1.20024p-13f, 4},  // 4.5
                                     {kFloatInfinity, 32767},
                                     {-kFloatInfinity, -32767}},
                                    "FLOT to SHRT");
  // Same rule at 127: 0.5 gives 63.5, which rounds to even 64, and plus or minus 2.0 clip to plus
  // or minus 127.
  ExpectConversions<float, int8_t>({{0.5f, 64},
                                    {-1.0f, -127},
                                    {1.0f, 127},
                                    {2.0f, 127},
                                    {-2.0f, -127},
                                    {0.25f, 32},  // 31.75
                                    {0x1.42850ap-6f, 2},  // 2.5
                                    {0x1.22448ap-5f, 4},  // 4.5
                                    {-0x1.42850ap-6f, -2},
                                    {0.0f, 0}},
                                   "FLOT to BYTE");
  // The product is a float, so near 2^31 it moves in steps of 128: the largest float below 1 lands
  // on 2^31 - 128 = 2147483520, and 1.0 lands on 2^31, which is clamped to kInt32Max.
  ExpectConversions<float, int32_t>({{0.5f, 1073741824},
                                     {1.0f, kInt32Max},
                                     {-1.0f, -kInt32Max},
                                     {0x1.4p-30f, 2},  // 2.5 x 2^-31
                                     {0x1.cp-30f, 4},  // 3.5
                                     {-0x1.4p-30f, -2},
                                     {0x1.fffffep-1f, 2147483520},  // the largest float below 1
                                     {-0x1.fffffep-1f, -2147483520}},
                                    "FLOT to LONG");
  // At 64 bits the steps are coarser still: 0.5 gives 2^62, -0.25 gives -2^61, and 1.0 is clamped
  // to kInt64Max.
  ExpectConversions<float, int64_t>({{0.5f, 4611686018427387904},
                                     {1.0f, kInt64Max},
                                     {-1.0f, -kInt64Max},
                                     {0x1.4p-62f, 2},  // 2.5 x 2^-63
                                     {0x1.cp-62f, 4},
                                     {-0.25f, -2305843009213693952}},
                                    "FLOT to LLNG");
}

// The vector conversion to int8/int16 against the per-sample rule, over float bit patterns:
// every step-th pattern (all signs, exponents, NaNs and infinities), then every pattern of
// [-1.0, +1.0] near the rounding halves of each type, compared as whole blocks.
template <class Integer>
uint64_t CountVectorMismatches(uint64_t firstBits, uint64_t endBits, uint64_t step) {
  // Inputs are converted in blocks of 4096; the final check() handles the last partial block, and
  // on an empty vector it converts nothing.
  constexpr size_t kBlock = 4096;
  std::vector<float> inputs;
  std::vector<Integer> outputs(kBlock);
  inputs.reserve(kBlock);
  uint64_t mismatches = 0;
  // Each check converts the pending inputs in one call, compares them with ConvertSample one by
  // one, then clears them; outputs keeps its size of kBlock, and only its first inputs.size()
  // entries are read.
  auto check = [&] {
    ConvertFloatsToNarrowIntegers<Integer>(reinterpret_cast<const uint8_t*>(inputs.data()),
                                           reinterpret_cast<uint8_t*>(outputs.data()), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      Integer expected;
      ConvertSample(inputs[i], expected);
      if (expected != outputs[i]) ++mismatches;
    }
    inputs.clear();
  };
  // The counter is 64-bit, so endBits can be 2^32 without wrapping; each value is narrowed to a
  // 32-bit pattern and copied into a float with memcpy.
  for (uint64_t bits = firstBits; bits < endBits; bits += step) {
    const auto pattern = static_cast<uint32_t>(bits);
    float value;
    std::memcpy(&value, &pattern, sizeof(value));
    inputs.push_back(value);
    if (inputs.size() == kBlock) check();
  }
  check();
  return mismatches;
}

TEST(SampleFormatConverterFilterTest, VectorFloatToNarrowIntegerMatchesTheRuleOnASample) {
  constexpr uint64_t kAllPatterns = uint64_t{1} << 32;
  constexpr uint64_t kStep = 997;  // prime: every residue class of the low bits is visited
  // At this step about 4.3 million patterns are checked for each target type.
  EXPECT_EQ(CountVectorMismatches<int16_t>(0, kAllPatterns, kStep), 0u);
  EXPECT_EQ(CountVectorMismatches<int8_t>(0, kAllPatterns, kStep), 0u);
  // Dense runs where rounding decides: just below 1.0, around 0.5/32767 and 0.5/127, both signs;
  // and where the largest finite values meet infinity and the NaNs, which the vector code tells
  // apart from clipped numbers by their converted value alone.
  for (const uint32_t centre : {0x3F7FFFFFu, 0x38000100u, 0x3C010204u, 0x7F800000u}) {
    for (const uint32_t sign : {0u, 0x80000000u}) {
      // Each run covers 100001 consecutive patterns, 50000 on each side of the centre; with the
      // sign bit set, the same magnitudes are checked as negatives.
      const uint64_t first = static_cast<uint64_t>(sign | centre) - 50000;
      EXPECT_EQ(CountVectorMismatches<int16_t>(first, first + 100001, 1), 0u);
      EXPECT_EQ(CountVectorMismatches<int8_t>(first, first + 100001, 1), 0u);
    }
  }
}

// Every one of the 2^32 float inputs; about a minute, so run by hand
// (--gtest_also_run_disabled_tests --gtest_filter=*EveryFloat*).
TEST(SampleFormatConverterFilterTest, DISABLED_VectorFloatToNarrowIntegerMatchesTheRuleForEveryFloat) {
  // Step 1, so every pattern from 0 to 2^32 - 1 is checked.
  constexpr uint64_t kAllPatterns = uint64_t{1} << 32;
  EXPECT_EQ(CountVectorMismatches<int16_t>(0, kAllPatterns, 1), 0u);
  EXPECT_EQ(CountVectorMismatches<int8_t>(0, kAllPatterns, 1), 0u);
}

TEST(SampleFormatConverterFilterTest, DoubleToIntegerRoundsTheProductToSinglePrecisionFirst) {
  // Each near-1 or near-half case has a result that a double product would not give, because the
  // product is rounded to single precision before clipping and rounding; infinity clips like any
  // product that overflows.
  ExpectConversions<double, int32_t>({{0.5, 1073741824},
                                      {0.999999999, kInt32Max},  // the single product is 2^31: clamped
                                      {-0.999999999, -kInt32Max},
                                      {1.0, kInt32Max},
                                      {-1.0, -kInt32Max},
                                      {0x1.400000028p-30, 2},  // product rounds to 2.5 in single
                                      {kDoubleInfinity, kInt32Max}},
                                     "DBLE to LONG");
  // The narrow targets follow the float rule: plus or minus 0.5 round to even, and values out of
  // range clip to plus or minus the maximum.
  ExpectConversions<double, int16_t>({{0.5, 16384}, {-0.5, -16384}, {1.5, 32767}, {-1.0, -32767}},
                                     "DBLE to SHRT");
  ExpectConversions<double, int8_t>({{0.5, 64}, {0x1.42850a142850ap-6, 2}, {-3.0, -127}, {1.0, 127}},
                                    "DBLE to BYTE");
  // Even 0.9999999999999999 clamps to kInt64Max, and -1.0 gives -kInt64Max, not kInt64Min.
  ExpectConversions<double, int64_t>({{0.5, 4611686018427387904},
                                      {0.9999999999999999, kInt64Max},
                                      {-0.9999999999999999, -kInt64Max},
                                      {-1.0, -kInt64Max}},
                                     "DBLE to LLNG");
}

// NaN of either sign becomes 0 in every integer target, from both float and double sources.
TEST(SampleFormatConverterFilterTest, NotANumberBecomesSilenceInIntegerTargets) {
  const float floatNaN = std::numeric_limits<float>::quiet_NaN();
  const double doubleNaN = std::numeric_limits<double>::quiet_NaN();
  ExpectConversions<float, int8_t>({{floatNaN, 0}, {-floatNaN, 0}}, "FLOT NaN to BYTE");
  ExpectConversions<float, int16_t>({{floatNaN, 0}}, "FLOT NaN to SHRT");
  ExpectConversions<float, int32_t>({{floatNaN, 0}}, "FLOT NaN to LONG");
  ExpectConversions<float, int64_t>({{floatNaN, 0}}, "FLOT NaN to LLNG");
  ExpectConversions<double, int8_t>({{doubleNaN, 0}}, "DBLE NaN to BYTE");
  ExpectConversions<double, int16_t>({{doubleNaN, 0}}, "DBLE NaN to SHRT");
  ExpectConversions<double, int32_t>({{doubleNaN, 0}}, "DBLE NaN to LONG");
  ExpectConversions<double, int64_t>({{doubleNaN, 0}}, "DBLE NaN to LLNG");
}

TEST(SampleFormatConverterFilterTest, IntegerToFloatDividesByThePositiveFullScale) {
  // Dividing by the positive maximum lets the most negative value fall below -1: -32768/32767 =
  // -1.0000305 and -128/127 = -1.007874. For 32- and 64-bit sources the float quotient rounds to
  // exactly plus or minus 1.0, while in double the int32 minimum still shows -1.0000000004656613.
  ExpectConversions<int16_t, float>({{kInt16Min, -1.0000305f}, {kInt16Max, 1.0f}, {16384, 0.50001526f}, {0, 0.0f}},
                                    "SHRT to FLOT");
  ExpectConversions<int8_t, float>({{kInt8Min, -1.007874f}, {kInt8Max, 1.0f}}, "BYTE to FLOT");
  ExpectConversions<int64_t, float>({{kInt64Min, -1.0f}, {4611686018427387904, 0.5f}, {kInt64Max, 1.0f}},
                                    "LLNG to FLOT");
  ExpectConversions<int32_t, float>({{kInt32Min, -1.0f}, {kInt32Max, 1.0f}, {1073741824, 0.5f}},
                                    "LONG to FLOT");
  ExpectConversions<int8_t, double>({{kInt8Min, -1.0078740157480315}, {kInt8Max, 1.0}}, "BYTE to DBLE");
  ExpectConversions<int16_t, double>({{kInt16Min, -1.000030518509476}, {kInt16Max, 1.0}}, "SHRT to DBLE");
  ExpectConversions<int32_t, double>({{kInt32Min, -1.0000000004656613}, {kInt32Max, 1.0}}, "LONG to DBLE");
  ExpectConversions<int64_t, double>({{kInt64Min, -1.0}, {kInt64Max, 1.0}, {-4611686018427387904, -0.5}},
                                     "LLNG to DBLE");
}

TEST(SampleFormatConverterFilterTest, IntegerToIntegerKeepsTheMostSignificantBits) {
  // Widening shifts the source into the top bits (3 becomes 3 * 65536, -1 becomes -65536, int8 127
  // becomes 127 * 256 = 32512), so the maxima never reach the wider maximum; narrowing keeps only
  // the top bits, so 3 * 65536 + 5 gives 3, int16 255 gives 0, and -1 stays -1.
  ExpectConversions<int32_t, int16_t>({{3 * 65536 + 5, 3}, {-1, -1}, {kInt32Min, kInt16Min}, {kInt32Max, kInt16Max}},
                                      "LONG to SHRT");
  ExpectConversions<int16_t, int32_t>({{3, 3 * 65536}, {-1, -65536}, {kInt16Min, kInt32Min}, {kInt16Max, 2147418112}},
                                      "SHRT to LONG");
  ExpectConversions<int8_t, int16_t>({{kInt8Min, kInt16Min}, {kInt8Max, 32512}, {-1, -256}}, "BYTE to SHRT");
  ExpectConversions<int8_t, int32_t>({{kInt8Min, kInt32Min}, {kInt8Max, 2130706432}}, "BYTE to LONG");
  ExpectConversions<int8_t, int64_t>({{kInt8Min, kInt64Min}, {kInt8Max, 9151314442816847872}}, "BYTE to LLNG");
  ExpectConversions<int16_t, int8_t>({{kInt16Min, kInt8Min}, {kInt16Max, kInt8Max}, {-1, -1}, {255, 0}},
                                     "SHRT to BYTE");
  ExpectConversions<int16_t, int64_t>({{kInt16Min, kInt64Min}, {kInt16Max, 9223090561878065152}}, "SHRT to LLNG");
  ExpectConversions<int32_t, int8_t>({{kInt32Min, kInt8Min}, {kInt32Max, kInt8Max}}, "LONG to BYTE");
  ExpectConversions<int32_t, int64_t>({{kInt32Min, kInt64Min}, {kInt32Max, 9223372032559808512}, {-1, -4294967296}},
                                      "LONG to LLNG");
  ExpectConversions<int64_t, int8_t>({{kInt64Min, kInt8Min}, {kInt64Max, kInt8Max}}, "LLNG to BYTE");
  ExpectConversions<int64_t, int16_t>({{kInt64Min, kInt16Min}, {kInt64Max, kInt16Max}}, "LLNG to SHRT");
  ExpectConversions<int64_t, int32_t>({{kInt64Min, kInt32Min}, {kInt64Max, kInt32Max}, {-1, -1}}, "LLNG to LONG");
}

TEST(SampleFormatConverterFilterTest, FloatAndDoubleConvertWithoutClipping) {
  // Float to double is exact (0.1f widens to its own float value, not to 0.1); double to float
  // rounds and 1e300 overflows to infinity, with no clipping to plus or minus 1.
  ExpectConversions<float, double>({{0.1f, static_cast<double>(0.1f)}, {-3.5f, -3.5}, {kFloatInfinity, kDoubleInfinity}},
                                   "FLOT to DBLE");
  ExpectConversions<double, float>({{0.1, 0.1f}, {-3.5, -3.5f}, {1e300, kFloatInfinity}}, "DBLE to FLOT");
}

// For any matching source and target, raw data and an unknown code included, the input chunk
// itself is appended with the same data pointer, even though its 3 bytes are shorter than one
// stereo frame.
TEST(SampleFormatConverterFilterTest, SameTypeHandsOnTheVeryInputChunk) {
  for (uint32_t type : {kit::TYPE_FLOAT, kit::TYPE_INT16, kit::TYPE_RAW_DATA, 0x12345678u}) {
    ConstAudioChunkRef input = MakeRawChunk(AudioNetFormat(48000, 2, type), 1, std::vector<uint8_t>(3));
    const uint8_t* bytesBefore = input->GetDataBytes();
    SampleFormatConverterFilter filter(type);
    FilterResult result = RunFilter(filter, input);
    EXPECT_EQ(result.status, kit::StatusOK);
    ASSERT_EQ(result.outputs.GetNumItems(), 1u);
    EXPECT_EQ(result.outputs[0].get(), input.get());
    EXPECT_EQ(result.outputs[0]->GetDataBytes(), bytesBefore);
  }
}

TEST(SampleFormatConverterFilterTest, ConvertedChunkKeepsRateChannelsFramesAndBurst) {
  std::vector<float> samples(512);
  // Values step by 1/1024 from 0 up to 511/1024, all below 1, so none clips.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1024.0f;
  ConstAudioChunkRef input = MakeChunk<float>(2, samples, 44100, 77);
  SampleFormatConverterFilter filter(kit::TYPE_INT16);
  FilterResult result = RunFilter(filter, input);
  ASSERT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  const AudioChunk& output = *result.outputs[0];
  // 512 samples in 2 channels are 256 frames; as int16 that is 512 * 2 = 1024 bytes in a new
  // buffer, while rate, channel count and burst counter are kept.
  EXPECT_EQ(output.GetNumDataBytes(), 1024u);
  EXPECT_EQ(output.GetNumAudioFrames(), 256u);
  EXPECT_EQ(output.GetFormat(), AudioNetFormat(44100, 2, kit::TYPE_INT16));
  EXPECT_EQ(output.GetBurstCounter(), 77u);
  EXPECT_NE(output.GetData().get(), input->GetData().get());
  EXPECT_EQ(SamplesOf<int16_t>(output)[511], static_cast<int16_t>(std::nearbyint(511.0f / 1024.0f * 32767.0f)));
  EXPECT_EQ(SamplesOf<float>(*input), samples);  // the input is untouched
}

// The target is checked before the source: an unknown target gives BadObject even when the source
// is unknown too, and only an unknown source with a known target gives BadData; each case logs one
// error line with the type number.
TEST(SampleFormatConverterFilterTest, TypesThatAreNoSampleTypesAreRefusedTargetFirst) {
  struct Case {
    const char* name;
    uint32_t source;
    uint32_t target;
    kit::Status expected;
    const char* logLine;
  };
  const Case cases[] = {
      {"float to raw", kit::TYPE_FLOAT, kit::TYPE_RAW_DATA, kit::BadObject,
       "SampleFormatConverterFilter:  Unknown target sample type 1380013908 / [RAWT]\n"},
      {"raw to float", kit::TYPE_RAW_DATA, kit::TYPE_FLOAT, kit::BadData,
       "SampleFormatConverterFilter:  Unknown source sample type 1380013908 / [RAWT]\n"},
      {"neither", 0x01020304, 0, kit::BadObject, "SampleFormatConverterFilter:  Unknown target sample type 0 / [????]\n"},
  };
  for (const Case& c : cases) {
    // A new capture per case, so each ContainsExactly sees only that case's line.
    orvane::testing::LogCapture log;
    log.SilenceConsole();
    SampleFormatConverterFilter filter(c.target);
    FilterResult result = RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 2, c.source), 1, std::vector<uint8_t>(8)));
    EXPECT_EQ(result.status, c.expected) << c.name;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
    EXPECT_TRUE(log.ContainsExactly(kit::LogLevel::Error, c.logLine)) << c.name << ": " << log.Dump();
  }
}

// Frames times channels times sample size must fit in the data: 4 stereo float frames need 32
// bytes. In the third case 0x20000000 frames of 8 bytes make 2^32, which is 0 in 32-bit
// arithmetic, and it is still refused; only the first case's log line is checked.
TEST(SampleFormatConverterFilterTest, DataShorterThanTheFramesIsRefusedUnread) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  struct Case {
    const char* name;
    uint32_t numFrames;
    uint32_t numBytes;
  };
  const Case cases[] = {
      {"one byte short", 4, 31},
      {"no data", 4, 0},
      {"frame count whose byte count wraps 32 bits", 0x20000000, 8},
  };
  for (const Case& c : cases) {
    SampleFormatConverterFilter filter(kit::TYPE_INT16);
    FilterResult result =
        RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 2, kit::TYPE_FLOAT), c.numFrames, std::vector<uint8_t>(c.numBytes)));
    EXPECT_EQ(result.status, kit::BadData) << c.name;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << c.name;
  }
  EXPECT_TRUE(log.Contains(kit::LogLevel::Error, "SampleFormatConverterFilter::FilterAudioAux():  Chunk data of 31 bytes is too short for 4 frames of 8 bytes!"))
      << log.Dump();
}

TEST(SampleFormatConverterFilterTest, ExhaustedPoolsAppendNothing) {
  orvane::testing::LogCapture log;
  log.SilenceConsole();
  ConstAudioChunkRef input = MakeChunk<float>(2, {0.5f, -0.5f});
  SampleFormatConverterFilter filter(kit::TYPE_INT32);
  // Both failures give OutOfMemory with nothing appended and log once each.
  for (uint32_t skip : {0u, 1u}) {  // no chunk; then a chunk but no buffer
    kit::ObjectPoolFailureInjection::Scope fail(1, skip);
    FilterResult result = RunFilter(filter, input);
    EXPECT_EQ(result.status, kit::OutOfMemory) << skip;
    EXPECT_EQ(result.outputs.GetNumItems(), 0u) << skip;
  }
  EXPECT_EQ(log.Count("MEMORY ALLOCATION FAILURE"), 2u);
  // Only the input chunk is still in use, so the chunk taken before the buffer allocation failed
  // was handed back, and the filter keeps working afterwards.
  EXPECT_EQ(GetAudioChunkPool().GetNumObjectsInUse(), 1u);  // the failed copy went back
  // The next chunk converts normally.
  EXPECT_EQ(RunFilter(filter, input).status, kit::StatusOK);
}

// A chunk with no frames and no data is converted rather than refused: the output has no data
// bytes and carries the target type.
TEST(SampleFormatConverterFilterTest, EmptyChunksConvertToEmptyChunks) {
  SampleFormatConverterFilter filter(kit::TYPE_DOUBLE);
  FilterResult result = RunFilter(filter, MakeRawChunk(AudioNetFormat(48000, 2, kit::TYPE_FLOAT), 0, {}));
  ASSERT_EQ(result.status, kit::StatusOK);
  ASSERT_EQ(result.outputs.GetNumItems(), 1u);
  EXPECT_EQ(result.outputs[0]->GetNumDataBytes(), 0u);
  EXPECT_EQ(result.outputs[0]->GetFormat().sampleType, kit::TYPE_DOUBLE);
}

}  // namespace
}  // namespace audionet
