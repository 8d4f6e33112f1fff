#ifndef KIT_SYSTEM_THREAD_H
#define KIT_SYSTEM_THREAD_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/support/Clock.h"
#include "kit/support/Mutex.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/system/ICallbackMechanism.h"
#include "kit/system/ICallbackSubscriber.h"

namespace kit {

// A thread owned by an object, with two mutex-guarded Message queues between the owner and the
// internal thread: commands (owner -> thread) and replies (thread -> owner). A side whose queue
// turns non-empty is woken by one byte over a connected socket pair, so either side can wait for
// its queue in a socket wait together with its other sockets. A null MessageRef in the command
// queue asks the internal thread to end.
//
// The owner starts and stops the thread; subclasses replace InternalThreadEntry (the default
// loop hands every command to MessageReceivedFromOwner until the null one arrives).
//
// The thread runs the object's virtual functions, so it must have ended before any part of the
// object goes: a subclass that starts it joins it in its own destructor
// (ShutdownInternalThread(true)), and the owner of a plain Thread does so before destroying it.
// The base destructor asserts that: by then the subclass's members and vtable are gone, and a
// thread still running would call into them.
//
// A priority set before the start is applied by the new thread to itself as it begins, and so
// is the thread's name: every thread carries a short name of its own, which debuggers and
// process lists (top -H) show, so that a person can tell the threads apart and see which part
// costs CPU. Names keep at most kMaxThreadNameLength bytes (Linux's limit); longer ones are cut.
//
// Replies can also come to the owner by callback: with a callback mechanism (given at
// construction or later through SetCallbackMechanism) every signal to the owner also asks the
// mechanism for a callback, and DispatchCallbacks, on the mechanism's dispatch thread, hands every
// queued reply to MessageReceivedFromInternalThread. A subclass that consumes replies that way
// unregisters in its own destructor (SetCallbackMechanism(nullptr)), so that no callback runs
// into its members while they go.
//
// Queuing fails visibly: "Out of Memory" when the queue cannot grow, and "Bad Object" for a
// command sent after the internal thread has stopped taking commands (its body has returned, or
// it said so through StopAcceptingCommands) and before it was joined, since such a command
// would never be executed.
class Thread : public ICallbackSubscriber {
 public:
  // Scheduling priorities, lowest first. PRIORITY_UNSPECIFIED leaves the thread as the system
  // makes it (the priority of the thread that starts it).
  enum {
    PRIORITY_UNSPECIFIED = -1,
    PRIORITY_IDLE = 0,
    PRIORITY_LOWEST,
    PRIORITY_LOWER,
    PRIORITY_LOW,
    PRIORITY_NORMAL,
    PRIORITY_HIGH,
    PRIORITY_HIGHER,
    PRIORITY_HIGHEST,
    PRIORITY_TIMECRITICAL,
    NUM_PRIORITIES
  };

  static constexpr uint32_t kMaxThreadNameLength = 15;

  // name: the thread's name (see above). The mechanism, when given, brings the replies to its
  // dispatch thread (see above).
  explicit Thread(const char* name, ICallbackMechanism* mechanism = nullptr);
  // Asserts that no thread runs or waits to be joined.
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // "Bad Object" while a thread runs already; the socket pair's error when it cannot be made.
  // Commands queued before the start are taken by the new thread (it is signalled once for
  // them).
  virtual Status StartInternalThread();
  // Does nothing unless the thread runs. Queues the stop request and, when asked to, joins the
  // thread; the running flag is cleared after the join.
  virtual void ShutdownInternalThread(bool waitForThread = true);
  // Joins a thread asked to stop earlier; "Bad Object" when none was started.
  Status WaitForInternalThreadToExit();

  // Chooses the priority of the next start (a running thread keeps the one it has). "Bad
  // Argument" for a level outside the list; "Access Denied" when this process may not raise a
  // thread that high (commonly so for levels above normal without privileges): the priority is
  // then left as it was and the thread can still be started.
  Status SetThreadPriority(int priority);
  int GetThreadPriority() const { return priority_.load(std::memory_order_acquire); }

