// The data-reporting value stored in the settings database, which another process or a damaged
// file may have written: decoded without reading past its end, re-encoded to the same flags.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin/DataReportingFlags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DataReportingFlags flags = DataReportingFlags::decode(data, size);
  const std::vector<uint8_t> encoded = flags.encode();
  if (DataReportingFlags::decode(encoded) != flags) std::abort();
  return 0;
}
