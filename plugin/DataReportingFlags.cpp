/*
 * Turns the two data-reporting flags into FlatBuffer bytes and back. encode builds a table that
 * holds only the flags that are on. decode starts with both flags off and overwrites them only
 * from a buffer that passes verification, so absent fields and rejected bytes both read as off.
 */
#include "plugin/DataReportingFlags.h"

#include "plugin/PluginStateFormat.h"
#include "plugin/flat/DataReportingSettings_generated.h"

std::vector<uint8_t> DataReportingFlags::encode() const {
  flatbuffers::FlatBufferBuilder builder(plugin_state_format::kBuilderInitialSize);
  flat::DataReportingSettingsBuilder table(builder);
  if (errorReporting) table.add_error_reporting(true);
  if (usageReporting) table.add_usage_reporting(true);
  builder.Finish(table.Finish());
  const uint8_t* bytes = builder.GetBufferPointer();
  return std::vector<uint8_t>(bytes, bytes + builder.GetSize());
}

DataReportingFlags DataReportingFlags::decode(const void* data, size_t size) {
  DataReportingFlags flags;
  (void)readVerifiedFlatBuffer(
      data, size,
      [](flatbuffers::Verifier& verifier) { return flat::VerifyDataReportingSettingsBuffer(verifier); },
      [&flags](const uint8_t* bytes) {
        const flat::DataReportingSettings* root = flat::GetDataReportingSettings(bytes);
        // Fields that encode left out read back as false.
        flags.usageReporting = root->usage_reporting();
        flags.errorReporting = root->error_reporting();
      });
  return flags;
}
