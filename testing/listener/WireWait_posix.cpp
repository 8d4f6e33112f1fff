/*
 * Builds one poll entry per handle, waits once and reports which handles became readable.
 */
#include <cerrno>
#include <cstddef>
#include <poll.h>

#include "testing/listener/WireWait.h"

namespace orvane::wire {

bool WireWait::ForReadable(const std::vector<int>& handles, int timeoutMs,
                           std::vector<bool>* readable) {
  std::vector<pollfd> entries;
  for (int handle : handles) entries.push_back(pollfd{handle, POLLIN, 0});
  int ready = 0;
  do {
    ready = poll(entries.data(), entries.size(), timeoutMs);
  } while (ready < 0 && errno == EINTR);
  readable->assign(handles.size(), false);
  // POLLERR and POLLHUP count as readable so the caller's next read reports the error or close.
  for (size_t i = 0; i < entries.size(); ++i)
    (*readable)[i] = handles[i] >= 0 && (entries[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  return ready > 0;
}

}  // namespace orvane::wire
