#ifndef PLUGIN_APPENDONLYFILE_H
#define PLUGIN_APPENDONLYFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

// A file opened for appending only, shared with other processes that append to it too: each
// append lands whole at the file's end at the moment it is written, whatever the others wrote
// in between, so lines of several processes never cut into each other. The file may be renamed
// or removed by another process while open (the handle keeps following the file it opened).
//
// Paths are UTF-8. Threads: one at a time (the owner serialises). Platform code in
// AppendOnlyFile_posix.cpp and AppendOnlyFile_windows.cpp.
class AppendOnlyFile {
 public:
  AppendOnlyFile() = default;
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Opens the file at path, creating it when missing; closes any file opened before. On failure
  // the object stays closed and error says why.
  bool open(const std::string& path, std::string& error);
  void close();
  bool isOpen() const;

  // Writes all bytes at the end of the file; false when the system refused some.
  bool append(const char* data, size_t size);
  // The open file's size now, with what other processes appended; -1 when it cannot be read.
  int64_t size() const;
  // True while the file at path is the very file this object holds open (not a newer file
  // made there after this one was renamed or removed).
  bool isAt(const std::string& path) const;

 private:
  // The platform's own handle: a file descriptor, or a Windows HANDLE; both are -1 when closed.
  static constexpr intptr_t kClosed = -1;
  intptr_t native = kClosed;
};

#endif
