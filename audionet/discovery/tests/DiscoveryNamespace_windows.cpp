// A Windows program cannot make or change a network namespace, and under wine it cannot run
// `ip`: it asks scripts/netns-control's helper, over a loopback TCP connection, to do it. The
// helper's port is in ORVANE_NETNS_CONTROL, and the token it runs requests for in
// ORVANE_NETNS_CONTROL_TOKEN.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Order matters: winsock2.h before windows.h, the IP Helper headers after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdlib>
#include <string>

#include "audionet/discovery/tests/DiscoveryNamespace.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/IPAddressAndPort.h"

namespace audionet::discovery_testing {

namespace {

// A safety bound for one request: the longest, making a veth pair, takes milliseconds.
constexpr uint64_t kConnectBoundMicros = 10 * 1000 * 1000;
// How long a change may take to be reported: Windows reports within milliseconds.
constexpr DWORD kChangeReportBoundMillis = 2000;

uint16_t HelperPort() {
  const char* port = std::getenv("ORVANE_NETNS_CONTROL");
  if (port == nullptr) return 0;
  const long value = std::strtol(port, nullptr, 10);
  return (value > 0 && value <= 65535) ? static_cast<uint16_t>(value) : 0;
}

// Empty when unset: the helper refuses every request then.
std::string HelperToken() {
  const char* token = std::getenv("ORVANE_NETNS_CONTROL_TOKEN");
  return token != nullptr ? std::string(token) : std::string();
}

// "8.0" under wine, empty on Windows itself.
std::string WineVersion() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return std::string();
  using GetVersionFunction = const char*(CDECL*)();
  // Through the generic function type: FARPROC's own signature does not match.
  const auto getVersion = reinterpret_cast<GetVersionFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "wine_get_version")));
  const char* version = getVersion != nullptr ? getVersion() : nullptr;
  return version != nullptr ? std::string(version) : std::string();
}

}  // namespace

bool RunCommand(const std::string& command) {
  const uint16_t port = HelperPort();
  const std::string token = HelperToken();
  if (port == 0 || token.empty()) return false;
  const kit::ConstSocketRef socket =
      kit::Connect(kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port), kConnectBoundMicros);
  if (!socket) return false;
  const std::string request = token + " " + command + "\n";
  if (kit::SendStreamData(socket, request.data(), static_cast<uint32_t>(request.size()))
          .GetByteCount() != static_cast<int32_t>(request.size())) {
    return false;
  }
  // The answer is the exit status and a newline; the helper closes the connection after it.
  std::string answer;
  char buffer[64];
  while (answer.find('\n') == std::string::npos) {
    const kit::IoResult got = kit::ReceiveStreamData(socket, buffer, sizeof(buffer));
    if (got.GetByteCount() <= 0) return false;
    answer.append(buffer, static_cast<size_t>(got.GetByteCount()));
  }
  return answer == "0\n";
}

bool EnterDiscoveryNamespace(std::string* whyNot) {
  if (std::getenv("ORVANE_NETNS") == nullptr) {
    *whyNot = "joins multicast groups: runs only inside scripts/netns-run (ORVANE_NETNS unset)";
    return false;
  }
  if (HelperPort() == 0 || HelperToken().empty()) {
    *whyNot =
        "changes the namespace from Linux: runs only under scripts/netns-control "
        "(ORVANE_NETNS_CONTROL or ORVANE_NETNS_CONTROL_TOKEN unset)";
    return false;
  }
  if (!RunCommand("reset")) {
    *whyNot = "cannot put the namespace back to its prepared state";
    return false;
  }
  return true;
}

bool CanTakeLoopbackDown(std::string* whyNot) {
  *whyNot = "the namespace's helper is reached over lo, which would answer no more";
  return false;
}

uint32_t InterfaceIndexOf(const std::string& name) {
  // The interface's alias is the name Linux gives it.
  const std::wstring alias(name.begin(), name.end());
  NET_LUID luid;
  NET_IFINDEX index = 0;
  if (ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return 0;
  }
  return index;
}

// The three notifications the kit's watcher registers for, all signalling one event. Armed only
// under wine: Windows always reports.
struct NetworkChangeWitness::Watch {
  std::string wineVersion;
  HANDLE changed = nullptr;
  OVERLAPPED addressChange{};
  HANDLE addressChangeHandle = nullptr;
  HANDLE unicastNotification = nullptr;
  HANDLE interfaceNotification = nullptr;

  static VOID NETIOAPI_API_ UnicastChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW /*row*/,
                                           MIB_NOTIFICATION_TYPE /*type*/) {
    (void)SetEvent(static_cast<Watch*>(context)->changed);
  }
  static VOID NETIOAPI_API_ InterfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW /*row*/,
                                             MIB_NOTIFICATION_TYPE /*type*/) {
    (void)SetEvent(static_cast<Watch*>(context)->changed);
  }
};

NetworkChangeWitness::NetworkChangeWitness() {
  std::string wineVersion = WineVersion();
  if (wineVersion.empty()) return;
  watch_.reset(new Watch);
  watch_->wineVersion = wineVersion;
  watch_->changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  watch_->addressChange.hEvent = watch_->changed;
  (void)NotifyAddrChange(&watch_->addressChangeHandle, &watch_->addressChange);
  (void)NotifyUnicastIpAddressChange(AF_UNSPEC, &Watch::UnicastChanged, watch_.get(), FALSE,
                                     &watch_->unicastNotification);
  (void)NotifyIpInterfaceChange(AF_UNSPEC, &Watch::InterfaceChanged, watch_.get(), FALSE,
                                &watch_->interfaceNotification);
}

NetworkChangeWitness::~NetworkChangeWitness() {
  if (!watch_) return;
  if (watch_->unicastNotification != nullptr) {
    (void)CancelMibChangeNotify2(watch_->unicastNotification);
  }
  if (watch_->interfaceNotification != nullptr) {
    (void)CancelMibChangeNotify2(watch_->interfaceNotification);
  }
  (void)CancelIPChangeNotify(&watch_->addressChange);
  if (watch_->changed != nullptr) (void)CloseHandle(watch_->changed);
}

bool NetworkChangeWitness::Reported(std::string* whyNot) {
  if (!watch_) return true;
  if (WaitForSingleObject(watch_->changed, kChangeReportBoundMillis) == WAIT_OBJECT_0) return true;
  *whyNot = "wine " + watch_->wineVersion +
            " reports no network change: neither NotifyAddrChange nor "
            "NotifyUnicastIpAddressChange nor NotifyIpInterfaceChange was signalled within " +
            std::to_string(kChangeReportBoundMillis) +
            " ms of the change: wine's IP Helper change notifications are stubs "
            "(WINEDEBUG=fixme+iphlpapi names them)";
  return false;
}

}  // namespace audionet::discovery_testing
