#ifndef ORVANE_TESTING_SUPPORT_RESIDENTMEMORY_POSIX_H
#define ORVANE_TESTING_SUPPORT_RESIDENTMEMORY_POSIX_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace orvane::testing {

// The calling process's resident memory, bytes (0 where /proc/self/statm cannot be read).
inline uint64_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace orvane::testing

#endif
