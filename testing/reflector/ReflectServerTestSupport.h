#ifndef ORVANE_TESTING_REFLECTOR_REFLECTSERVERTESTSUPPORT_H
#define ORVANE_TESTING_REFLECTOR_REFLECTSERVERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Log.h"
#include "kit/support/String.h"

namespace kit {
// Lets failure messages show kit Strings as text.
inline void PrintTo(const String& text, std::ostream* out) { *out << '"' << text.StdString() << '"'; }
}  // namespace kit

namespace orvane::testing {

using namespace kit;  // the helpers speak the kit's types throughout

// A bound on waits for something that should happen soon, so that a broken server fails the
// test instead of hanging it. Nothing is measured against it; it is real time, so it holds
// while a test has the kit's clock frozen.
inline constexpr std::chrono::seconds kSafetyBound{20};

using RealClock = std::chrono::steady_clock;

// Microseconds left until a real-time deadline (0 when it has passed).
inline uint64_t MicrosUntil(RealClock::time_point deadline) {
  const auto left = deadline - RealClock::now();
  if (left.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

// Waits on one socket until it is ready or the real-time deadline passes.
inline bool WaitForSocket(const ConstSocketRef& socket, bool forWrite,
                          RealClock::time_point deadline) {
  SocketWaitSet waitSet;
  while (RealClock::now() < deadline) {
    const Status watch = forWrite ? waitSet.WatchForWrite(socket) : waitSet.WatchForRead(socket);
    if (watch.IsError()) return false;
    // In kit-clock terms, whatever the kit's clock does meanwhile.
    if (waitSet.WaitForEvents(GetMonotonicMicros() + MicrosUntil(deadline)).IsError()) return false;
    if (forWrite ? waitSet.IsWritable(socket) : waitSet.IsReadable(socket)) return true;
  }
  return false;
}

// A connection waits on the listener right now (no waiting: a started loopback connect has
// reached the listener by the time the loop cycle that started it has ended).
inline bool HasPendingConnection(const ConstSocketRef& listener) {
  SocketWaitSet waitSet;
  (void)waitSet.WatchForRead(listener);
  return waitSet.WaitForEvents(0).IsOK() && waitSet.IsReadable(listener);
}

// Accepts the next connection on the listener, waiting for it up to the safety bound.
inline ConstSocketRef AcceptOne(const ConstSocketRef& listener) {
  if (!WaitForSocket(listener, false, RealClock::now() + kSafetyBound)) {
    return ConstSocketRef(TimedOut);
  }
  return AcceptConnection(listener);
}

// Named counters that the server thread bumps and the test thread waits for.
class Probe {
 public:
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[name];
    changed_.notify_all();
  }
  int Count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }
  // True once the counter has reached atLeast; false after the safety bound.
  bool WaitForCount(const std::string& name, int atLeast) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kSafetyBound, [&] { return counts_[name] >= atLeast; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

// A session on one end of a local socket pair: every byte written to the other end (by the test
// thread) runs `action` on the server's thread. The test's way into a running server.
class SignalSession : public AbstractReflectSession {
 public:
  explicit SignalSession(std::function<void(SignalSession&)> action) : action_(std::move(action)) {
    ConstSocketRef serverEnd;
    // Local: tests that take the loopback interface down still reach their server.
    EXPECT_TRUE(CreateLocalSocketPair(serverEnd, testEnd_).IsOK());
    serverEnd_ = serverEnd;
  }
  ConstSocketRef CreateDefaultSocket() override { return serverEnd_; }
  AbstractMessageIOGatewayRef CreateGateway() override {
    return AbstractMessageIOGatewayRef(new SignalMessageIOGateway());
  }
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {
    action_(*this);
  }
  // From the test thread.
  void Trigger() {
    const char byte = 's';
    EXPECT_EQ(SendStreamData(testEnd_, &byte, 1).GetByteCount(), 1);
  }

 private:
  std::function<void(SignalSession&)> action_;
  ConstSocketRef serverEnd_;
  ConstSocketRef testEnd_;
};

// A server that counts its loop cycles, so that a test can step it: trigger something, then
// wait until the cycle that served it has ended. It detaches its sessions and factories when it
// goes (after a ServerThread declared after it has joined), so a test that ends early, at a
// failed ASSERT, still lets every component go cleanly and the program runs on.
class TestServer : public ReflectServer {
 public:
  // The loop's work is free unless a test gives a work clock: tests move the kit's clock while
  // the loop runs, and a read that such a move falls in would be charged for the jump.
  TestServer() {
    SetWorkClock([] { return uint64_t{0}; });
  }
  ~TestServer() override { Cleanup(); }

  void EventLoopCycleEnds() override {
    if (onCycleEnd) onCycleEnd();
    std::unique_lock<std::mutex> lock(mutex_);
    ++cyclesEnded_;
    changed_.notify_all();
    if (!held_ || !pauseRequested_) return;
    // Held: the loop waits here until the test lets it run another cycle (Resume).
    pauseRequested_ = false;
    paused_ = true;
    (void)changed_.wait_for(lock, kSafetyBound, [&] { return !paused_; });
    paused_ = false;
  }
  // While held, the loop pauses at the end of each cycle in which PauseAtCycleEnd was asked for
  // (a step), until Resume: work the loop would go on with by itself, a reply sent in slices,
  // then goes one cycle a step. From the test thread.
  void SetHeld(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    pauseRequested_ = false;
    if (!held) paused_ = false;
    changed_.notify_all();
  }
  // From the server's thread, within a cycle: nothing unless held.
  void PauseAtCycleEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseRequested_ = held_;
  }
  // From the test thread.
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }
  uint64_t GetCyclesEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cyclesEnded_;
  }
  bool WaitForCyclesEnded(uint64_t atLeast) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kSafetyBound, [&] { return cyclesEnded_ >= atLeast; });
  }

  // Runs on the server's thread at the end of every cycle, before the count goes up. Set
  // before the loop starts.
  std::function<void()> onCycleEnd;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t cyclesEnded_ = 0;
  bool held_ = false;
  bool pauseRequested_ = false;
  bool paused_ = false;
};

