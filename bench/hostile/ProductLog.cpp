/*
 * Sends the kit's log records, as the plug-in does, through an asynchronous spdlog logger into a
 * rotating shared log file, while still counting each line for the bench. Open makes the folder,
 * the logging thread's queue, the logger and its callback, then installs a kit callback that
 * counts, bumps lines_ and forwards. The destructor puts the counting-only callback back, but only
 * after a successful Open. Without spdlog, Parts is empty and Open fails with a message.
 */
#include "bench/hostile/ProductLog.h"

#include <cstdlib>
#include <filesystem>

#include "bench/hostile/Harness.h"

#if ORVANE_BENCH_PRODUCT_LOG
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>

#include "plugin/SharedRotatingFileSink.h"
#include "plugin/SpdLogCallback.h"
#endif

namespace orvane::hostile {

namespace {
// The plug-in's file name and rotation.
constexpr const char* kLogFileName = "Orvane.log";
constexpr size_t kMaxFileSize = 5 * 1024 * 1024;
constexpr size_t kMaxFiles = 9;
// The plug-in's logging queue (QueuedLogger::kQueueCapacity).
constexpr size_t kQueueCapacity = 4096;
}  // namespace

#if ORVANE_BENCH_PRODUCT_LOG
struct ProductLog::Parts {
  // As the plug-in's QueuedLogger hands lines over (which names its thread through JUCE): one
  // logging thread behind a bounded queue that drops the oldest line rather than wait.
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<SpdLogCallback> callback;
};
#else
struct ProductLog::Parts {};
#endif

ProductLog::ProductLog() = default;

ProductLog::~ProductLog() {
  // parts_ is set only by a successful Open, and the callback is replaced here before parts_ is
  // destroyed, because the installed lambda points at this and at parts_'s callback.
  if (parts_) (void)kit::SetLogCallback(CountLogLine);
}

std::string ProductLog::LockPath() const { return path_ + ".lock"; }

bool ProductLog::Open(std::string* error) {
#if ORVANE_BENCH_PRODUCT_LOG
  const char* home = std::getenv("HOME");
  // Falls back to /tmp when HOME is unset.
  const std::filesystem::path folder =
      std::filesystem::path(home != nullptr ? home : "/tmp") / "orvane-bench-log";
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    *error = "no log folder " + folder.string() + ": " + failed.message();
    return false;
  }
  path_ = (folder / kLogFileName).string();
  auto parts = std::make_unique<Parts>();
  // A queue of kQueueCapacity lines served by one worker thread.
  parts->pool = std::make_shared<spdlog::details::thread_pool>(kQueueCapacity, 1);
  parts->logger = std::make_shared<spdlog::async_logger>(
      "bench", std::make_shared<SharedRotatingFileSink>(path_, kMaxFileSize, kMaxFiles),
      parts->pool, spdlog::async_overflow_policy::overrun_oldest);
  parts->callback = std::make_unique<SpdLogCallback>(*parts->logger);
  // Taken before the move, which hands the Parts object over without moving it, so the pointer the
  // lambda captures stays valid.
  SpdLogCallback* callback = parts->callback.get();
  parts_ = std::move(parts);
  (void)kit::SetLogCallback([this, callback](const kit::LogRecord& record) {
    CountLogLine(record);
    ++lines_;
    callback->log(record);
  });
  return true;
#else
  *error = "built without spdlog: no product log file";
  return false;
#endif
}

}  // namespace orvane::hostile
