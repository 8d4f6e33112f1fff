/*
 * Implements AppendOnlyFile on Windows, keeping a HANDLE in native as an integer. open asks for
 * append access only, so every write goes to the end. size asks the handle itself, and isAt opens
 * the path briefly and compares file identities with sameFile.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "plugin/AppendOnlyFile.h"
#include "plugin/detail/WidePath_windows.h"

namespace {

HANDLE handleOf(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Other processes read, append and rename the file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Two handles name one file when the volume serial number and both halves of the file index match;
// if either query fails the answer is false.
bool sameFile(HANDLE first, HANDLE second) {
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  if (!GetFileInformationByHandle(first, &a) || !GetFileInformationByHandle(second, &b))
    return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

AppendOnlyFile::~AppendOnlyFile() { close(); }

bool AppendOnlyFile::open(const std::string& path, std::string& error) {
  // Closing first leaves the object closed if the new open fails.
  close();
  // Append access alone: every write goes to the end as it is then, across processes.
  HANDLE opened = CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS creates a missing file and opens an existing one; FILE_READ_ATTRIBUTES is what
  // lets size and isAt query this handle.
  if (opened == INVALID_HANDLE_VALUE) {
    error = "Windows error " + std::to_string(GetLastError());
    return false;
  }
  // INVALID_HANDLE_VALUE converts to -1, the same value as kClosed, so only a valid handle is ever
  // stored here.
  native = reinterpret_cast<intptr_t>(opened);
  return true;
}

void AppendOnlyFile::close() {
  if (native != kClosed) (void)CloseHandle(handleOf(native));
  native = kClosed;
}

bool AppendOnlyFile::isOpen() const { return native != kClosed; }

bool AppendOnlyFile::append(const char* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a DWORD count, so larger sizes go out in pieces of at most 0x40000000 bytes.
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    // Zero bytes written counts as failure, so the loop cannot repeat forever.
    if (!WriteFile(handleOf(native), data, chunk, &written, nullptr) || written == 0)
      return false;
    data += written;
    size -= written;
  }
  return true;
}

int64_t AppendOnlyFile::size() const {
  LARGE_INTEGER fileSize{};
  if (!isOpen() || !GetFileSizeEx(handleOf(native), &fileSize)) return -1;
  return static_cast<int64_t>(fileSize.QuadPart);
}

bool AppendOnlyFile::isAt(const std::string& path) const {
  if (!isOpen()) return false;
  // Attribute access only, with full sharing, so this probe neither needs write rights nor blocks
  // other processes; OPEN_EXISTING makes a missing path fail, which gives false.
  HANDLE named = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = sameFile(handleOf(native), named);
  (void)CloseHandle(named);
  return same;
}
