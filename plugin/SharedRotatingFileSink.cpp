/*
 * Each message takes two steps: a payload holding CR or LF is folded into one line and formatted
 * from a copy of the message, then the formatted bytes go to the shared log file in a single
 * write. The constructor turns the file's open failure into spdlog's exception, so a sink that
 * exists always has an open file.
 */
#include "plugin/SharedRotatingFileSink.h"

#include <spdlog/common.h>

SharedRotatingFileSink::SharedRotatingFileSink(const std::string& path, size_t maxFileSize,
                                               size_t maxRotatedFiles,
                                               std::chrono::milliseconds lockWait)
    : file(path, maxFileSize, maxRotatedFiles, lockWait) {
  if (!file.isOpen()) throw spdlog::spdlog_ex("Failed opening file " + path + " for writing: " +
                                              file.openError());
}

// Trailing breaks are trimmed first, then each CR, LF or CRLF left becomes kFoldedLineBreak:
// "a\r\nb\n" is trimmed to "a\r\nb" and gives "a | b".
std::string SharedRotatingFileSink::foldLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      folded.push_back(text[i]);
      continue;
    }
    // "\r\n" is one break.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    folded += kFoldedLineBreak;
  }
  return folded;
}

void SharedRotatingFileSink::sink_it_(const spdlog::details::log_msg& message) {
  const std::string_view payload(message.payload.data(), message.payload.size());
  spdlog::memory_buf_t formatted;
  // Most payloads have no break and are formatted as they are, without a copy.
  if (payload.find_first_of("\r\n") == std::string_view::npos) {
    formatter_->format(message, formatted);
  } else {
    const std::string folded = foldLineBreaks(payload);
    // The copy keeps the time, level and source; only its payload points into folded, which lives
    // until the format call returns.
    spdlog::details::log_msg oneLine = message;
    oneLine.payload = spdlog::string_view_t(folded.data(), folded.size());
    formatter_->format(oneLine, formatted);
  }
  // A line the system refused cannot be reported from inside the logger; the next one tries
  // again.
  (void)file.write(formatted.data(), formatted.size());
}
