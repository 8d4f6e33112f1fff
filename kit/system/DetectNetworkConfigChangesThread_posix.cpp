// The watcher's operating-system source on Linux: a netlink route socket that reports link
// changes (loopback included), IPv4/IPv6 address changes and IPv4/IPv6 route changes (a
// multicast group can be joined only where a route leads), and a power-event channel (this
// platform has no power notification the kit could subscribe to; InjectPowerEvent feeds it). A
// pipe serves as the stop event.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/support/Hashtable.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"

namespace kit {

namespace {

constexpr char kSleepByte = 'd';
constexpr char kWakeByte = 'e';
// Large enough for a burst of notifications; the kernel reports ENOBUFS when we fall behind.
constexpr size_t kNetlinkBufferBytes = 64 * 1024;

void CloseDescriptor(int& descriptor) {
  if (descriptor >= 0) (void)close(descriptor);
  descriptor = -1;
}

bool MakePipe(int (&ends)[2]) {
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) return true;
  ends[0] = ends[1] = -1;
  return false;
}

int OpenRouteSocket() {
  const int descriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (descriptor < 0) return -1;
  sockaddr_nl local;
  std::memset(&local, 0, sizeof(local));
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                    RTMGRP_IPV6_ROUTE;
  if (bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    (void)close(descriptor);
    return -1;
  }
  return descriptor;
}

// What a netlink message is about.
enum class Subject { kNothing, kInterface, kAnyInterface };

// The output interface of a route (its RTA_OIF attribute): kAnyInterface for a route without
// one (several next hops, a blackhole), kNothing for the kernel's cached clones, which are no
// configuration change.
Subject RouteInterfaceOf(const uint8_t* payload, size_t payloadBytes, uint32_t& retIndex) {
  rtmsg route;
  if (payloadBytes < sizeof(route)) return Subject::kNothing;
  std::memcpy(&route, payload, sizeof(route));
  if ((route.rtm_flags & RTM_F_CLONED) != 0) return Subject::kNothing;
  // The attributes follow the aligned header; each is checked against the bytes left.
  size_t offset = NLMSG_ALIGN(sizeof(route));
  while (offset + sizeof(rtattr) <= payloadBytes) {
    rtattr attribute;
    std::memcpy(&attribute, payload + offset, sizeof(attribute));
    if (attribute.rta_len < sizeof(attribute) || offset + attribute.rta_len > payloadBytes) break;
    if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(uint32_t))) {
      uint32_t index = 0;
      std::memcpy(&index, payload + offset + RTA_LENGTH(0), sizeof(index));
      retIndex = index;
      return Subject::kInterface;
    }
    offset += RTA_ALIGN(attribute.rta_len);
  }
  return Subject::kAnyInterface;
}

// The interface a netlink message is about.
Subject InterfaceIndexOf(const nlmsghdr& header, const uint8_t* payload, size_t payloadBytes,
                         uint32_t& retIndex) {
  switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      ifinfomsg info;
      if (payloadBytes < sizeof(info)) return Subject::kNothing;
      std::memcpy(&info, payload, sizeof(info));
      retIndex = static_cast<uint32_t>(info.ifi_index);
      return Subject::kInterface;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      ifaddrmsg info;
      if (payloadBytes < sizeof(info)) return Subject::kNothing;
      std::memcpy(&info, payload, sizeof(info));
      retIndex = info.ifa_index;
      return Subject::kInterface;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return RouteInterfaceOf(payload, payloadBytes, retIndex);
    default:
      return Subject::kNothing;
  }
}

}  // namespace

struct DetectNetworkConfigChangesThread::PlatformState {
  int stopEvent[2] = {-1, -1};
  int powerEvents[2] = {-1, -1};
  int routeSocket = -1;

  ~PlatformState() {
    CloseDescriptor(stopEvent[0]);
    CloseDescriptor(stopEvent[1]);
    CloseDescriptor(powerEvents[0]);
    CloseDescriptor(powerEvents[1]);
    CloseDescriptor(routeSocket);
  }
};

void DetectNetworkConfigChangesThread::PlatformStateDeleter::operator()(
    PlatformState* state) const {
  delete state;
}