// Runs a TestServer's loop on a thread of its own. Before Start the test sets the server up on
// its own thread; after Join (and Cleanup) it may look at the server again.
class ServerThread {
 public:
  explicit ServerThread(TestServer& server) : server_(server) {
    stopper_.SetRef(new SignalSession([](SignalSession& session) { session.EndServer(); }));
    stepper_.SetRef(new SignalSession([this](SignalSession& /*session*/) {
      stepSeenInCycle_.store(server_.GetCyclesEnded());
      server_.PauseAtCycleEnd();
      probe_.Note("step");
    }));
    EXPECT_TRUE(server_.AddNewSession(stopper_).IsOK());
    EXPECT_TRUE(server_.AddNewSession(stepper_).IsOK());
  }
  ~ServerThread() {
    if (thread_.joinable()) {
      Stop();
      (void)Join();
    }
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  void Start() {
    thread_ = std::thread([this] { loopStatus_ = server_.ServerProcessLoop(); });
  }
  // Ends the loop from this thread (through the stopper's socket).
  void Stop() {
    server_.SetHeld(false);
    stopper_->Trigger();
  }
  // Holds the loop: from the end of a step, it runs only while the test steps it, one cycle a
  // step (see TestServer::SetHeld); the loop no longer serves anything by itself. Until Release.
  bool Hold() {
    server_.SetHeld(true);
    return Step();
  }
  void Release() { server_.SetHeld(false); }
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return loopStatus_;
  }

  // Wakes the loop and returns once a whole cycle has run after the wake-up was seen: every
  // session of that cycle was served after this call began (pulses see the kit's clock as it
  // was when Step was called).
  bool Step() {
    const int stepsBefore = probe_.Count("step");
    stepper_->Trigger();
    server_.Resume();  // a held loop: the trigger is there for the cycle it runs next
    if (!probe_.WaitForCount("step", stepsBefore + 1)) return false;
    return server_.WaitForCyclesEnded(stepSeenInCycle_.load() + 1);
  }

 private:
  TestServer& server_;
  Ref<SignalSession> stopper_;
  Ref<SignalSession> stepper_;
  Probe probe_;
  std::atomic<uint64_t> stepSeenInCycle_{0};
  std::thread thread_;
  Status loopStatus_;
};

// A client of the server on the test thread: one TCP connection with a MessageIOGateway.
class TestClient {
 public:
  TestClient() = default;

  Status Connect(const IPAddressAndPort& destination) {
    socket_ = kit::Connect(destination, MicrosUntil(RealClock::now() + kSafetyBound));
    if (!socket_) return socket_.GetStatus();
    return UseSocket(socket_);
  }
  Status UseSocket(const ConstSocketRef& socket) {
    socket_ = socket;
    gateway_.SetRef(new MessageIOGateway());
    gateway_->SetDataIO(DataIORef(new TCPSocketDataIO(socket_, false)));
    return StatusOK;
  }

