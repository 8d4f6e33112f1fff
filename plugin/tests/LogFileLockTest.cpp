// The lock's cases (LogFileLockCases.h) in the plug-in's test program.
#include "plugin/tests/LogFileLockCases.h"
