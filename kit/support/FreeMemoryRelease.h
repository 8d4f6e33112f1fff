#ifndef KIT_SUPPORT_FREEMEMORYRELEASE_H
#define KIT_SUPPORT_FREEMEMORYRELEASE_H

namespace kit {

// Gives the pages of the process heap that no allocation uses back to the system, where the C
// library can. Freed blocks are otherwise kept by the allocator for later use: after a burst of
// large short-lived buffers (a peer's frames, say) the process would go on holding their memory.
// Takes a moment with a large heap: call it after such a burst, not on a hot path. Any thread.
void ReleaseFreeMemoryToSystem();

}  // namespace kit

#endif
