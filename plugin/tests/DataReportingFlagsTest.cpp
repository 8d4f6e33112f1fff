/*
 * Checks that DataReportingFlags encodes to a FlatBuffer holding only the flags that are on, and
 * that decode reads it back. flatc's JSON reading of the encoded bytes is compared with the
 * expected fields. Empty, null, cut-short and random buffers must all read as every flag off. A
 * flag byte with any non-zero value must read as on.
 */
#include "plugin/DataReportingFlags.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/flat/DataReportingSettings_generated.h"
#include "plugin/tests/FlatcJson.h"

namespace {

// flatc prints its JSON spread over lines and indented, so spaces and newlines are stripped before
// comparing with the compact expected strings.
std::string withoutSpaces(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '\n') kept += c;
  }
  return kept;
}

TEST(DataReportingFlagsTest, EncodesOnlyTheFlagsThatAreOn) {
  struct Case {
    const char* name;
    DataReportingFlags flags;
    const char* json;
  };
  const Case cases[] = {
      {"both off", {false, false}, "{}"},
      {"usage only", {true, false}, "{\"usage_reporting\":true}"},
      {"error only", {false, true}, "{\"error_reporting\":true}"},
      {"both on", {true, true}, "{\"usage_reporting\":true,\"error_reporting\":true}"},
  };
  for (const Case& c : cases) {
    // Each case is checked twice: once against flatc's reading of the bytes and once by a round
    // trip through decode.
    const std::vector<uint8_t> bytes = c.flags.encode();
    std::string failure;
    EXPECT_EQ(withoutSpaces(decodeWithFlatc("DataReportingSettings", bytes, &failure)), c.json)
        << c.name << " " << failure;
    EXPECT_EQ(DataReportingFlags::decode(bytes), c.flags) << c.name;
  }
}

TEST(DataReportingFlagsTest, MissingShortOrInvalidValuesReadAsOff) {
  const std::vector<uint8_t> valid = DataReportingFlags{true, true}.encode();
  // A valid buffer cut to its first eleven bytes must not yield the flags it began with.
  std::vector<uint8_t> eleven(valid.begin(), valid.begin() + 11);
  EXPECT_EQ(DataReportingFlags::decode(std::vector<uint8_t>{}), DataReportingFlags{});
  EXPECT_EQ(DataReportingFlags::decode(eleven), DataReportingFlags{});
  EXPECT_EQ(DataReportingFlags::decode(nullptr, 0), DataReportingFlags{});

  // The fixed seed gives the same 1000 buffers of 0 to 63 bytes on every run.
  std::mt19937 random(7);
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> bytes(static_cast<size_t>(random() % 64));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    EXPECT_EQ(DataReportingFlags::decode(bytes), DataReportingFlags{}) << "buffer " << i;
  }
}

TEST(DataReportingFlagsTest, AnyNonZeroByteIsOn) {
  std::vector<uint8_t> bytes = DataReportingFlags{true, false}.encode();
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(
      flat::GetDataReportingSettings(bytes.data()));
  // This is the address of the usage field's byte inside bytes, so subtracting bytes.data() gives
  // its offset for the overwrite below.
  const uint8_t* flag = table->GetAddressOf(flat::DataReportingSettings::VT_USAGE_REPORTING);
  ASSERT_NE(flag, nullptr);
  bytes[static_cast<size_t>(flag - bytes.data())] = 0x80;
  EXPECT_TRUE(DataReportingFlags::decode(bytes).usageReporting);
}

}  // namespace
