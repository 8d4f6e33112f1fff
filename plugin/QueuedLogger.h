#ifndef PLUGIN_QUEUEDLOGGER_H
#define PLUGIN_QUEUEDLOGGER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

namespace spdlog {
class async_logger;
namespace details {
class thread_pool;
}
}  // namespace spdlog

// A logger whose lines are written by a logging thread of its own: the thread that logs formats
// the line and hands it over, and only the logging thread runs the sinks. The log file's sink
// waits for the lock that the processes sharing the file take (SharedLogFile), and the engine's
// loop, which carries every listener's audio, must never wait behind it.
//
// The hand-over is spdlog's asynchronous logger and its thread pool, with a bounded queue that
// never blocks the caller: when it is full the oldest queued line makes room (the only
// non-blocking policy spdlog has here) and is counted. The count is logged as one warning at
// the first line that finds room in the queue again, so the file says how many lines are
// missing where they are missing.
//
// flush() waits until every line logged before it is written and the sinks are flushed; the
// destructor flushes, then ends the logging thread, which writes whatever was logged meanwhile
// before it goes. Lines at flushLevel or above are flushed by the logging thread as soon as
// they are written.
//
// sinks() are those the lines go to, shared with the logging thread: set their formatter and
// level through this logger, never write to them directly.
//
// Threads: log from any thread but the audio thread (formatting allocates, the hand-over takes
// the queue's lock for a few instructions). flush() from any thread but the logging thread.
class QueuedLogger : public spdlog::logger {
 public:
  // Lines the queue holds. Each slot keeps room for a line of a few hundred bytes (about 1.7 MiB
  // in all): a burst of the engine's lines while the lock's holder is stopped fits, and the
  // logging thread writes some fifty thousand lines a second once the file is free.
  static constexpr size_t kQueueCapacity = 4096;
  // The logging thread's name, as top -H and debuggers show it.
  static constexpr const char* kThreadName = "LogWriter";
  // How often a waiting flush checks whether its request was pushed out of a full queue.
  static constexpr std::chrono::milliseconds kFlushRecheckInterval{100};

  QueuedLogger(std::string name, std::vector<spdlog::sink_ptr> sinks,
               spdlog::level::level_enum flushLevel, size_t queueCapacity = kQueueCapacity);
  ~QueuedLogger() override;
  QueuedLogger(const QueuedLogger&) = delete;
  QueuedLogger& operator=(const QueuedLogger&) = delete;

  // Lines (and flush requests) the full queue has dropped since the logger was made.
  size_t droppedLines() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  class FlushMarker;

  void reportDroppedLines();

  const size_t capacity;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  // Set by the logging thread as it starts: only that thread ever finds its own id here.
  std::atomic<std::thread::id> loggingThread{};
  // The lines, dropped when the queue is full.
  std::shared_ptr<spdlog::async_logger> lineWriter;
  // Flush requests, waiting for room rather than dropped; the marker, their sink, tells flush()
  // that every line before the request is written.
  std::shared_ptr<FlushMarker> marker;
  std::shared_ptr<spdlog::async_logger> flushRequester;
  std::atomic<size_t> reportedDrops{0};
  std::mutex flushing;
  uint64_t lastRequest = 0;  // the number of the last flush request, under flushing
};

#endif
