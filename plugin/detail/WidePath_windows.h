/*
 * Converts a UTF-8 path to the UTF-16 wide string that Windows' file functions take: a first
 * MultiByteToWideChar call with no buffer returns the length needed, and a second fills a string
 * of that length.
 */
#ifndef ORVANE_PLUGIN_DETAIL_WIDEPATH_WINDOWS_H
#define ORVANE_PLUGIN_DETAIL_WIDEPATH_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

// A UTF-8 path as Windows' wide-character file functions take it.
inline std::wstring widePath(const std::string& path) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  (void)MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                            length);
  return wide;
}

#endif
