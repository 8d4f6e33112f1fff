#ifndef KIT_SUPPORT_FREEMEMORY_H
#define KIT_SUPPORT_FREEMEMORY_H

#include <cstddef>

namespace kit {

// Gives back to the system what the C library's allocator holds free as a whole, where the
// platform has a call for it that does not stall other threads' allocations for long. On Windows
// the process heap is compacted (under its lock, for as long as that takes). Elsewhere nothing is
// done here: the allocator gives the top of its heap back by itself, and what lies among blocks
// in use goes back in pieces (ReleaseFreeHeapBlockPages, see FreeMemoryReleaser), since only a
// walk of the whole heap under its arenas' locks would give it back at once. Never on the audio
// thread nor on a loop that serves peers (see FreeMemoryReleaser). Any other thread.
void ReleaseFreeHeapMemory();

// Tells the system that the contents of the whole pages inside block (bytes long, taken from the
// C library's allocator and still held by the caller) are not needed: they stop being resident
// and read as zeros when next touched. Returns how many bytes of them were resident (0 where the
// platform has no such call: nothing is given back). The block stays the caller's to free. May
// take long (the system's page tables): never on the audio thread nor on a loop.
size_t ReleaseFreeHeapBlockPages(void* block, size_t bytes);

// Makes ReleaseFreeHeapMemory (ReleaseFreeHeapBlockPages) call release instead, on every thread;
// null restores the real one. Meant for tests, which watch where and when the release runs.
using FreeHeapRelease = void (*)();
void SetFreeHeapReleaseOverride(FreeHeapRelease release);
using FreeHeapBlockRelease = size_t (*)(void* block, size_t bytes);
void SetFreeHeapBlockReleaseOverride(FreeHeapBlockRelease release);

}  // namespace kit

#endif
