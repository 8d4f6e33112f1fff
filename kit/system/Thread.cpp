#include "kit/system/Thread.h"

#include <system_error>

#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/Log.h"
#include "kit/system/detail/ThreadNameOps.h"
#include "kit/system/detail/ThreadPriorityOps.h"

namespace kit {

namespace {

// Wake-up bytes are only counted as "something happened"; one read drains a burst of them.
constexpr uint32_t kWakeupDrainBytes = 256;
constexpr char kWakeupByte = 'S';

// Cut to the limit without splitting a UTF-8 character.
void CopyThreadName(const char* name, char (&retName)[Thread::kMaxThreadNameLength + 1]) {
  uint32_t length = 0;
  if (name != nullptr) {
    while (length < Thread::kMaxThreadNameLength && name[length] != '\0') ++length;
    if (name[length] != '\0') {
      // Continuation bytes (10xxxxxx) belong to the character cut off after them.
      while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    for (uint32_t i = 0; i < length; ++i) retName[i] = name[i];
  }
  retName[length] = '\0';
}

}  // namespace

Thread::Thread(const char* name, ICallbackMechanism* mechanism) : ICallbackSubscriber(mechanism) {
  CopyThreadName(name, name_);
}

Thread::~Thread() {
  // A callback running now would use the queues below; wait for it and let no other begin.
  (void)SetCallbackMechanism(nullptr);
  // Stopping the thread here would be too late: it may be inside a subclass's function right now.
  KIT_ASSERT(!thread_.joinable(), "Thread destroyed while its internal thread still runs");
}

Status Thread::StartInternalThread() {
  if (IsInternalThreadRunning() || thread_.joinable()) return BadObject;
  const Status pairStatus = EnsureSocketPair();
  if (pairStatus.IsError()) return pairStatus;

  bool commandsWaiting = false;
  {
    MutexGuard guard(commands_.lock);
    commands_.closed = false;
    commandsWaiting = commands_.entries.HasItems();
  }
  running_.store(true, std::memory_order_release);
  // std::thread reports a failed start by exception; the kit's callers expect a Status.
  try {
    thread_ = std::thread([this] { RunInternalThread(); });
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return Status("Thread creation failed");
  }
  // Their wake-up byte may have gone to a socket pair that has been replaced since.
  if (commandsWaiting) SignalInternalThread();
  return StatusOK;
}

Status Thread::SetThreadPriority(int priority) {
  if (priority < PRIORITY_UNSPECIFIED || priority >= NUM_PRIORITIES) return BadArgument;
  if (priority != PRIORITY_UNSPECIFIED) {
    const Status allowed = ::kit_private::CheckThreadPriorityAllowed(priority);
    if (allowed.IsError()) return allowed;
  }
  priority_.store(priority, std::memory_order_release);
  return StatusOK;
}

void Thread::RunInternalThread() {
  if (name_[0] != '\0') ::kit_private::ApplyNameToCurrentThread(name_);
  const int priority = GetThreadPriority();
  if (priority != PRIORITY_UNSPECIFIED) {
    const Status status = ::kit_private::ApplyPriorityToCurrentThread(priority);
    // Allowed when it was chosen, so a refusal now is unexpected; the thread runs anyway.
    if (status.IsError()) {
      KIT_LOG(LogLevel::Warning, "Thread:  Couldn't apply thread priority %i [%s]\n", priority,
              status.GetText());
    }
  }
  InternalThreadEntry();
  StopAcceptingCommands();
}

void Thread::StopAcceptingCommands() {
  MutexGuard guard(commands_.lock);
  commands_.closed = true;
}

void Thread::ShutdownInternalThread(bool waitForThread) {
  if (!IsInternalThreadRunning()) return;
  (void)SendMessageToThread(MessageRef());
  if (waitForThread) (void)WaitForInternalThreadToExit();
}

Status Thread::WaitForInternalThreadToExit() {
  if (!thread_.joinable()) return BadObject;
  if (thread_.get_id() == std::this_thread::get_id()) return BadObject;  // would join itself
  thread_.join();
  {
    // Joined: commands wait for the next start again.
    MutexGuard guard(commands_.lock);
    commands_.closed = false;
  }
  running_.store(false, std::memory_order_release);
  CloseSockets();
  return StatusOK;
}

Status Thread::Append(MessageQueue& queue, MessageRef&& msg, bool& retWasEmpty) {
  MutexGuard guard(queue.lock);
  // Closed between the end of a run and the join: nothing would ever take the entry.
  if (queue.closed) return BadObject;
  retWasEmpty = queue.entries.IsEmpty();
  return queue.entries.AddTail(std::move(msg));
}

Status Thread::SendMessageToThread(MessageRef msg) {
  bool wasEmpty = false;
  const Status status = Append(commands_, std::move(msg), wasEmpty);
  if (status.IsError()) return status;
  if (wasEmpty) SignalInternalThread();
  return StatusOK;
}

Status Thread::SendMessageToOwner(MessageRef msg) {
  bool wasEmpty = false;
  const Status status = Append(replies_, std::move(msg), wasEmpty);
  if (status.IsError()) return status;
  if (wasEmpty) SignalOwner();
  return StatusOK;
}

Status Thread::WaitForNextMessageFromOwner(MessageRef& retMsg, uint64_t wakeUpTime,
                                           uint32_t* optRetNumLeft) {
  return TakeNext(commands_, true, retMsg, wakeUpTime, optRetNumLeft);
}

Status Thread::GetNextReplyFromInternalThread(MessageRef& retMsg, uint64_t wakeUpTime,
                                              uint32_t* optRetNumLeft) {
  return TakeNext(replies_, false, retMsg, wakeUpTime, optRetNumLeft);
}

Status Thread::TakeNext(MessageQueue& queue, bool internalEnd, MessageRef& retMsg,
                        uint64_t wakeUpTime, uint32_t* optRetNumLeft) {
  const ConstSocketRef socket = GetSocket(internalEnd);
  while (true) {
    if (socket) {
      char drain[kWakeupDrainBytes];
      (void)ReceiveStreamData(socket, drain, sizeof(drain));
    }
    {
      MutexGuard guard(queue.lock);
      if (queue.entries.HasItems()) {
        (void)queue.entries.RemoveHead(&retMsg);
        if (optRetNumLeft != nullptr) *optRetNumLeft = queue.entries.GetNumItems();
        return StatusOK;
      }
    }
    if (GetMonotonicMicros() >= wakeUpTime || !socket) return TimedOut;
    // A byte sent after the queue was found empty makes the socket readable, so no wake-up is
    // lost between the check above and this wait.
    SocketWaitSet waitSet;
    (void)waitSet.WatchForRead(socket);
    const Status waitStatus = waitSet.WaitForEvents(wakeUpTime);
    if (waitStatus.IsError()) return waitStatus;
  }
}

void Thread::InternalThreadEntry() {
  while (true) {
    MessageRef msg;
    uint32_t numLeft = 0;
    if (WaitForNextMessageFromOwner(msg, TIME_NEVER, &numLeft).IsError()) break;
    if (!msg) break;
    MessageReceivedFromOwner(msg, numLeft);
  }
}

void Thread::MessageReceivedFromOwner(const MessageRef& /*msg*/, uint32_t /*numLeft*/) {}

void Thread::SignalInternalThread() { SendWakeupByte(true); }

void Thread::SignalOwner() {
  SendWakeupByte(false);
  RequestCallback();
}

void Thread::DispatchCallbacks(uint32_t /*eventBits*/) {
  while (true) {
    MessageRef msg;
    uint32_t numLeft = 0;
    if (GetNextReplyFromInternalThread(msg, 0, &numLeft).IsError()) return;
    MessageReceivedFromInternalThread(msg, numLeft);
  }
}

void Thread::MessageReceivedFromInternalThread(const MessageRef& /*msg*/, uint32_t /*numLeft*/) {}

void Thread::SendWakeupByte(bool towardsInternalEnd) {
  // A byte written on one end becomes readable on the other.
  const ConstSocketRef socket = GetSocket(!towardsInternalEnd);
  if (socket) (void)SendStreamData(socket, &kWakeupByte, 1);
}

Status Thread::EnsureSocketPair() {
  MutexGuard guard(socketLock_);
  if (ownerEnd_ && internalEnd_) return StatusOK;
  ConstSocketRef ownerEnd;
  ConstSocketRef internalEnd;
  const Status status = CreateSocketPair(ownerEnd, internalEnd);
  if (status.IsError()) return status;
  ownerEnd_ = ownerEnd;
  internalEnd_ = internalEnd;
  return StatusOK;
}

ConstSocketRef Thread::GetSocket(bool internalEnd) {
  const Status status = EnsureSocketPair();
  if (status.IsError()) return ConstSocketRef(status);  // the system's reason travels on
  MutexGuard guard(socketLock_);
  return internalEnd ? internalEnd_ : ownerEnd_;
}

ConstSocketRef Thread::GetInternalThreadWakeupSocket() { return GetSocket(true); }

ConstSocketRef Thread::GetOwnerWakeupSocket() { return GetSocket(false); }

void Thread::CloseSockets() {
  MutexGuard guard(socketLock_);
  ownerEnd_.Reset();
  internalEnd_.Reset();
}

}  // namespace kit
