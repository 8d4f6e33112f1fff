#ifndef PLUGIN_DATAREPORTINGFLAGS_H
#define PLUGIN_DATAREPORTINGFLAGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The two data-reporting choices of the user and their stored form: a
// flat::DataReportingSettings FlatBuffer (no file identifier, no size prefix) kept in the
// settings database under "DataReportingSettings". A plain value without JUCE.
//
// The stored bytes may come from another process or a damaged file: decode verifies them
// first, and anything missing, short or invalid reads as both flags off.
struct DataReportingFlags {
  bool usageReporting = false;
  bool errorReporting = false;

  bool operator==(const DataReportingFlags& other) const {
    return usageReporting == other.usageReporting && errorReporting == other.errorReporting;
  }
  bool operator!=(const DataReportingFlags& other) const { return !(*this == other); }

  // Only the flags that are on are written; both off gives a table without fields.
  std::vector<uint8_t> encode() const;
  static DataReportingFlags decode(const void* data, size_t size);
  static DataReportingFlags decode(const std::vector<uint8_t>& bytes) {
    return decode(bytes.data(), bytes.size());
  }
};

#endif
