#include "plugin/QueuedLogger.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <juce_core/juce_core.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/sink.h>

// The only sink of the flush requests. Each request is a line carrying its number, queued behind
// the lines logged before it: when the logging thread reaches it, those lines are written, and
// the marker flushes the logger's sinks and records the number.
class QueuedLogger::FlushMarker : public spdlog::sinks::sink {
 public:
  explicit FlushMarker(std::vector<spdlog::sink_ptr> flushed) : sinks(std::move(flushed)) {}

  void log(const spdlog::details::log_msg& request) override {
    for (const spdlog::sink_ptr& flushed : sinks) {
      try {
        flushed->flush();
      } catch (...) {
        // A sink that cannot flush now is flushed again at the next request.
      }
    }
    const std::string number(request.payload.data(), request.payload.size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = std::max<uint64_t>(done, std::strtoull(number.c_str(), nullptr, 10));
    }
    reached.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // True once request `number` or a later one is carried out; false when wait passed first.
  bool waitFor(uint64_t number, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    return reached.wait_for(lock, wait, [&] { return done >= number; });
  }

 private:
  const std::vector<spdlog::sink_ptr> sinks;
  std::mutex mutex;
  std::condition_variable reached;
  uint64_t done = 0;
};

QueuedLogger::QueuedLogger(std::string name, std::vector<spdlog::sink_ptr> sinks,
                           spdlog::level::level_enum flushLevel, size_t queueCapacity)
    : spdlog::logger(name, sinks.begin(), sinks.end()), capacity(queueCapacity) {
  pool = std::make_shared<spdlog::details::thread_pool>(queueCapacity, 1, [this] {
    juce::Thread::setCurrentThreadName(kThreadName);
    loggingThread.store(std::this_thread::get_id());
  });

  lineWriter = std::make_shared<spdlog::async_logger>(name, sinks.begin(), sinks.end(), pool,
                                                      spdlog::async_overflow_policy::overrun_oldest);
  lineWriter->set_level(spdlog::level::trace);
  lineWriter->flush_on(flushLevel);

  marker = std::make_shared<FlushMarker>(sinks);
  flushRequester = std::make_shared<spdlog::async_logger>(name, marker, pool,
                                                          spdlog::async_overflow_policy::block);
  flushRequester->set_level(spdlog::level::trace);
  flush_on(flushLevel);
}

QueuedLogger::~QueuedLogger() {
  flush_();
  // The pool's last owner: its thread writes what is still queued, then ends and is joined.
  pool.reset();
}

size_t QueuedLogger::droppedLines() const { return pool->overrun_counter(); }

void QueuedLogger::sink_it_(const spdlog::details::log_msg& message) {
  reportDroppedLines();
  lineWriter->log(message.time, message.source, message.level, message.payload);
}

void QueuedLogger::reportDroppedLines() {
  const size_t dropped = pool->overrun_counter();
  size_t reported = reportedDrops.load(std::memory_order_relaxed);
  if (dropped == reported) return;
  // Room for the count and the line that follows it, or the count would push out a line.
  if (pool->queue_size() + 2 > capacity) return;
  if (!reportedDrops.compare_exchange_strong(reported, dropped)) return;
  lineWriter->log(spdlog::level::warn,
                  "{} log lines were left out: they came faster than the log file took them",
                  dropped - reported);
}

void QueuedLogger::flush_() {
  // The logging thread would wait for itself.
  if (std::this_thread::get_id() == loggingThread.load()) return;
  std::lock_guard<std::mutex> serialised(flushing);
  // Requests are carried out in the order they were made: any request from this one on will do.
  const uint64_t first = ++lastRequest;
  uint64_t request = first;
  for (;;) {
    const size_t droppedBefore = pool->overrun_counter();
    // Waits for room in the queue, never for the file.
    flushRequester->log(spdlog::level::info, "{}", request);
    if (marker->waitFor(first, kFlushRecheckInterval)) return;
    // Newer lines may have pushed the request out of a full queue: then it is made again.
    while (pool->overrun_counter() == droppedBefore) {
      if (marker->waitFor(first, kFlushRecheckInterval)) return;
    }
    request = ++lastRequest;
  }
}
