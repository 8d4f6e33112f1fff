#ifndef KIT_SYSTEM_TESTS_TRANSCEIVERTESTSUPPORT_H
#define KIT_SYSTEM_TESTS_TRANSCEIVERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/support/String.h"
#include "kit/system/ICallbackMechanism.h"
#include "kit/system/MessageTransceiverConstants.h"
#include "kit/system/MessageTransceiverThread.h"
#include "testing/reflector/ReflectServerTestSupport.h"

namespace kit {
namespace transceiver_test {

// The owner's callback mechanism, with the test's own thread as the dispatch thread: a signal
// only wakes the test, which dispatches when it waits for events.
class TestCallbackMechanism : public ICallbackMechanism {
 public:
  // Waits for a signal not yet answered (up to the safety bound), then dispatches.
  bool DispatchWhenSignalled() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!signalled_.wait_for(lock, orvane::testing::kSafetyBound,
                               [this] { return numSignals_ > numAnswered_; })) {
        return false;
      }
      numAnswered_ = numSignals_;
    }
    DispatchCallbacks();
    return true;
  }

 protected:
  void SignalDispatchThread() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++numSignals_;
    signalled_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  uint64_t numSignals_ = 0;
  uint64_t numAnswered_ = 0;
};

// One event as the owner received it.
struct Event {
  uint32_t what = 0;
  MessageRef msg;  // null for a null event
  std::string from;  // "sfrm" items joined by ","

  std::string FromItem(uint32_t index) const {
    String text;
    if (!msg || msg->FindString(MTT_NAME_FROM_SESSION, index, text).IsError()) return "<none>";
    return text.StdString();
  }
};

inline std::string CodeText(uint32_t what) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((what >> shift) & 0xFF);
  return text;
}

// A transceiver whose events are recorded on the test's thread through the mechanism.
class TestOwner : public MessageTransceiverThread {
 public:
  explicit TestOwner(TestCallbackMechanism& mechanism)
      : MessageTransceiverThread(&mechanism), mechanism_(mechanism) {}
  ~TestOwner() override {
    (void)SetCallbackMechanism(nullptr);
    ShutdownInternalThread(true);
  }

  // The next event in order, dispatching as signals come; what 0 after the safety bound.
  Event NextEvent() {
    while (next_ >= events_.size()) {
      if (!mechanism_.DispatchWhenSignalled()) return Event();
    }
    return events_[next_++];
  }
  // The codes of the next n events.
  std::vector<std::string> NextCodes(size_t n) {
    std::vector<std::string> codes;
    for (size_t i = 0; i < n; ++i) codes.push_back(CodeText(NextEvent().what));
    return codes;
  }
  // Skips events until one with that code (which it returns); what 0 when none came.
  Event SkipToEvent(uint32_t what) {
    while (true) {
      const Event event = NextEvent();
      if (event.what == what || event.what == 0) return event;
    }
  }
  // Events received and not yet taken by NextEvent.
  size_t GetNumUntaken() const { return events_.size() - next_; }

 protected:
  void MessageReceivedFromInternalThread(const MessageRef& msg, uint32_t /*numLeft*/) override {
    Event event;
    event.msg = msg;
    event.what = msg ? msg->what : 0xFFFFFFFFu;
    String text;
    for (uint32_t i = 0; msg && msg->FindString(MTT_NAME_FROM_SESSION, i, text).IsOK(); ++i) {
      if (i > 0) event.from += ",";
      event.from += text.StdString();
    }
    events_.push_back(event);
  }

 private:
  TestCallbackMechanism& mechanism_;
  std::vector<Event> events_;
  size_t next_ = 0;
};

}  // namespace transceiver_test
}  // namespace kit

#endif
