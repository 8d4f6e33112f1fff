#ifndef ORVANE_TESTING_SYSTEM_THREADEDCALLBACKMECHANISM_H
#define ORVANE_TESTING_SYSTEM_THREADEDCALLBACKMECHANISM_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kit/system/ICallbackMechanism.h"

namespace orvane {
namespace testing {

// A callback mechanism with a dispatch thread of its own, as a program would have one: each
// signal wakes the thread, which then runs the pending callbacks. The thread starts with the
// object and is joined by its destruction; subscribers unregister before that.
class ThreadedCallbackMechanism : public kit::ICallbackMechanism {
 public:
  ThreadedCallbackMechanism() : thread_([this] { Run(); }) {}
  ~ThreadedCallbackMechanism() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exitRequested_ = true;
    }
    wakeUp_.notify_one();
    thread_.join();
  }
  ThreadedCallbackMechanism(const ThreadedCallbackMechanism&) = delete;
  ThreadedCallbackMechanism& operator=(const ThreadedCallbackMechanism&) = delete;

  bool IsDispatchThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 protected:
  void SignalDispatchThread() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
    }
    wakeUp_.notify_one();
  }

 private:
  void Run() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wakeUp_.wait(lock, [this] { return signalled_ || exitRequested_; });
        if (exitRequested_) return;
        signalled_ = false;
      }
      DispatchCallbacks();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool signalled_ = false;
  bool exitRequested_ = false;
  std::thread thread_;
};

}  // namespace testing
}  // namespace orvane

#endif
