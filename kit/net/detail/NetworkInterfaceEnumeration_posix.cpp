/*
 * Builds the platform's interface list from getifaddrs. A first pass groups the getifaddrs entries
 * by adapter name into Adapter records, collecting the IPv4 and IPv6 entries and, on Linux,
 * reading hardware type and MAC address from the AF_PACKET entry. A second pass appends one
 * NetworkInterfaceInfo per address, IPv4 before IPv6 within each adapter, or one address-less
 * entry for an adapter with none. The Adapter records hold pointers into the getifaddrs list, so
 * the list is freed only after the second pass.
 */
#include "kit/net/detail/NetworkInterfaceEnumeration.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef __linux__
#include <linux/if_packet.h>
#include <net/if_arp.h>
#endif

#include "kit/net/detail/SockAddrConversion.h"
#include "kit/net/detail/SocketOps.h"

namespace kit::kit_private::socket_ops {

namespace {

// What one adapter contributes besides its addresses.
struct Adapter {
  std::string name;
  // 0 when if_nametoindex found no index; AppendEntry then uses NO_INTERFACE_INDEX.
  uint32_t index = 0;
  // Taken from the adapter's first entry; later entries do not update it.
  unsigned int flags = 0;
  // The six link-layer bytes packed big-endian into the low 48 bits; 0 when none were read.
  uint64_t macAddress = 0;
  NetworkInterfaceHardwareType hardwareType = NetworkInterfaceHardwareType::Unknown;
  uint32_t mtu = 0;
  // Pointers into the getifaddrs list, valid only until freeifaddrs.
  std::vector<const ifaddrs*> ipv4Entries;
  std::vector<const ifaddrs*> ipv6Entries;
};

// Copies only as many bytes as the family's sockaddr holds into zeroed storage, so nothing beyond
// the entry's own address is read; any family but IPv4 and IPv6 gives the invalid address.
IPAddress AddressOf(const sockaddr* address) {
  if (address == nullptr) return INVALID_IP_ADDRESS;
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  const size_t length = address->sa_family == AF_INET
                            ? sizeof(sockaddr_in)
                            : (address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : 0);
  if (length == 0) return INVALID_IP_ADDRESS;
  std::memcpy(&storage, address, length);
  return sockaddr_conversion::FromSockAddr(storage).GetIPAddress();
}

// Asks for the MTU with SIOCGIFMTU on a short-lived IPv4 datagram socket; a failure or a
// non-positive MTU gives 0.
uint32_t QueryMTU(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  ifreq request;
  std::memset(&request, 0, sizeof(request));
  // The copy stops one byte short, so the memset's zero keeps a long name terminated, cut off.
  std::strncpy(request.ifr_name, name, sizeof(request.ifr_name) - 1);
  const int result = ioctl(fd, SIOCGIFMTU, &request);
  close(fd);
  return result == 0 && request.ifr_mtu > 0 ? static_cast<uint32_t>(request.ifr_mtu) : 0;
}

#ifdef __linux__
// Wi-Fi adapters look like Ethernet at the link layer; the kernel marks them in sysfs.
bool IsWirelessAdapter(const std::string& name) {
  struct stat info;
  const std::string path = "/sys/class/net/" + name + "/wireless";
  return stat(path.c_str(), &info) == 0;
}

NetworkInterfaceHardwareType HardwareTypeOf(unsigned short linkType, const std::string& name) {
  switch (linkType) {
    case ARPHRD_ETHER:
      return IsWirelessAdapter(name) ? NetworkInterfaceHardwareType::WiFi
                                     : NetworkInterfaceHardwareType::Ethernet;
    case ARPHRD_IEEE80211:
      return NetworkInterfaceHardwareType::WiFi;
    case ARPHRD_LOOPBACK:
      return NetworkInterfaceHardwareType::Loopback;
    case ARPHRD_PPP:
      return NetworkInterfaceHardwareType::PointToPoint;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun devices
      return NetworkInterfaceHardwareType::Tunnel;
    default:
      return NetworkInterfaceHardwareType::Other;
  }
}

void ReadLinkLayer(const ifaddrs& entry, Adapter& adapter) {
  const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
  adapter.hardwareType = HardwareTypeOf(link->sll_hatype, adapter.name);
  // Only a six-byte hardware address is taken: bytes 00 11 22 33 44 55 give 0x001122334455. Any
  // other length leaves macAddress at 0.
  if (link->sll_halen == 6) {
    for (int i = 0; i < 6; ++i) adapter.macAddress = (adapter.macAddress << 8) | link->sll_addr[i];
  }
}
#endif

// Linear search by name; a new adapter's index, flags and MTU come from its first entry. The
// returned pointer is used only until the next push_back, which may move the vector's elements.
Adapter* FindOrAddAdapter(std::vector<Adapter>& adapters, const ifaddrs& entry) {
  for (Adapter& adapter : adapters) {
    if (adapter.name == entry.ifa_name) return &adapter;
  }
  Adapter adapter;
  adapter.name = entry.ifa_name;
  adapter.index = if_nametoindex(entry.ifa_name);
  adapter.flags = entry.ifa_flags;
  adapter.mtu = QueryMTU(entry.ifa_name);
  // Loopback is marked from the flags as well, which covers systems without AF_PACKET; on Linux
  // ReadLinkLayer may later set the type from the link type.
  if ((entry.ifa_flags & IFF_LOOPBACK) != 0) {
    adapter.hardwareType = NetworkInterfaceHardwareType::Loopback;
  }
  adapters.push_back(adapter);
  return &adapters.back();
}

Status AppendEntry(const Adapter& adapter, const ifaddrs* entry,
                   Queue<NetworkInterfaceInfo>& results) {
  IPAddress local;
  IPAddress netmask;
  IPAddress broadcast;
  if (entry != nullptr) {
    // if_nametoindex returns 0 when it finds no index, mapped here to NO_INTERFACE_INDEX.
    const uint32_t index = adapter.index != 0 ? adapter.index : NO_INTERFACE_INDEX;
    local = AddressOf(entry->ifa_addr).WithInterfaceIndex(index);
    netmask = AddressOf(entry->ifa_netmask);
    // Only IPv4 entries of broadcast-capable adapters get a broadcast address, since IPv6 has no
    // broadcast.
    if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_addr->sa_family == AF_INET) {
      broadcast = AddressOf(entry->ifa_broadaddr);
    }
  }
  // The same name is passed for the first two NetworkInterfaceInfo arguments.
  const String name(adapter.name.c_str());
  return results.AddTail(NetworkInterfaceInfo(
      name, name, local, netmask, broadcast, (adapter.flags & IFF_UP) != 0,
      (adapter.flags & IFF_RUNNING) != 0, adapter.macAddress, adapter.hardwareType, adapter.mtu));
}

}  // namespace

