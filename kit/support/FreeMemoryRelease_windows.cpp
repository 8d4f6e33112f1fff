/*
 * Compacts the C runtime heap and ignores the result of _heapmin.
 */
#include "kit/support/FreeMemoryRelease.h"

#include <malloc.h>

namespace kit {

void ReleaseFreeMemoryToSystem() { (void)_heapmin(); }

}  // namespace kit
