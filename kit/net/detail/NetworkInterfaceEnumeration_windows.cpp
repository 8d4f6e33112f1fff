/*
 * Lists the machine's network adapters with GetAdaptersAddresses and appends one
 * NetworkInterfaceInfo per convertible unicast address to the caller's queue, or one address-less
 * entry for an adapter with no unicast list. EnumerateNetworkInterfaces owns the listing buffer
 * and grows it while the system says it is too small, then hands each adapter record to
 * AppendAdapter. AppendAdapter converts the adapter's fields with the helpers above it: AddressOf
 * for socket addresses, NetmaskOf for on-link prefix lengths, Utf8Of for the wide description and
 * HardwareTypeOf for the interface type. Entries appended before a failure stay in the queue.
 */
#include "kit/net/detail/NetworkInterfaceEnumeration.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "kit/net/detail/SockAddrConversion.h"
#include "kit/net/detail/SocketOps.h"

namespace kit::kit_private::socket_ops {

namespace {

// GetAdaptersAddresses asks for a bigger buffer when adapters appear between two calls; a few
// attempts always suffice in practice.
constexpr int kMaxListingAttempts = 4;
// First guess only: when it is too small, GetAdaptersAddresses writes the size it needs into
// bufferSize for the next attempt.
constexpr ULONG kInitialBufferSize = 16 * 1024;

// Copies into zeroed storage because the adapter's sockaddr may be shorter than sockaddr_storage,
// which FromSockAddr reads by family; a null pointer or a length that is not positive or exceeds
// sockaddr_storage gives INVALID_IP_ADDRESS. The port is dropped.
IPAddress AddressOf(const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr || address.iSockaddrLength <= 0 ||
      static_cast<size_t>(address.iSockaddrLength) > sizeof(sockaddr_storage)) {
    return INVALID_IP_ADDRESS;
  }
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  std::memcpy(&storage, address.lpSockaddr, static_cast<size_t>(address.iSockaddrLength));
  return sockaddr_conversion::FromSockAddr(storage).GetIPAddress();
}

// The netmask of a prefix length, in the address's family.
IPAddress NetmaskOf(bool ipv4, uint8_t prefixLength) {
  if (ipv4) {
    // Prefix 24 gives ~((1 << 8) - 1) = 0xFFFFFF00; 0 and 32 or more are handled apart because a
    // shift by 32 is undefined for a 32-bit value.
    const uint32_t bits = prefixLength == 0    ? 0u
                          : prefixLength >= 32 ? 0xFFFFFFFFu
                                               : ~((1u << (32 - prefixLength)) - 1u);
    return IPAddress::FromIPv4(bits);
  }
  auto maskOf = [](int length) -> uint64_t {
    if (length <= 0) return 0;
    if (length >= 64) return ~0ULL;
    return ~((1ULL << (64 - length)) - 1ULL);
  };
  // The first argument takes the first 64 prefix bits and the second the rest: prefix 72 gives all
  // ones and maskOf(8) = 0xFF00000000000000; a prefix under 64 makes the second length negative,
  // hence 0.
  return IPAddress(maskOf(prefixLength), maskOf(prefixLength - 64));
}

String Utf8Of(const wchar_t* text) {
  if (text == nullptr) return String();
  // With length -1 the count includes the terminator, so 0 (failure) and 1 (empty text) both give
  // an empty String.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return String();
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], length, nullptr, nullptr);
  bytes.resize(static_cast<size_t>(length - 1));  // without the terminator
  return String(std::move(bytes));
}

NetworkInterfaceHardwareType HardwareTypeOf(IFTYPE type) {
  switch (type) {
    case IF_TYPE_ETHERNET_CSMACD:
      return NetworkInterfaceHardwareType::Ethernet;
    case IF_TYPE_IEEE80211:
      return NetworkInterfaceHardwareType::WiFi;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      return NetworkInterfaceHardwareType::Loopback;
    case IF_TYPE_TUNNEL:
      return NetworkInterfaceHardwareType::Tunnel;
    case IF_TYPE_PPP:
      return NetworkInterfaceHardwareType::PointToPoint;
    default:
      return NetworkInterfaceHardwareType::Other;
  }
}

