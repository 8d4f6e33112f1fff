#ifndef BENCH_LOOPBACKSERVER_H
#define BENCH_LOOPBACKSERVER_H

// What the server benchmarks share: a ReflectServer running on its own thread on a loopback port,
// an echoing session, and a client with the standard framing that waits for its socket as a
// server would.

#include <cstdint>
#include <thread>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/IPAddress.h"

namespace orvane::bench {

// Sends every Message of its client straight back.
class EchoSession : public kit::AbstractReflectSession {
 public:
  void MessageReceivedFromGateway(const kit::MessageRef& msg, void* /*userData*/) override {
    (void)AddOutgoingMessage(msg);
  }
};

template <class SessionType>
class SessionFactory : public kit::ReflectSessionFactory {
 public:
  kit::AbstractReflectSessionRef CreateSession(const kit::String& /*clientAddress*/,
                                               const kit::IPAddressAndPort& /*factoryInfo*/) override {
    return kit::AbstractReflectSessionRef(new SessionType);
  }
};

// Ends the server when a byte arrives on its socket pair.
class StopSession : public kit::AbstractReflectSession {
 public:
  StopSession() { (void)kit::CreateSocketPair(serverEnd_, benchEnd_); }
  kit::ConstSocketRef CreateDefaultSocket() override { return serverEnd_; }
  kit::AbstractMessageIOGatewayRef CreateGateway() override {
    return kit::AbstractMessageIOGatewayRef(new kit::SignalMessageIOGateway());
  }
  void MessageReceivedFromGateway(const kit::MessageRef& /*msg*/, void* /*userData*/) override {
    EndServer();
  }
  void Stop() {
    const char byte = 0;
    (void)kit::SendStreamData(benchEnd_, &byte, 1);
  }

 private:
  kit::ConstSocketRef serverEnd_;
  kit::ConstSocketRef benchEnd_;
};

// A server on its own thread, accepting SessionType clients on a loopback port.
template <class SessionType>
class RunningServer {
 public:
  RunningServer() : stopper_(new StopSession) {
    server_.SetLoggingEnabled(false);
    ok_ = server_
              .PutAcceptFactory(0, kit::ReflectSessionFactoryRef(new SessionFactory<SessionType>),
                                kit::IPV4_LOOPBACK_ADDRESS, &port_)
              .IsOK() &&
          server_.AddNewSession(stopper_).IsOK();
    if (ok_) loop_ = std::thread([this] { (void)server_.ServerProcessLoop(); });
  }
  ~RunningServer() {
    if (loop_.joinable()) {
      stopper_->Stop();
      loop_.join();
    }
    server_.Cleanup();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool IsOK() const { return ok_; }
  uint16_t GetPort() const { return port_; }

 private:
  kit::ReflectServer server_;
  kit::Ref<StopSession> stopper_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread loop_;
};

// A client with the standard framing (the gateway reads whatever has arrived, so its socket must
// not block: it waits for readiness instead).
class Client {
 public:
  explicit Client(uint16_t port)
      : socket_(kit::Connect(kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port))) {
    gateway_.SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(socket_, false)));
  }
  bool IsConnected() const { return static_cast<bool>(socket_); }
  bool Send(const kit::MessageRef& msg) {
    if (gateway_.AddOutgoingMessage(msg).IsError()) return false;
    while (gateway_.HasBytesToOutput()) {
      if (gateway_.DoOutput().IsError()) return false;
      if (gateway_.HasBytesToOutput() && !Wait(true)) return false;
    }
    return true;
  }
  // Raw bytes, as a peer that writes its own frames.
  bool SendBytes(const uint8_t* bytes, uint32_t numBytes) {
    uint32_t offset = 0;
    while (offset < numBytes) {
      const kit::IoResult sent = kit::SendStreamData(socket_, bytes + offset, numBytes - offset);
      if (sent.IsError()) return false;
      offset += static_cast<uint32_t>(sent.GetByteCount());
      if (offset < numBytes && !Wait(true)) return false;
    }
    return true;
  }
  bool Receive() {
    kit::Queue<kit::MessageRef>& messages = received_.GetMessages();
    while (messages.IsEmpty()) {
      if (!Wait(false)) return false;
      if (gateway_.DoInputImplementation(received_).IsError()) return false;
    }
    (void)messages.RemoveHead();
    return true;
  }

 private:
  bool Wait(bool forWrite) {
    const kit::Status watch =
        forWrite ? waitSet_.WatchForWrite(socket_) : waitSet_.WatchForRead(socket_);
    return watch.IsOK() && waitSet_.WaitForEvents().IsOK();
  }

  kit::ConstSocketRef socket_;
  kit::SocketWaitSet waitSet_;
  kit::MessageIOGateway gateway_;
  kit::QueueGatewayMessageReceiver received_;
};

}  // namespace orvane::bench

#endif