  // Queues msg and writes until everything queued is out.
  Status Send(const MessageRef& msg) { return SendAll({msg}); }
  // Queues every Message first, so that their frames go out together, in as few writes as the
  // gateway gathers them into.
  Status SendAll(const std::vector<MessageRef>& msgs) {
    for (const MessageRef& msg : msgs) {
      const Status queued = gateway_->AddOutgoingMessage(msg);
      if (queued.IsError()) return queued;
    }
    const auto deadline = RealClock::now() + kSafetyBound;
    while (gateway_->HasBytesToOutput()) {
      if (!WaitForSocket(socket_, true, deadline)) return TimedOut;
      const IoResult result = gateway_->DoOutput();
      if (result.IsError()) return result.GetStatus();
    }
    return StatusOK;
  }

  // The next Message from the server; an error at end of stream or after the safety bound.
  MessageRef Receive() {
    const auto deadline = RealClock::now() + kSafetyBound;
    while (received_.GetMessages().IsEmpty()) {
      if (!WaitForSocket(socket_, false, deadline)) return MessageRef(TimedOut);
      const IoResult result = gateway_->DoInputImplementation(received_);
      if (result.IsError()) return MessageRef(result.GetStatus());
    }
    MessageRef msg;
    (void)received_.GetMessages().RemoveHead(&msg);
    return msg;
  }

  // Whether a Message has already been read from the socket and waits for Receive.
  bool HasReceived() { return received_.GetMessages().HasItems(); }

  // Every whole Message that has arrived, without waiting: bytes of a frame whose rest has not
  // arrived yet (a server that paces what it writes may stop within one) stay for the next call.
  std::vector<MessageRef> ReceiveAvailable() {
    SocketWaitSet waitSet;
    while (waitSet.WatchForRead(socket_).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
           waitSet.IsReadable(socket_)) {
      const IoResult result = gateway_->DoInputImplementation(received_);
      if (result.IsError() || result.GetByteCount() == 0) break;
    }
    std::vector<MessageRef> messages;
    MessageRef msg;
    while (received_.GetMessages().RemoveHead(&msg).IsOK()) messages.push_back(msg);
    return messages;
  }

  // Every Message until the server closes the connection (false when it was not closed within
  // the safety bound).
  bool ReceiveUntilClosed(std::vector<MessageRef>& messages) {
    while (true) {
      const MessageRef msg = Receive();
      if (!msg) return msg.GetStatus() != TimedOut;
      messages.push_back(msg);
    }
  }

  // Reads and drops what has arrived, without waiting; false once the server has closed the
  // connection.
  bool DrainWithoutWaiting() {
    SocketWaitSet waitSet;
    while (true) {
      if (waitSet.WatchForRead(socket_).IsError()) return false;
      if (waitSet.WaitForEvents(0).IsError()) return false;
      if (!waitSet.IsReadable(socket_)) return true;
      if (gateway_->DoInputImplementation(received_).IsError()) return false;
      received_.GetMessages().Clear();
    }
  }

  void Close() {
    gateway_.Reset();
    socket_.Reset();
  }

  const ConstSocketRef& GetSocket() const { return socket_; }
  // Frames sent from now on are compressed with this encoding (see MessageIOGateway).
  void SetOutgoingEncoding(uint32_t encoding) { gateway_->SetOutgoingEncoding(encoding); }

 private:
  ConstSocketRef socket_;
  Ref<MessageIOGateway> gateway_;
  QueueGatewayMessageReceiver received_;
};

// A Message with a "text" field.
inline MessageRef MakeTextMessage(uint32_t what, const char* text) {
  MessageRef msg = GetMessageFromPool(what);
  EXPECT_TRUE(msg->AddString("text", text).IsOK());
  return msg;
}

inline std::string TextOf(const MessageRef& msg) {
  String text;
  if (!msg || msg->FindString("text", 0, text).IsError()) return "<none>";
  return text.StdString();
}

// The loopback address of a family, for tests that run on both.
inline IPAddressAndPort Loopback(uint16_t port, bool ipv6 = false) {
  return IPAddressAndPort(ipv6 ? IPV6_LOOPBACK_ADDRESS : IPV4_LOOPBACK_ADDRESS, port);
}

}  // namespace orvane::testing

#endif