Status EnumerateNetworkInterfaces(Queue<NetworkInterfaceInfo>& results) {
  ifaddrs* list = nullptr;
  // On failure nothing is appended and errno's status is returned.
  if (getifaddrs(&list) != 0) return ErrorStatus(errno);

  // getifaddrs lists the link-layer entries of all adapters first, then the IPv4 and then the
  // IPv6 addresses; regroup them by adapter in the order the adapters first appear.
  std::vector<Adapter> adapters;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without a name are skipped; an entry without an address still registers its adapter,
    // so adapters without addresses are listed too.
    if (entry->ifa_name == nullptr) continue;
    Adapter* adapter = FindOrAddAdapter(adapters, *entry);
    if (entry->ifa_addr == nullptr) continue;
    switch (entry->ifa_addr->sa_family) {
      case AF_INET:
        adapter->ipv4Entries.push_back(entry);
        break;
      case AF_INET6:
        adapter->ipv6Entries.push_back(entry);
        break;
#ifdef __linux__
      case AF_PACKET:
        ReadLinkLayer(*entry, *adapter);
        break;
#endif
      default:
        break;
    }
  }

  // Every entry is appended even after an AddTail fails; |= keeps any failure in status.
  Status status;
  for (const Adapter& adapter : adapters) {
    for (const ifaddrs* entry : adapter.ipv4Entries) status |= AppendEntry(adapter, entry, results);
    for (const ifaddrs* entry : adapter.ipv6Entries) status |= AppendEntry(adapter, entry, results);
    if (adapter.ipv4Entries.empty() && adapter.ipv6Entries.empty()) {
      status |= AppendEntry(adapter, nullptr, results);
    }
  }
  freeifaddrs(list);
  return status;
}

}  // namespace kit::kit_private::socket_ops
