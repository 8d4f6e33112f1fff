#ifndef BENCH_KERNELSOCKETQUEUES_H
#define BENCH_KERNELSOCKETQUEUES_H

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

namespace orvane_bench {

// The bytes the kernel holds in this process's TCP sockets, the server's ends and the peers'
// alike: what is not yet sent or acknowledged, and with withUnread what has arrived unread too.
// What the kernel holds beyond the server's own queues.
inline uint64_t KernelStreamQueuedBytes(bool withUnread) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  uint64_t queued = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat status {};
    int type = 0;
    socklen_t length = sizeof(type);
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
      continue;
    int outgoing = 0;
    int incoming = 0;
    if (ioctl(fd, SIOCOUTQ, &outgoing) == 0 && outgoing > 0)
      queued += static_cast<uint64_t>(outgoing);
    if (withUnread && ioctl(fd, SIOCINQ, &incoming) == 0 && incoming > 0)
      queued += static_cast<uint64_t>(incoming);
  }
  closedir(folder);
  return queued;
}

}  // namespace orvane_bench

#endif
