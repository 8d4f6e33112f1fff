// Thread names on Windows: SetThreadDescription (Windows 10 1607 and later), which debuggers and
// crash dumps show. It is looked up in kernel32 at run time: older systems lack it, and so do
// the import libraries of some mingw-w64 versions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "kit/system/detail/ThreadNameOps.h"

namespace kit_private {

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction LookUpSetThreadDescription() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
}

}  // namespace

void ApplyNameToCurrentThread(const char* name) {
  static const SetThreadDescriptionFunction setDescription = LookUpSetThreadDescription();
  if (setDescription == nullptr) return;
  // Names are short: 16 wide characters hold every name kit::Thread keeps.
  wchar_t wideName[16] = {};
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 16) == 0) return;
  (void)setDescription(GetCurrentThread(), wideName);
}

}  // namespace kit_private
