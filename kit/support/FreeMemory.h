#ifndef KIT_SUPPORT_FREEMEMORY_H
#define KIT_SUPPORT_FREEMEMORY_H

namespace kit {

// Gives the memory the C library's allocator holds free (freed, but kept for later) back to the
// system, where the system lets it: after a crowd of peers whose data the process held has
// gone. Takes the allocator's locks for a while (milliseconds with a large heap), so never on
// the audio thread. Any other thread.
void ReleaseFreeHeapMemory();

}  // namespace kit

#endif
