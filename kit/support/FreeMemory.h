#ifndef KIT_SUPPORT_FREEMEMORY_H
#define KIT_SUPPORT_FREEMEMORY_H

namespace kit {

// Gives the memory the C library's allocator holds free (freed, but kept for later) back to the
// system, where the system lets it: after a crowd of peers whose data the process held has
// gone. With glibc only while the heap holds at least 8 MiB free (less is not worth the
// allocator's locks); elsewhere whatever it holds. Takes the allocator's locks for as long as it
// works, which is up to the heap (seconds for a large, fragmented one), so never on the audio
// thread nor on a loop that serves peers (see FreeMemoryReleaser). Any other thread.
void ReleaseFreeHeapMemory();

// Makes ReleaseFreeHeapMemory call release instead, on every thread; null restores the real
// release. Meant for tests, which watch where and when the release runs.
using FreeHeapRelease = void (*)();
void SetFreeHeapReleaseOverride(FreeHeapRelease release);

}  // namespace kit

#endif
