#include "plugin/QueuedLogger.h"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <juce_core/juce_core.h>
#include <spdlog/sinks/sink.h>
#include <string>
#include <system_error>
#include <utility>

#include "kit/support/Clock.h"

namespace {

void flushEach(const std::vector<spdlog::sink_ptr>& sinks) {
  for (const spdlog::sink_ptr& sink : sinks) {
    try {
      sink->flush();
    } catch (...) {
      // A sink that cannot flush now is flushed again at the next flush.
    }
  }
}

}  // namespace

QueuedLogger::QueuedLogger(std::string name, std::vector<spdlog::sink_ptr> sinks,
                           spdlog::level::level_enum flushLevel, size_t queueCapacity)
    : spdlog::logger(std::move(name), sinks.begin(), sinks.end()), lines(queueCapacity) {
  flush_on(flushLevel);
  startThread();
}

QueuedLogger::~QueuedLogger() { stopThread(); }

void QueuedLogger::startThread() {
  std::lock_guard<std::mutex> serialised(threadLock);
  if (thread.joinable()) return;
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the lines are written by the threads that log them.
    return;
  }
  std::lock_guard<std::mutex> lock(queueLock);
  running = true;
}

void QueuedLogger::stopThread() {
  std::lock_guard<std::mutex> serialised(threadLock);
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    stopping = true;
    // The last thing the thread does: flush what it wrote.
    ++flushesRequested;
  }
  wake.notify_one();
  thread.join();
  std::lock_guard<std::mutex> lock(queueLock);
  stopping = false;
}

size_t QueuedLogger::droppedLines() const {
  std::lock_guard<std::mutex> lock(queueLock);
  return lines.overrun_counter();
}

void QueuedLogger::sink_it_(const spdlog::details::log_msg& message) {
  {
    spdlog::details::log_msg_buffer line(message);
    std::unique_lock<std::mutex> lock(queueLock);
    if (running) {
      if (lines.full()) ++droppedUntold;
      lines.push_back(std::move(line));
      lock.unlock();
      wake.notify_one();
      return;
    }
  }
  writeLine(message);
}

void QueuedLogger::flush_() {
  // The logging thread would wait for itself.
  if (std::this_thread::get_id() == loggingThread.load()) return;
  std::unique_lock<std::mutex> lock(queueLock);
  if (!running) {
    lock.unlock();
    flushSinks();
    return;
  }
  // Requests are carried out in the order they were made: any request from this one on will do.
  const uint64_t request = ++flushesRequested;
  wake.notify_one();
  flushed.wait(lock, [&] { return flushesDone >= request; });
}

void QueuedLogger::run() {
  juce::Thread::setCurrentThreadName(kThreadName);
  loggingThread.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(queueLock);
  for (;;) {
    // A count is told before the lines that were queued after the lines it counts.
    if (droppedUntold > 0) {
      const uint64_t now = kit::GetMonotonicMicros();
      if (stopping || isCountDue(now)) {
        tellDroppedLines(lock, now);
        continue;
      }
    }
    if (!lines.empty()) {
      const spdlog::details::log_msg_buffer line(std::move(lines.front()));
      lines.pop_front();
      lock.unlock();
      writeLine(line);
      lock.lock();
      continue;
    }
    if (flushesDone < flushesRequested) {
      const uint64_t request = flushesRequested;
      lock.unlock();
      flushSinks();
      lock.lock();
      flushesDone = request;
      flushed.notify_all();
      continue;
    }
    if (stopping) break;
    if (droppedUntold == 0) {
      wake.wait(lock);
      continue;
    }
    // Wakes itself for the count's turn, reading the clock again at least every recheck.
    const uint64_t now = kit::GetMonotonicMicros();
    const uint64_t due = lastCountMicros + kDropCountIntervalMicros;
    const auto untilDue = std::chrono::microseconds(due > now ? due - now : 0);
    wake.wait_for(lock, std::min<std::chrono::microseconds>(untilDue, kDropCountRecheck));
  }
  // Under the lock, with nothing left: a line logged from now on is written by its caller.
  running = false;
  loggingThread.store(std::thread::id());
}

bool QueuedLogger::isCountDue(uint64_t now) const {
  return !countTold || now >= lastCountMicros + kDropCountIntervalMicros;
}

void QueuedLogger::tellDroppedLines(std::unique_lock<std::mutex>& lock, uint64_t now) {
  const uint64_t count = std::exchange(droppedUntold, 0);
  countTold = true;
  lastCountMicros = now;
  lock.unlock();
  const std::string text = fmt::format(
      "{} log lines were left out: they came faster than the log file took them", count);
  writeLine(spdlog::details::log_msg(name_, spdlog::level::warn, text));
  lock.lock();
}

void QueuedLogger::writeLine(const spdlog::details::log_msg& line) {
  std::lock_guard<std::mutex> writing(sinkLock);
  for (const spdlog::sink_ptr& sink : sinks_) {
    if (!sink->should_log(line.level)) continue;
    try {
      sink->log(line);
    } catch (const std::exception& failure) {
      err_handler_(failure.what());
    } catch (...) {
      err_handler_("a log sink failed");
    }
  }
  if (should_flush_(line)) flushEach(sinks_);
}

void QueuedLogger::flushSinks() {
  std::lock_guard<std::mutex> writing(sinkLock);
  flushEach(sinks_);
}
