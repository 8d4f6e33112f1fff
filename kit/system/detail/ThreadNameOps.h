#ifndef KIT_SYSTEM_DETAIL_THREADNAMEOPS_H
#define KIT_SYSTEM_DETAIL_THREADNAMEOPS_H

// The platform side of kit::Thread's names, for use inside kit/system only.
namespace kit_private {

// Names the calling thread as debuggers and process lists (top -H, /proc) show it. The name is
// a help for people, never a condition: a system that refuses it leaves the thread as it was.
void ApplyNameToCurrentThread(const char* name);

}  // namespace kit_private

#endif
