#ifndef KIT_SUPPORT_FREEMEMORY_H
#define KIT_SUPPORT_FREEMEMORY_H

namespace kit {

// Gives the memory the C library's allocator holds free (freed, but kept for later) back to the
// system, where that does not hold the allocator's locks for long: after a crowd of peers whose
// data the process held has gone. On Windows the process heap is compacted (under its lock, for
// as long as that takes). Elsewhere nothing is done: the allocator gives the top of its heap
// back by itself, and the rest only a walk of the whole heap under its arenas' locks could give
// back, which would stall every thread allocating meanwhile (see FreeMemory_posix.cpp). Never
// on the audio thread nor on a loop that serves peers (see FreeMemoryReleaser). Any other
// thread.
void ReleaseFreeHeapMemory();

// Makes ReleaseFreeHeapMemory call release instead, on every thread; null restores the real
// release. Meant for tests, which watch where and when the release runs.
using FreeHeapRelease = void (*)();
void SetFreeHeapReleaseOverride(FreeHeapRelease release);

}  // namespace kit

#endif
