#ifndef PLUGIN_QUEUEDLOGGER_H
#define PLUGIN_QUEUEDLOGGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <spdlog/common.h>  // before circular_q.h, which uses it without including it
#include <spdlog/details/circular_q.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/logger.h>
#include <string>
#include <thread>
#include <vector>

// A logger whose lines are written by a logging thread of its own: the thread that logs formats
// the line and hands it over, and only the logging thread runs the sinks. The log file's sink
// waits for the lock that the processes sharing the file take (SharedLogFile), and the engine's
// loop, which carries every listener's audio, must never wait behind it.
//
// The hand-over is a bounded queue of lines that never blocks the caller: when it is full the
// oldest queued line makes room and is counted. The logging thread tells the count as a warning
// line, once a second at most (on the kit's monotonic clock): the first count at once, where
// the lines are missing, and a count that waits for its turn as soon as a second has passed
// since the last one, whether more lines come or not: the thread wakes itself for it.
//
// flush() waits until every line logged before it is written and the sinks are flushed; flush
// requests are no lines and take no place in the queue. Lines at flushLevel or above are flushed
// by the logging thread as soon as they are written.
//
// stopThread() writes what is queued, tells any count left and ends the logging thread; until
// startThread(), lines are written by the thread that logs them. A plug-in ends the thread this
// way before its binary is unloaded (Logging.h): a thread joined by a static destructor at
// unload would wait for the loader lock that the unloading thread holds (Windows). The
// destructor stops the thread too.
//
// sinks() are those the lines go to, shared with the logging thread: set their formatter and
// level through this logger, never write to them directly.
//
// Threads: log from any thread but the audio thread (formatting allocates, the hand-over takes
// the queue's lock for a copy of the line). flush(), startThread() and stopThread() from any
// thread but the logging thread.
class QueuedLogger : public spdlog::logger {
 public:
  // Lines the queue holds. Each slot keeps room for a line of a few hundred bytes (about 1.7 MiB
  // in all): a burst of the engine's lines while the lock's holder is stopped fits, and the
  // logging thread writes some fifty thousand lines a second once the file is free.
  static constexpr size_t kQueueCapacity = 4096;
  // The logging thread's name, as top -H and debuggers show it.
  static constexpr const char* kThreadName = "LogWriter";
  // Counts of dropped lines are told once in this interval at most: a flood costs a line a
  // second, and no count waits longer.
  static constexpr uint64_t kDropCountIntervalMicros = 1000000;
  // How often the logging thread reads the clock while a count waits for its turn: a count is
  // told at most this late, whatever moves the clock.
  static constexpr std::chrono::milliseconds kDropCountRecheck{20};

  QueuedLogger(std::string name, std::vector<spdlog::sink_ptr> sinks,
               spdlog::level::level_enum flushLevel, size_t queueCapacity = kQueueCapacity);
  ~QueuedLogger() override;
  QueuedLogger(const QueuedLogger&) = delete;
  QueuedLogger& operator=(const QueuedLogger&) = delete;

  // Starts the logging thread again after stopThread(); nothing when it runs.
  void startThread();
  // Writes every queued line, tells the count of dropped lines not told yet, flushes the sinks
  // and ends the logging thread; nothing when it does not run.
  void stopThread();

  // Lines the full queue has dropped since the logger was made.
  size_t droppedLines() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  void run();
  // Whether a count may be told at now: none told yet, or the interval has passed since.
  bool isCountDue(uint64_t now) const;
  // Under the queue's lock, which it lets go while the sinks run.
  void tellDroppedLines(std::unique_lock<std::mutex>& lock, uint64_t now);
  void writeLine(const spdlog::details::log_msg& line);
  void flushSinks();

  // The queue and what the logging thread is asked to do, under queueLock.
  mutable std::mutex queueLock;
  std::condition_variable wake;     // the logging thread's: a line, a request, a stop
  std::condition_variable flushed;  // flush()'s: a request carried out
  spdlog::details::circular_q<spdlog::details::log_msg_buffer> lines;
  size_t droppedTotal = 0;
  uint64_t droppedUntold = 0;
  uint64_t flushesRequested = 0;
  uint64_t flushesDone = 0;
  bool running = false;  // lines go to the queue, not straight to the sinks
  bool stopping = false;

  // The logging thread's own: when it told the last count.
  bool countTold = false;
  uint64_t lastCountMicros = 0;

  // Held by whichever thread runs the sinks: the logging thread, or, while it is stopped, the
  // threads that log.
  std::mutex sinkLock;
  // Serialises startThread() and stopThread().
  std::mutex threadLock;
  std::thread thread;
  // Set by the logging thread as it starts: only that thread ever finds its own id here.
  std::atomic<std::thread::id> loggingThread{};
};

#endif
