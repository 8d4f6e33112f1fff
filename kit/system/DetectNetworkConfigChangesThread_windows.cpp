// The watcher's operating-system sources on Windows: overlapped NotifyAddrChange (any address
// changed), the unicast-address and interface change notifications (by interface index), and
// WM_POWERBROADCAST to a hidden window owned by the watcher thread (sleep and wake).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Order matters: winsock2.h before windows.h, the IP Helper headers after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <cstring>

#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/system/DetectNetworkConfigChangesThread.h"

namespace kit {

namespace {

constexpr const char* kWindowClassName = "DetectNetworkConfigChangesThread_HiddenWndClass";
constexpr const char* kMenuName = "DetectNetworkConfigChangesThread_MainMenu";

const char* LastErrorText() {
  const char* text = std::strerror(WSAGetLastError());
  return text != nullptr ? text : "OK";
}

}  // namespace

struct DetectNetworkConfigChangesThread::PlatformState {
  HANDLE stopEvent = nullptr;
  // Signalled by the watcher once its window and notifications are in place, so that a start
  // returns only when events can be received (and power events posted).
  HANDLE readyEvent = nullptr;
  // Set by the watcher thread once its window exists; read by PostPowerEvent.
  std::atomic<HWND> window{nullptr};

  ~PlatformState() {
    if (stopEvent != nullptr) (void)CloseHandle(stopEvent);
    if (readyEvent != nullptr) (void)CloseHandle(readyEvent);
  }

  static LRESULT CALLBACK HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static VOID NETIOAPI_API_ UnicastAddressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                                  MIB_NOTIFICATION_TYPE type);
  static VOID NETIOAPI_API_ InterfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW row,
                                             MIB_NOTIFICATION_TYPE type);
};

