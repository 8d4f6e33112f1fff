// The lock's cases (LogFileLockCases.h) on Windows: LockFileEx tried without waiting, polled.
#include "plugin/tests/LogFileLockCases.h"
