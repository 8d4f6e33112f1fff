#ifndef BENCH_LOOPBACKSERVER_H
#define BENCH_LOOPBACKSERVER_H

// What the server benchmarks share: a ReflectServer running on its own thread on a loopback port,
// an echoing session, a client with the standard framing that waits for its socket as a server
// would, and a raw client that costs as little as a client can.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/Socket.h"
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
  kit::AbstractReflectSessionRef CreateSession(
      const kit::String& /*clientAddress*/, const kit::IPAddressAndPort& /*factoryInfo*/) override {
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

// What a benchmark's server charges its peers for what their input makes it queue.
enum class Forwarding {
  kBudgeted,  // the server's default limits per peer address and for the whole server
  // No limit (the budget's bookkeeping still runs): for benchmarks of the server's own work,
  // whose clients would otherwise wait for their allowance, which is not what they measure.
  kUnlimited,
  // Limits so high that no client of a benchmark reaches them: every read is priced and charged
  // (the loop's time included) as under the default limits, yet nobody waits.
  kOutOfReach,
};

// The loopback address 127.0.0.index (index 1 to 254): on Linux every 127.0.0.0/8 address is
// local, so clients bound to distinct ones are distinct peers to the server, as on a network.
inline in_addr_t LoopbackHost(uint32_t index) { return htonl(INADDR_LOOPBACK - 1 + index); }

// The source address of the index-th of a benchmark's clients (0 first): 127.0.0.2 onwards,
// round the 253 addresses after 127.0.0.1 (the server's).
inline uint32_t ClientHostIndex(size_t client) { return 2 + static_cast<uint32_t>(client % 253); }

// A blocking TCP socket from 127.0.0.hostIndex to 127.0.0.1:port; -1 on failure.
inline int ConnectFromLoopbackHost(uint32_t hostIndex, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = LoopbackHost(hostIndex);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  const int one = 1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server on its own thread, accepting SessionType clients on a loopback port.
template <class SessionType>
class RunningServer {
 public:
  explicit RunningServer(Forwarding forwarding = Forwarding::kBudgeted)
      : stopper_(new StopSession) {
    server_.SetLoggingEnabled(false);
    if (forwarding == Forwarding::kUnlimited) {
      server_.SetMaxForwardedBytesPerAddress(kit::ReflectServer::kUnlimitedForwarding);
      server_.SetMaxForwardedBytesPerServer(kit::ReflectServer::kUnlimitedForwarding);
    } else if (forwarding == Forwarding::kOutOfReach) {
      constexpr uint64_t kOutOfReachBytesPerSecond = 64ull << 30;
      server_.SetMaxForwardedBytesPerAddress(kOutOfReachBytesPerSecond);
      server_.SetMaxForwardedBytesPerServer(kOutOfReachBytesPerSecond);
    }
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
  // The loop thread, for its CPU clock.
  std::thread& GetLoopThread() { return loop_; }

 private:
  kit::ReflectServer server_;
  kit::Ref<StopSession> stopper_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread loop_;
};

// A client with the standard framing (the gateway reads whatever has arrived, so its socket must
// not block: it waits for readiness instead). From 127.0.0.1, or from 127.0.0.hostIndex.
class Client {
 public:
  explicit Client(uint16_t port)
      : socket_(kit::Connect(kit::IPAddressAndPort(kit::IPV4_LOOPBACK_ADDRESS, port))) {
    gateway_.SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(socket_, false)));
  }
  Client(uint16_t port, uint32_t hostIndex) {
    const int fd = ConnectFromLoopbackHost(hostIndex, port);
    if (fd >= 0) socket_ = kit::AdoptSocketDescriptor(fd, kit::SocketFamily::IPv4);
    gateway_.SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(socket_, false)));
  }
  bool IsConnected() const { return static_cast<bool>(socket_); }
  // Closes the connection, as a peer that leaves.
  void Close() {
    gateway_.SetDataIO(kit::DataIORef());
    socket_.Reset();
  }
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

// A client of plain blocking POSIX calls that sends one prepared frame and reads back one frame
// of the standard framing (its header gives its length): no Message is built or parsed, so a
// server benchmark's time is the server's and the network stack's, whatever the server speaks.
// It connects from 127.0.0.hostIndex (1: the server's own address).
class RawFrameClient {
 public:
  explicit RawFrameClient(uint16_t port, uint32_t hostIndex = 1)
      : fd_(ConnectFromLoopbackHost(hostIndex, port)) {}
  ~RawFrameClient() { Close(); }
  RawFrameClient(const RawFrameClient&) = delete;
  RawFrameClient& operator=(const RawFrameClient&) = delete;

  bool IsConnected() const { return fd_ >= 0; }

  bool Send(const std::vector<uint8_t>& frame) {
    for (size_t sent = 0; sent < frame.size();) {
      const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one whole frame (header, then as much body as the header announces); GetFrame shows
  // it until the next call. Meant for one frame in flight: bytes beyond it are an error.
  bool Receive() {
    constexpr size_t kHeaderSize = kit::MessageIOGateway::kHeaderSize;
    size_t want = kHeaderSize;
    frameSize_ = 0;
    while (frameSize_ < want) {
      if (buffer_.size() < want) buffer_.resize(want);
      const ssize_t n = recv(fd_, buffer_.data() + frameSize_, buffer_.size() - frameSize_, 0);
      if (n <= 0) return false;
      frameSize_ += static_cast<size_t>(n);
      if (want == kHeaderSize && frameSize_ >= kHeaderSize) {
        uint32_t bodySize = 0;
        std::memcpy(&bodySize, buffer_.data(), sizeof(bodySize));  // little-endian hosts
        want = kHeaderSize + bodySize;
      }
    }
    return frameSize_ == want;
  }
  const uint8_t* GetFrame() const { return buffer_.data(); }
  size_t GetFrameSize() const { return frameSize_; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  static constexpr size_t kReceiveBufferSize = 64 * 1024;

  int fd_ = -1;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferSize);
  size_t frameSize_ = 0;
};

}  // namespace orvane::bench

#endif
