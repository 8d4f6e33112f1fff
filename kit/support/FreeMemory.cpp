#include "kit/support/FreeMemory.h"

#include "kit/support/detail/PageBlocks.h"

namespace kit {

void ReleaseFreeHeapMemory() { kit_private::platform::ReleaseFreeHeapPages(); }

}  // namespace kit