LRESULT CALLBACK DetectNetworkConfigChangesThread::PlatformState::HiddenWindowProc(HWND window,
                                                                                   UINT message,
                                                                                   WPARAM wParam,
                                                                                   LPARAM lParam) {
  if (message == WM_POWERBROADCAST) {
    auto* watcher = reinterpret_cast<DetectNetworkConfigChangesThread*>(
        GetWindowLongPtrA(window, GWLP_USERDATA));
    if (watcher != nullptr) {
      switch (wParam) {
        case PBT_APMQUERYSUSPEND:
        case PBT_APMSUSPEND:
          watcher->SetSleepState(true);
          break;
        case PBT_APMQUERYSUSPENDFAILED:
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMEAUTOMATIC:
          watcher->SetSleepState(false);
          break;
        default:
          break;
      }
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

VOID NETIOAPI_API_ DetectNetworkConfigChangesThread::PlatformState::UnicastAddressChanged(
    PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE /*type*/) {
  if (row != nullptr) {
    static_cast<DetectNetworkConfigChangesThread*>(context)->InterfaceChangedCallback(
        static_cast<uint32_t>(row->InterfaceIndex));
  }
}

VOID NETIOAPI_API_ DetectNetworkConfigChangesThread::PlatformState::InterfaceChanged(
    PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE /*type*/) {
  if (row != nullptr) {
    static_cast<DetectNetworkConfigChangesThread*>(context)->InterfaceChangedCallback(
        static_cast<uint32_t>(row->InterfaceIndex));
  }
}

void DetectNetworkConfigChangesThread::PlatformStateDeleter::operator()(
    PlatformState* state) const {
  delete state;
}

Status DetectNetworkConfigChangesThread::StartInternalThread() {
  if (IsInternalThreadRunning()) return BadObject;
  platform_.reset();  // left by a run that was stopped without waiting
  platform_ = KIT_NEW_UNIQUE(PlatformState)<PlatformStateDeleter>();
  if (!platform_) return OutOfMemory;
  platform_->stopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  platform_->readyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (platform_->stopEvent == nullptr || platform_->readyEvent == nullptr) {
    platform_.reset();
    return Status("CreateEvent() failed");
  }
  stopFlag_.store(0);
  const Status status = Thread::StartInternalThread();
  if (status.IsError()) {
    stopFlag_.fetch_add(1);
    platform_.reset();
    return status;
  }
  (void)WaitForSingleObject(platform_->readyEvent, INFINITE);
  return StatusOK;
}

void DetectNetworkConfigChangesThread::ShutdownInternalThread(bool waitForThread) {
  if (!IsInternalThreadRunning()) return;
  stopFlag_.fetch_add(1);
  if (platform_ != nullptr) (void)SetEvent(platform_->stopEvent);
  Thread::ShutdownInternalThread(waitForThread);
  // The stop event is closed only once the thread no longer waits on it.
  if (waitForThread) platform_.reset();
}

Status DetectNetworkConfigChangesThread::PostPowerEvent(bool aboutToSleep) {
  if (platform_ == nullptr) return BadObject;
  const HWND window = platform_->window.load();
  if (window == nullptr) return Unimplemented;  // no window: this watcher hears no power events
  const WPARAM event = aboutToSleep ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC;
  return PostMessageA(window, WM_POWERBROADCAST, event, 0) ? StatusOK : IOError;
}

void DetectNetworkConfigChangesThread::InternalThreadEntry() {
  PlatformState& state = *platform_;

  WNDCLASSA windowClass;
  std::memset(&windowClass, 0, sizeof(windowClass));
  windowClass.style = 0;
  windowClass.lpfnWndProc = &PlatformState::HiddenWindowProc;
  windowClass.hInstance = nullptr;
  windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszMenuName = kMenuName;
  windowClass.lpszClassName = kWindowClassName;
  (void)RegisterClassA(&windowClass);  // fails harmlessly when an earlier run registered it

  HWND window = CreateWindowExA(0, kWindowClassName, "", WS_OVERLAPPEDWINDOW, -1, -1, 0, 0, nullptr,
                                nullptr, nullptr, nullptr);
  if (window != nullptr) {
    (void)SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    state.window.store(window);
  } else {
    KIT_LOG(LogLevel::Error,
            "DetectNetworkConfigChangesThread::InternalThreadEntry():  CreateWindow() failed! "
            "[%s]\n",
            LastErrorText());
  }

  HANDLE unicastHandle = nullptr;
  HANDLE interfaceHandle = nullptr;
  const bool unicastRegistered =
      NotifyUnicastIpAddressChange(AF_UNSPEC, &PlatformState::UnicastAddressChanged, this, FALSE,
                                   &unicastHandle) == NO_ERROR;
  const bool interfaceRegistered =
      NotifyIpInterfaceChange(AF_UNSPEC, &PlatformState::InterfaceChanged, this, FALSE,
                              &interfaceHandle) == NO_ERROR;
  (void)SetEvent(state.readyEvent);

  OVERLAPPED overlap;
  std::memset(&overlap, 0, sizeof(overlap));
  overlap.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (overlap.hEvent == nullptr) {
    KIT_LOG(LogLevel::Error, "DetectNetworkConfigChangesThread:  CreateEvent() failed [%s]\n",
            LastErrorText());
  } else {
    while (stopFlag_.load() == 0) {
      HANDLE ignoredHandle = nullptr;
      const DWORD notifyResult = NotifyAddrChange(&ignoredHandle, &overlap);
      // A pending request is the normal answer; it comes back as the result itself, and the
      // thread's last error need not say so as well.
      const bool pending =
          notifyResult == ERROR_IO_PENDING || WSAGetLastError() == ERROR_IO_PENDING;
      if (notifyResult != NO_ERROR && !pending) {
        KIT_LOG(LogLevel::Error,
                "DetectNetworkConfigChangesThread:  NotifyAddrChange() failed, code %i (%i) "
                "[%s]\n",
                static_cast<int>(notifyResult), WSAGetLastError(), LastErrorText());
        break;
      }

      HANDLE events[2] = {overlap.hEvent, state.stopEvent};
      DWORD waitResult;
      if (window != nullptr) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) (void)DispatchMessageA(&message);
        waitResult = MsgWaitForMultipleObjects(2, events, FALSE, INFINITE, QS_ALLINPUT);
      } else {
        waitResult = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      }

      if (waitResult == WAIT_OBJECT_0) {
        SignalSessions(GetAllInterfacesChangedMessage());
      } else if (window != nullptr && waitResult == WAIT_OBJECT_0 + 2) {
        // Window input: the next iteration dispatches it.
      } else {
        (void)CancelIPChangeNotify(&overlap);
        stopFlag_.fetch_add(1);
      }
    }
    (void)CloseHandle(overlap.hEvent);
  }

  // CancelMibChangeNotify2 waits for callbacks in progress, which take the registry lock; the
  // watcher is retired outside that lock, so this cannot wait for ever.
  if (interfaceRegistered) (void)CancelMibChangeNotify2(interfaceHandle);
  if (unicastRegistered) (void)CancelMibChangeNotify2(unicastHandle);
  if (window != nullptr) {
    state.window.store(nullptr);
    (void)DestroyWindow(window);
  }
}

}  // namespace kit
