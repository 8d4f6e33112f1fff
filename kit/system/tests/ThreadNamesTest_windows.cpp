/*
 * Checks on Windows that a kit thread's name becomes its thread description. The description is
 * read back from inside the thread through GetThreadDescription, which is looked up in kernel32 at
 * run time. Where that export is missing, the test skips.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "kit/support/CompleteSetupSystem.h"
#include "kit/system/Thread.h"

namespace kit {
namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Returns null when kernel32 is not found or lacks the export, which makes the test skip.
GetThreadDescriptionFunction LookUpGetThreadDescription() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<GetThreadDescriptionFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
}

// Reads its own description back from the system, then ends.
class NameProbeThread : public Thread {
 public:
  explicit NameProbeThread(const char* name) : Thread(name) {}
  ~NameProbeThread() override { ShutdownInternalThread(); }
  std::wstring seenName;

 protected:
  void InternalThreadEntry() override {
    const GetThreadDescriptionFunction getDescription = LookUpGetThreadDescription();
    PWSTR description = nullptr;
    // GetCurrentThread's pseudo-handle stands for the calling thread, so this reads the probe's
    // own description.
    if (getDescription != nullptr && SUCCEEDED(getDescription(GetCurrentThread(), &description))) {
      seenName = description;
      // The system allocates the description, so it is freed with LocalFree once it has been
      // copied.
      LocalFree(description);
    }
  }
};

TEST(ThreadNamesTest, TheSystemShowsEachThreadByItsName) {
  if (LookUpGetThreadDescription() == nullptr) GTEST_SKIP() << "no thread descriptions here";
  CompleteSetupSystem setup;
  NameProbeThread thread("AudioNetServer");
  ASSERT_TRUE(thread.StartInternalThread().IsOK());
  ASSERT_TRUE(thread.WaitForInternalThreadToExit().IsOK());
  EXPECT_EQ(thread.seenName, L"AudioNetServer");
}

}  // namespace
}  // namespace kit