Status DetectNetworkConfigChangesThread::StartInternalThread() {
  if (IsInternalThreadRunning()) return BadObject;
  platform_.reset();  // left by a run that was stopped without waiting
  platform_ = KIT_NEW_UNIQUE(PlatformState)<PlatformStateDeleter>();
  if (!platform_) return OutOfMemory;
  if (!MakePipe(platform_->stopEvent) || !MakePipe(platform_->powerEvents)) {
    platform_.reset();
    return Status("pipe() failed");
  }
  // Opened before the thread starts, so that no change made after this call returns is missed.
  platform_->routeSocket = OpenRouteSocket();
  if (platform_->routeSocket < 0) {
    KIT_LOG(LogLevel::Error,
            "DetectNetworkConfigChangesThread:  could not open the netlink route socket [%s]\n",
            std::strerror(errno));
  }

  stopFlag_.store(0);
  const Status status = Thread::StartInternalThread();
  if (status.IsError()) {
    stopFlag_.fetch_add(1);
    platform_.reset();
  }
  return status;
}

void DetectNetworkConfigChangesThread::ShutdownInternalThread(bool waitForThread) {
  if (!IsInternalThreadRunning()) return;
  stopFlag_.fetch_add(1);
  if (platform_ != nullptr) {
    const char stopByte = 's';
    (void)write(platform_->stopEvent[1], &stopByte, 1);
  }
  Thread::ShutdownInternalThread(waitForThread);
  // The descriptors are closed only once the thread no longer uses them.
  if (waitForThread) platform_.reset();
}

Status DetectNetworkConfigChangesThread::PostPowerEvent(bool aboutToSleep) {
  if (platform_ == nullptr) return BadObject;
  const char byte = aboutToSleep ? kSleepByte : kWakeByte;
  while (true) {
    if (write(platform_->powerEvents[1], &byte, 1) == 1) return StatusOK;
    if (errno != EINTR) return IOError;
  }
}

void DetectNetworkConfigChangesThread::InternalThreadEntry() {
  PlatformState& state = *platform_;
  alignas(nlmsghdr) static thread_local uint8_t buffer[kNetlinkBufferBytes];

  while (stopFlag_.load() == 0) {
    pollfd watched[3];
    nfds_t numWatched = 0;
    watched[numWatched++] = {state.stopEvent[0], POLLIN, 0};
    watched[numWatched++] = {state.powerEvents[0], POLLIN, 0};
    if (state.routeSocket >= 0) watched[numWatched++] = {state.routeSocket, POLLIN, 0};
    if (poll(watched, numWatched, -1) < 0) {
      if (errno == EINTR) continue;
      stopFlag_.fetch_add(1);  // a failed wait ends the watcher, as on every platform
      break;
    }
    if (watched[0].revents != 0) {
      stopFlag_.fetch_add(1);
      break;
    }
    if (watched[1].revents != 0) {
      char events[64];
      const ssize_t numEvents = read(state.powerEvents[0], events, sizeof(events));
      for (ssize_t i = 0; i < numEvents; ++i) SetSleepState(events[i] == kSleepByte);
    }
    if (numWatched > 2 && watched[2].revents != 0) {
      const ssize_t numBytes = recv(state.routeSocket, buffer, sizeof(buffer), 0);
      if (numBytes < 0) {
        // The kernel dropped notifications we were too slow to read: anything may have changed.
        if (errno == ENOBUFS) SignalSessions(GetAllInterfacesChangedMessage());
        continue;
      }
      // One report per interface of the batch: a change arrives as several messages.
      Hashtable<uint32_t, bool> indexes;
      bool anyInterface = false;
      size_t offset = 0;
      while (offset + sizeof(nlmsghdr) <= static_cast<size_t>(numBytes)) {
        nlmsghdr header;
        std::memcpy(&header, buffer + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(header) ||
            offset + header.nlmsg_len > static_cast<size_t>(numBytes))
          break;
        uint32_t index = 0;
        switch (InterfaceIndexOf(header, buffer + offset + NLMSG_HDRLEN,
                                 header.nlmsg_len - NLMSG_HDRLEN, index)) {
          case Subject::kInterface:
            (void)indexes.Put(index, true);
            break;
          case Subject::kAnyInterface:
            anyInterface = true;
            break;
          case Subject::kNothing:
            break;
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
      }
      if (anyInterface) {
        SignalSessions(GetAllInterfacesChangedMessage());
        continue;
      }
      for (auto it = indexes.GetIterator(); it.HasData(); ++it)
        InterfaceChangedCallback(it.GetKey());
    }
  }
}

}  // namespace kit