Status AppendAdapter(const IP_ADAPTER_ADDRESSES& adapter, Queue<NetworkInterfaceInfo>& results) {
  const String name(adapter.AdapterName);
  const String description = Utf8Of(adapter.Description);
  // The IPv6 index wins over the IPv4 one, and the chosen index is attached to every address of
  // the adapter, IPv4 ones included.
  const uint32_t index = adapter.Ipv6IfIndex != 0 ? adapter.Ipv6IfIndex
                         : adapter.IfIndex != 0   ? adapter.IfIndex
                                                  : NO_INTERFACE_INDEX;
  const bool linkUp = adapter.OperStatus == IfOperStatusUp;
  uint64_t macAddress = 0;
  // Packs the six bytes big-endian into the low 48 bits, the first byte ending in bits 40 to 47;
  // any other length leaves 0.
  if (adapter.PhysicalAddressLength == 6) {
    for (int i = 0; i < 6; ++i) macAddress = (macAddress << 8) | adapter.PhysicalAddress[i];
  }
  const NetworkInterfaceHardwareType hardwareType = HardwareTypeOf(adapter.IfType);
  const uint32_t mtu = adapter.Mtu;

  if (adapter.FirstUnicastAddress == nullptr) {
    // An adapter without an address counts as disabled; every listed address counts as enabled.
    return results.AddTail(NetworkInterfaceInfo(name, description, INVALID_IP_ADDRESS,
                                                INVALID_IP_ADDRESS, INVALID_IP_ADDRESS, false,
                                                linkUp, macAddress, hardwareType, mtu));
  }
  // Addresses that fail conversion are skipped without an entry, so an adapter whose every address
  // fails adds nothing.
  for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter.FirstUnicastAddress; unicast != nullptr;
       unicast = unicast->Next) {
    const IPAddress address = AddressOf(unicast->Address);
    if (!address.IsValid()) continue;
    const bool ipv4 = address.IsIPv4();
    const IPAddress netmask = NetmaskOf(ipv4, unicast->OnLinkPrefixLength);
    IPAddress broadcast;
    if (ipv4 && hardwareType != NetworkInterfaceHardwareType::Loopback) {
      broadcast =
          IPAddress::FromIPv4(address.GetIPv4AddressAsUint32() | ~netmask.GetIPv4AddressAsUint32());
    }
    const Status status = results.AddTail(
        NetworkInterfaceInfo(name, description, address.WithInterfaceIndex(index), netmask,
                             broadcast, true, linkUp, macAddress, hardwareType, mtu));
    if (status.IsError()) return status;
  }
  return StatusOK;
}

}  // namespace

// Appends after whatever results already holds; on an error, entries already added remain.
Status EnumerateNetworkInterfaces(Queue<NetworkInterfaceInfo>& results) {
  const ULONG listingFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG bufferSize = kInitialBufferSize;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // Each attempt allocates a fresh buffer of the size the previous call asked for; if every
  // attempt overflows, ERROR_BUFFER_OVERFLOW falls through to the error return below.
  for (int attempt = 0; attempt < kMaxListingAttempts && result == ERROR_BUFFER_OVERFLOW;
       ++attempt) {
    buffer.reset(new (std::nothrow) unsigned char[bufferSize]);
    if (!buffer) return OutOfMemory;
    result =
        GetAdaptersAddresses(AF_UNSPEC, listingFlags, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &bufferSize);
  }
  if (result == ERROR_NO_DATA) return StatusOK;  // no adapters at all
  if (result != NO_ERROR) return ErrorStatus(static_cast<int>(result));

  // Every adapter record and its linked lists live inside buffer, so the walk must finish before
  // buffer is freed on return.
  for (const IP_ADAPTER_ADDRESSES* adapter =
           reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
       adapter != nullptr; adapter = adapter->Next) {
    const Status status = AppendAdapter(*adapter, results);
    if (status.IsError()) return status;
  }
  return StatusOK;
}

}  // namespace kit::kit_private::socket_ops