  // The name as kept (cut to kMaxThreadNameLength bytes).
  const char* GetThreadName() const { return name_; }

  // Set before the OS thread exists, cleared after its join.
  bool IsInternalThreadRunning() const { return running_.load(std::memory_order_acquire); }

  // Appends to the queue; wakes the other side only when that queue went from empty to one
  // entry. "Out of Memory" when the append failed; for commands also "Bad Object" when the
  // internal thread no longer takes commands (see above). The Message is taken by value and
  // moved into the queue, so that a caller that passes its last reference keeps none: the
  // other side may then be the last to release the Message, on its own thread.
  Status SendMessageToThread(MessageRef msg);
  Status SendMessageToOwner(MessageRef msg);

  // Drain pending wake-up bytes, then take the oldest entry (a null entry counts); wait until
  // wakeUpTime (GetMonotonicMicros clock) while the queue is empty: "Timed Out" afterwards, at
  // once for 0. optRetNumLeft gets the number of entries still queued.
  Status WaitForNextMessageFromOwner(MessageRef& retMsg, uint64_t wakeUpTime = TIME_NEVER,
                                     uint32_t* optRetNumLeft = nullptr);
  Status GetNextReplyFromInternalThread(MessageRef& retMsg, uint64_t wakeUpTime = 0,
                                        uint32_t* optRetNumLeft = nullptr);

  // The two ends of the wake-up socket pair, made (non-blocking) on first demand; empty
  // references carrying the system's reason when the pair cannot be made.
  ConstSocketRef GetInternalThreadWakeupSocket();
  ConstSocketRef GetOwnerWakeupSocket();
  // Closes both ends; a later demand makes a new pair.
  void CloseSockets();

  // On the callback mechanism's dispatch thread: takes every queued reply, oldest first, and
  // hands each to MessageReceivedFromInternalThread with the number still queued.
  void DispatchCallbacks(uint32_t eventBits) override;

 protected:
  // A reply taken by DispatchCallbacks; the default ignores it.
  virtual void MessageReceivedFromInternalThread(const MessageRef& msg, uint32_t numLeft);
  // On the internal thread: from now until the next start, commands are refused ("Bad Object")
  // because nothing will take them. Called for every thread when its body returns; a body
  // that stops taking commands earlier says so itself.
  void StopAcceptingCommands();

  // The thread's body; the default loop ends at the null command.
  virtual void InternalThreadEntry();
  // A command taken by the default loop; the default ignores it.
  virtual void MessageReceivedFromOwner(const MessageRef& msg, uint32_t numLeft);
  // One byte 'S' towards the side's socket (a send interrupted by a signal is retried inside
  // the socket layer).
  virtual void SignalInternalThread();
  virtual void SignalOwner();

 private:
  struct MessageQueue {
    Mutex lock;
    Queue<MessageRef> entries;
    // Commands only: set while the internal thread takes no more (guarded by lock).
    bool closed = false;
  };

  Status EnsureSocketPair();
  ConstSocketRef GetSocket(bool internalEnd);
  Status TakeNext(MessageQueue& queue, bool internalEnd, MessageRef& retMsg, uint64_t wakeUpTime,
                  uint32_t* optRetNumLeft);
  void SendWakeupByte(bool towardsInternalEnd);
  static Status Append(MessageQueue& queue, MessageRef&& msg, bool& retWasEmpty);

  // Runs on the new thread: the name and the chosen priority, then the body.
  void RunInternalThread();

  char name_[kMaxThreadNameLength + 1] = {};
  std::atomic<bool> running_{false};
  std::atomic<int> priority_{PRIORITY_UNSPECIFIED};
  std::thread thread_;
  MessageQueue commands_;
  MessageQueue replies_;
  Mutex socketLock_;
  ConstSocketRef ownerEnd_;
  ConstSocketRef internalEnd_;
};

}  // namespace kit

#endif
