/*
 * Implements AppendOnlyFile on POSIX, keeping a raw file descriptor in native. open makes an
 * O_APPEND descriptor, append loops over write until every byte is taken, and size and isAt query
 * that descriptor with fstat.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plugin/AppendOnlyFile.h"

AppendOnlyFile::~AppendOnlyFile() { close(); }

namespace {
int descriptorOf(intptr_t native) { return static_cast<int>(native); }
}  // namespace

bool AppendOnlyFile::open(const std::string& path, std::string& error) {
  // Closing first means a failed open leaves the object closed instead of still holding the
  // earlier file.
  close();
  // O_APPEND: every write goes to the end as it is then, in one step, across processes.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    error = std::strerror(errno);
    return false;
  }
  native = descriptor;
  return true;
}

void AppendOnlyFile::close() {
  // A failed close is ignored; native is reset either way, so a second close or the destructor
  // does nothing.
  if (native != kClosed) (void)::close(descriptorOf(native));
  native = kClosed;
}

bool AppendOnlyFile::isOpen() const { return native != kClosed; }

bool AppendOnlyFile::append(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptorOf(native), data, size);
    // A write interrupted by a signal is retried with the same bytes.
    if (written < 0 && errno == EINTR) continue;
    // Zero bytes written also counts as failure, so the loop cannot repeat forever; a short write
    // of 60 of 100 bytes goes on with the last 40.
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int64_t AppendOnlyFile::size() const {
  struct stat status {};
  if (!isOpen() || ::fstat(descriptorOf(native), &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

bool AppendOnlyFile::isAt(const std::string& path) const {
  struct stat held {};
  struct stat named {};
  if (!isOpen() || ::fstat(descriptorOf(native), &held) != 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  // Same device and inode means the path still names the open file; a new file made there after a
  // rename or removal has another inode.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
