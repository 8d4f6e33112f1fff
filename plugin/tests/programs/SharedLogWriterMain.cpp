// plugin_shared_log_writer LOG_FILE MAX_FILE_SIZE MAX_ROTATED_FILES TAG LINES
//
// One of the processes that share a log in the log-sharing tests: opens LOG_FILE through the
// plug-in's file sink, waits for one byte on standard input (so that the test starts all
// writers at once), then writes LINES lines "[pid N] TAG <six-digit index> xxx..." and one byte
// to standard output. At the next byte on standard input it writes its last line, index
// kLastLineIndex, when the test asks for it (the writers one after the other).
// Exits 0 when done, 2 on bad arguments or a closed pipe, 3 when the file could not be opened.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "plugin/SharedRotatingFileSink.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string path = argv[1];
  const size_t maxFileSize = std::strtoull(argv[2], nullptr, 10);
  const size_t maxRotatedFiles = std::strtoull(argv[3], nullptr, 10);
  const std::string tag = argv[4];
  const long lines = std::strtol(argv[5], nullptr, 10);
  // The writers wait for each other as long as it takes: on a loaded machine a holder may be
  // descheduled for longer than the logger's own wait, and these tests are about rotating
  // together under the lock.
  constexpr std::chrono::minutes kLockWait{5};
  std::shared_ptr<SharedRotatingFileSink> sink;
  try {
    sink = std::make_shared<SharedRotatingFileSink>(path, maxFileSize, maxRotatedFiles,
                                                    kLockWait);
  } catch (const std::exception&) {
    return 3;
  }
  spdlog::logger logger("writer", sink);
  logger.set_pattern("[pid %P] %v");
  constexpr long kLastLineIndex = 999999;
  char signal = 0;
  if (read(STDIN_FILENO, &signal, 1) != 1) return 2;
  const std::string padding(80, 'x');
  for (long i = 0; i < lines; ++i) logger.info("{} {:06} {}", tag, i, padding);
  if (write(STDOUT_FILENO, "d", 1) != 1) return 2;
  if (read(STDIN_FILENO, &signal, 1) != 1) return 2;
  logger.info("{} {:06} {}", tag, kLastLineIndex, padding);
  return 0;
}
