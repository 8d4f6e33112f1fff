// The product's log file for the bench's engine: the kit's lines go, as in the plug-in, through
// SpdLogCallback into a spdlog logger that hands them to a logging thread, whose sink is the
// shared log file (SharedRotatingFileSink, which waits a bounded time for the file's lock,
// "<log>.lock", for every line), besides the bench's own count.
// Only in builds that have spdlog (ORVANE_BENCH_PRODUCT_LOG); elsewhere Open says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::hostile {

class ProductLog {
 public:
  ProductLog();
  // Gives the kit's log back to the bench's count alone.
  ~ProductLog();
  ProductLog(const ProductLog&) = delete;
  ProductLog& operator=(const ProductLog&) = delete;

  // Makes the log file in a folder under $HOME (scripts/netns-run's temporary one) and takes
  // the kit's log into it.
  bool Open(std::string* error);
  // The lock file beside the log, which every process writing the log takes for each line.
  std::string LockPath() const;
  // Lines the kit handed to the log since Open.
  uint64_t Lines() const { return lines_; }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string path_;
  std::atomic<uint64_t> lines_{0};
};

}  // namespace orvane::hostile
