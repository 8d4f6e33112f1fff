// What writers make the node database hold for its subscribers, and what the subscribers get.
// The kit's storage server runs in this process on 127.0.0.1 with its default limits (256 KiB/s
// and a quarter second's burst an address, 1 MiB/s for the server, 64 MiB of queued output); its
// peers are plain sockets from addresses of their own (127.0.0.2 onwards: on Linux every
// 127/8 address is local), speaking the wire formats through testing/listener's parts. A session
// of the server's own samples its queued output every 5 ms inside the loop. Scenarios
// (--scenario=NAME[,NAME...] or all; --seconds=N their writing time; --runs=N):
//   overwrite60k, overwrite4k: a subscriber to /*/*/ansbase/streams/* (the pattern of a
//     listener) reads all it is sent while another address overwrites one node it matches, 60 KB
//     or 4 KB, as fast as its socket takes: was the subscriber closed, how many reports did it
//     get, how fast did the writer write (paced to what its reader takes?), the server's queued
//     output at most;
//   fullspeed4w: a subscriber reading all it is sent beside four addresses that each overwrite a
//     60 KB node as fast as their sockets take (--seconds, 20 by default): connected or closed
//     (after how long), its receive rate;
//   slow20: 20 subscribers of addresses of their own, each reading 2 KiB a second (8 KiB
//     receive buffers), of 5 writers that update 4 nodes each with the supersede flag 20 times a
//     second for --seconds: how many were closed, the server's queued output at most against
//     its 64 MiB, how long after the writes stopped each held every node's last value;
//   quiet40: one address stores 64 nodes of 60 KB; 40 addresses ask for all of them and read the
//     replies, over and over, for --seconds; a quiet subscriber of an address of its own gets a
//     small node's report written by another address five times a second and pings ten times a
//     second: report delay after the write (goal < 0.5 s), ping delay (goal < 0.3 s);
//   order10: a subscriber (reading all it is sent) and a writer of another address that writes
//     ten 60 KB nodes the subscriber matches, then sends a user Message routed to the
//     subscriber's own node; five rounds a run: does the user Message arrive after all ten
//     reports?
// It is a program, not a test: its figures depend on the machine and its load.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/sockios.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/KernelSocketQueues.h"
#include "kit/iogateway/SignalMessageIOGateway.h"
#include "kit/net/Socket.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSessionFactory.h"
#include "kit/support/Clock.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Log.h"
#include "testing/listener/FrameDecoder.h"
#include "testing/listener/WireConstants.h"
#include "testing/listener/WireMessage.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::wire::FrameDecoder;
using orvane::wire::WireMessage;

constexpr uint32_t kUserWhat = orvane::wire::FourCharCode("usrm");
constexpr char kFlagsField[] = "!SnQ4";
constexpr int32_t kSupersedeFlag = 1 << 4;
constexpr size_t kLargeBytes = 60 * 1000;
constexpr size_t kSmallBytes = 4 * 1000;

double SecondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

// ---------------------------------------------------------------------------------------------
// The server

// Ends the server when a byte arrives on its socket pair, and samples the server's queued output
// every 5 ms from inside its loop.
class ControlSession : public kit::AbstractReflectSession {
 public:
  ControlSession() { (void)kit::CreateSocketPair(serverEnd_, benchEnd_); }
  kit::ConstSocketRef CreateDefaultSocket() override { return serverEnd_; }
  kit::AbstractMessageIOGatewayRef CreateGateway() override {
    return kit::AbstractMessageIOGatewayRef(new kit::SignalMessageIOGateway());
  }
  void MessageReceivedFromGateway(const kit::MessageRef& /*msg*/, void* /*userData*/) override {
    EndServer();
  }
  uint64_t GetPulseTime(const kit::PulseArgs& args) override {
    return std::min(AbstractReflectSession::GetPulseTime(args), args.GetCallbackTime() + 5000);
  }
  void Pulse(const kit::PulseArgs& args) override {
    AbstractReflectSession::Pulse(args);
    if (GetOwner() == nullptr) return;
    const uint64_t queued = GetOwner()->GetQueuedOutputBytes();
    queued_ = queued;
    if (queued > peak_) peak_ = queued;
  }
  void Stop() {
    const char byte = 0;
    (void)kit::SendStreamData(benchEnd_, &byte, 1);
  }
  uint64_t Queued() const { return queued_; }
  uint64_t TakePeak() { return peak_.exchange(queued_); }

 private:
  kit::ConstSocketRef serverEnd_;
  kit::ConstSocketRef benchEnd_;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> peak_{0};
};

class Server {
 public:
  Server() : control_(new ControlSession) {
    server_.SetLoggingEnabled(false);
    ok_ = server_
              .PutAcceptFactory(
                  0, kit::ReflectSessionFactoryRef(new kit::StorageReflectSessionFactory),
                  kit::IPV4_LOOPBACK_ADDRESS, &port_)
              .IsOK() &&
          server_.AddNewSession(control_).IsOK();
    if (ok_) loop_ = std::thread([this] { (void)server_.ServerProcessLoop(); });
  }
  ~Server() {
    if (loop_.joinable()) {
      control_->Stop();
      loop_.join();
    }
    server_.Cleanup();
  }
  bool IsOK() const { return ok_; }
  uint16_t Port() const { return port_; }
  ControlSession& Control() { return *control_; }

 private:
  kit::ReflectServer server_;
  kit::Ref<ControlSession> control_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread loop_;
};

// ---------------------------------------------------------------------------------------------
// Peers

using Handler = std::function<void(const WireMessage&)>;

// A non-blocking connection from 127.0.0.hostIndex; what it sends waits in its own buffer until
// the socket takes it.
class Peer {
 public:
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }

  // receiveBuffer: the socket's receive buffer (0: the system's).
  bool Connect(uint16_t port, uint32_t hostIndex, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0)
      (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + hostIndex);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    const int one = 1;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
      return false;
    return fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
  }

  int Handle() const { return fd_; }
  bool Closed() const { return closed_; }
  size_t Pending() const { return out_.size() - outOffset_; }
  uint64_t BytesRead() const { return bytesRead_; }

  void Queue(const WireMessage& message) {
    if (outOffset_ > 0 && outOffset_ == out_.size()) {
      out_.clear();
      outOffset_ = 0;
    }
    const std::vector<uint8_t> frame = FrameDecoder::Encode(message);
    out_.insert(out_.end(), frame.begin(), frame.end());
  }

  // Writes what the socket takes now; false once the connection failed.
  bool Flush() {
    while (Pending() > 0) {
      const ssize_t n = send(fd_, out_.data() + outOffset_, Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outOffset_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      closed_ = true;
      return false;
    }
    return true;
  }

  // Queues and writes message, waiting up to seconds for the socket; false if it did not go.
  bool Send(const WireMessage& message, double seconds = 5.0) {
    Queue(message);
    const Clock::time_point start = Clock::now();
    while (Pending() > 0 && SecondsSince(start) < seconds) {
      if (!Flush()) return false;
      if (Pending() == 0) break;
      pollfd fd{fd_, POLLOUT, 0};
      (void)poll(&fd, 1, 10);
    }
    return Pending() == 0;
  }

  // Reads up to maxBytes of what has arrived and hands every complete Message to handle; false
  // once the server closed the connection (or its stream cannot be decoded).
  bool Read(size_t maxBytes, const Handler& handle) {
    uint8_t buffer[64 * 1024];
    while (maxBytes > 0 && !closed_) {
      const ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), maxBytes), MSG_DONTWAIT);
      if (n > 0) {
        bytesRead_ += static_cast<uint64_t>(n);
        maxBytes -= static_cast<size_t>(n);
        decoder_.Append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      closed_ = true;
    }
    WireMessage message;
    std::string error;
    while (true) {
      const FrameDecoder::Result result = decoder_.Next(&message, &error);
      if (result == FrameDecoder::Result::kNeedMore) break;
      if (result == FrameDecoder::Result::kError) {
        closed_ = true;
        break;
      }
      if (handle) handle(message);
    }
    return !closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::vector<uint8_t> out_;
  size_t outOffset_ = 0;
  uint64_t bytesRead_ = 0;
  FrameDecoder decoder_;
};

// Waits up to ms for any of the peers to be readable (or writable, with output waiting).
void WaitForAny(const std::vector<Peer*>& peers, int ms) {
  std::vector<pollfd> fds;
  for (Peer* peer : peers) {
    if (peer->Closed()) continue;
    fds.push_back(
        {peer->Handle(), static_cast<short>(POLLIN | (peer->Pending() > 0 ? POLLOUT : 0)), 0});
  }
  if (fds.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  (void)poll(fds.data(), fds.size(), ms);
}

WireMessage Subscribe(const std::string& pattern) {
  WireMessage subscribe(orvane::wire::kCommandSetParameters);
  (void)subscribe.AddBool(std::string(orvane::wire::kSubscribePrefix) + pattern, true);
  return subscribe;
}

WireMessage Ping(int32_t n) {
  WireMessage ping(orvane::wire::kCommandPing);
  (void)ping.AddInt32("n", n);
  return ping;
}

WireMessage NodeValue(int32_t seq, size_t padBytes, double sentAt = 0) {
  WireMessage value(1);
  (void)value.AddInt32("seq", seq);
  if (sentAt > 0) (void)value.AddInt64("us", static_cast<int64_t>(sentAt * 1e6));
  (void)value.AddString("pad", std::string(padBytes, 'x'));
  return value;
}

// A write of the given nodes (paths relative to the writer's session node).
WireMessage SetData(const std::vector<std::string>& paths, const WireMessage& value,
                    int32_t flags = 0) {
  WireMessage set(orvane::wire::kCommandSetData);
  for (const std::string& path : paths) (void)set.AddMessage(path, value);
  if (flags != 0) (void)set.AddInt32(kFlagsField, flags);
  return set;
}

// Calls take(path, value) for every node a '!Pr2' report carries.
void ForEachReportedNode(const WireMessage& message,
                         const std::function<void(const std::string&, const WireMessage&)>& take) {
  if (message.What() != orvane::wire::kResultDataItems) return;
  for (const WireMessage::Field& field : message.Fields()) {
    if (field.typeCode != orvane::wire::kTypeMessage) continue;
    for (const WireMessage& value : field.messages) take(field.name, value);
  }
}

// Reads until the pong of a ping sent now (every other Message to handle).
bool AwaitPong(Peer& peer, double seconds, const Handler& handle = nullptr) {
  if (!peer.Send(Ping(7))) return false;
  bool ponged = false;
  const Clock::time_point start = Clock::now();
  while (!ponged && SecondsSince(start) < seconds) {
    WaitForAny({&peer}, 10);
    if (!peer.Read(SIZE_MAX, [&](const WireMessage& m) {
          if (m.What() == orvane::wire::kResultPong)
            ponged = true;
          else if (handle)
            handle(m);
        }))
      return false;
  }
  return ponged;
}

// One run of a scenario: its server, its writing time, the figures it prints.
struct Run {
  Server& server;
  double seconds;
  std::vector<std::string> figures;
  void Figure(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    figures.push_back(text);
  }
};

// The writes the server has applied by now to the nodes pattern matches: the sum of their "seq"
// values (each writer numbers its writes from 1), as a new connection's GETDATA finds them.
int64_t AppliedWrites(uint16_t port, const std::string& pattern) {
  Peer observer;
  WireMessage get(orvane::wire::kCommandGetData);
  (void)get.AddString(orvane::wire::kFieldKeys, pattern);
  if (!observer.Connect(port, 60) || !observer.Send(get)) return -1;
  int64_t sum = 0;
  const bool ponged = AwaitPong(observer, 10, [&](const WireMessage& m) {
    ForEachReportedNode(m, [&](const std::string&, const WireMessage& value) {
      int32_t seq = 0;
      if (value.FindInt32("seq", &seq)) sum += seq;
    });
  });
  return ponged ? sum : -1;
}

// ---------------------------------------------------------------------------------------------
// overwrite60k, overwrite4k, fullspeed4w: subscribers reading all they are sent beside writers
// that overwrite one node each as fast as their sockets take.

bool RunOverwriters(Run& run, size_t writers, size_t payloadBytes, const char* pattern,
                    const char* nodePath) {
  Server& server = run.server;
  Peer subscriber;
  if (!subscriber.Connect(server.Port(), 2) || !subscriber.Send(Subscribe(pattern)) ||
      !AwaitPong(subscriber, 5))
    return false;
  std::vector<std::unique_ptr<Peer>> writerPeers;
  for (size_t w = 0; w < writers; ++w) {
    writerPeers.push_back(std::make_unique<Peer>());
    if (!writerPeers.back()->Connect(server.Port(), 3 + static_cast<uint32_t>(w))) return false;
  }
  std::vector<Peer*> all{&subscriber};
  for (auto& w : writerPeers) all.push_back(w.get());
  (void)server.Control().TakePeak();
  std::vector<uint64_t> written(writers, 0);
  uint64_t reports = 0;
  double closedAfter = -1;
  std::vector<int32_t> seq(writers, 0);
  int64_t appliedAtHalf = -1;
  double halfAt = 0;
  const Handler onReport = [&](const WireMessage& m) {
    ForEachReportedNode(m, [&](const std::string&, const WireMessage&) { ++reports; });
  };
  const uint64_t readBefore = subscriber.BytesRead();
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < run.seconds) {
    for (size_t w = 0; w < writers; ++w) {
      Peer& writer = *writerPeers[w];
      // One write waits in the writer's buffer at a time: it writes as fast as its socket takes.
      if (writer.Pending() == 0 && !writer.Closed()) {
        writer.Queue(SetData({nodePath}, NodeValue(++seq[w], payloadBytes)));
        ++written[w];
      }
      (void)writer.Flush();
      (void)writer.Read(SIZE_MAX, nullptr);
    }
    if (closedAfter < 0 && !subscriber.Read(SIZE_MAX, onReport)) closedAfter = SecondsSince(start);
    if (appliedAtHalf < 0 && SecondsSince(start) >= run.seconds / 2) {
      halfAt = SecondsSince(start);
      appliedAtHalf = AppliedWrites(server.Port(), std::string("/*/*/") + nodePath);
    }
    WaitForAny(all, 5);
  }
  const double took = SecondsSince(start);
  const int64_t appliedAtEnd = AppliedWrites(server.Port(), std::string("/*/*/") + nodePath);
  const uint64_t peak = server.Control().TakePeak();
  const uint64_t queuedAtEnd = server.Control().Queued();
  uint64_t writtenAll = 0;
  size_t writersClosed = 0;
  for (size_t w = 0; w < writers; ++w) {
    // The last write may still wait in the writer's buffer.
    writtenAll += written[w] - (writerPeers[w]->Pending() > 0 ? 1 : 0);
    if (writerPeers[w]->Closed()) ++writersClosed;
  }
  const double received = static_cast<double>(subscriber.BytesRead() - readBefore);
  run.Figure("subscriber: %s", closedAfter < 0 ? "connected" : "CLOSED");
  if (closedAfter >= 0) run.Figure("subscriber closed after %.1f s", closedAfter);
  run.Figure("reports received: %llu (%.1f/s)", static_cast<unsigned long long>(reports),
             static_cast<double>(reports) / took);
  run.Figure("subscriber receive rate: %.3f MiB/s", MiB(received) / took);
  run.Figure("writes sent: %llu (%.1f/s, %.3f MiB/s) by %zu writer(s), %zu closed",
             static_cast<unsigned long long>(writtenAll), static_cast<double>(writtenAll) / took,
             MiB(static_cast<double>(writtenAll * payloadBytes)) / took, writers, writersClosed);
  run.Figure("writes the server applied: %lld (%.1f/s, %.3f MiB/s); second half %.1f/s",
             static_cast<long long>(appliedAtEnd), static_cast<double>(appliedAtEnd) / took,
             MiB(static_cast<double>(appliedAtEnd) * static_cast<double>(payloadBytes)) / took,
             static_cast<double>(appliedAtEnd - appliedAtHalf) / (took - halfAt));
  run.Figure("reports per write sent: %.3f",
             writtenAll > 0 ? static_cast<double>(reports) / static_cast<double>(writtenAll) : 0);
  run.Figure("server queued output: peak %.2f MiB, at the end %.2f MiB",
             MiB(static_cast<double>(peak)), MiB(static_cast<double>(queuedAtEnd)));
  return true;
}

bool Overwrite60k(Run& run) {
  return RunOverwriters(run, 1, kLargeBytes, "/*/*/ansbase/streams/*", "ansbase/streams/s");
}
bool Overwrite4k(Run& run) {
  return RunOverwriters(run, 1, kSmallBytes, "/*/*/ansbase/streams/*", "ansbase/streams/s");
}
bool FullSpeed4w(Run& run) { return RunOverwriters(run, 4, kLargeBytes, "/*/*/bulk/*", "bulk/n"); }

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// The bytes waiting in the TCP sockets of this process that hold data to send (the server's
// ends, and any peer's with unsent output): what the kernel holds beyond the server's queues.
uint64_t KernelUnsentBytes() { return orvane_bench::KernelStreamQueuedBytes(false); }

// ---------------------------------------------------------------------------------------------
// slow20: slow subscribers of superseding writers

constexpr size_t kSlowSubscribers = 20;
constexpr size_t kSlowWriters = 5;
constexpr size_t kNodesPerWriter = 4;
constexpr double kUpdatesPerSecond = 20;
constexpr size_t kSlowReadBytesPerSecond = 2 * 1024;
constexpr int kSlowReceiveBuffer = 8 * 1024;
constexpr size_t kSlowValueBytes = 200;
constexpr double kCatchUpSeconds = 40;

bool Slow20(Run& run) {
  Server& server = run.server;
  std::vector<std::unique_ptr<Peer>> subscribers, writers;
  for (size_t s = 0; s < kSlowSubscribers; ++s) {
    subscribers.push_back(std::make_unique<Peer>());
    Peer& peer = *subscribers.back();
    if (!peer.Connect(server.Port(), 20 + static_cast<uint32_t>(s), kSlowReceiveBuffer) ||
        !peer.Send(Subscribe("/*/*/slow/*")) || !AwaitPong(peer, 5))
      return false;
  }
  for (size_t w = 0; w < kSlowWriters; ++w) {
    writers.push_back(std::make_unique<Peer>());
    if (!writers.back()->Connect(server.Port(), 3 + static_cast<uint32_t>(w))) return false;
  }
  std::vector<std::string> nodes;
  for (size_t n = 0; n < kNodesPerWriter; ++n) nodes.push_back("slow/n" + std::to_string(n));
  // Each subscriber's last value per node (path -> seq); the writers' last.
  std::vector<std::map<std::string, int32_t>> seen(kSlowSubscribers);
  std::vector<int32_t> lastWritten(kSlowWriters, 0);
  std::vector<double> closedAfter(kSlowSubscribers, -1);
  (void)server.Control().TakePeak();
  const Clock::time_point start = Clock::now();
  double nextUpdate = 0;
  int32_t updates = 0;
  double lastRead = 0;
  std::vector<double> allowance(kSlowSubscribers, 0);
  std::vector<Peer*> all;
  for (auto& p : subscribers) all.push_back(p.get());
  for (auto& p : writers) all.push_back(p.get());
  bool writing = true;
  double writesStopped = 0;
  std::vector<double> caughtUp(kSlowSubscribers, -1);
  uint64_t peakDuringWrites = 0, kernelAtStop = 0;
  std::vector<double> behindAtStop;
  // The newest update a subscriber has seen of any node, and of all of them.
  const auto newest = [&](size_t s) {
    int32_t most = 0;
    for (const auto& [path, seq] : seen[s]) most = std::max(most, seq);
    return most;
  };
  const auto oldest = [&](size_t s) {
    if (seen[s].size() < kSlowWriters * kNodesPerWriter) return 0;
    int32_t least = INT32_MAX;
    for (const auto& [path, seq] : seen[s]) least = std::min(least, seq);
    return least;
  };
  while (true) {
    const double now = SecondsSince(start);
    if (writing && now >= run.seconds) {
      writing = false;
      writesStopped = now;
      peakDuringWrites = server.Control().TakePeak();
      kernelAtStop = KernelUnsentBytes();
      for (size_t s = 0; s < kSlowSubscribers; ++s)
        behindAtStop.push_back(static_cast<double>(updates - newest(s)) / kUpdatesPerSecond);
    }
    if (!writing && now - writesStopped > kCatchUpSeconds) break;
    if (writing && now >= nextUpdate) {
      ++updates;
      for (size_t w = 0; w < kSlowWriters; ++w) {
        writers[w]->Queue(SetData(nodes, NodeValue(updates, kSlowValueBytes), kSupersedeFlag));
        lastWritten[w] = updates;
      }
      nextUpdate += 1.0 / kUpdatesPerSecond;
    }
    for (auto& w : writers) {
      (void)w->Flush();
      (void)w->Read(SIZE_MAX, nullptr);
    }
    // Each subscriber reads its 2 KiB a second, in pieces as time passes.
    const double elapsed = now - lastRead;
    lastRead = now;
    bool allCaughtUp = !writing;
    for (size_t s = 0; s < kSlowSubscribers; ++s) {
      Peer& peer = *subscribers[s];
      allowance[s] = std::min(allowance[s] + elapsed * kSlowReadBytesPerSecond,
                              static_cast<double>(kSlowReadBytesPerSecond));
      if (closedAfter[s] < 0 && allowance[s] >= 256) {
        const auto want = static_cast<size_t>(allowance[s]);
        const uint64_t before = peer.BytesRead();
        if (!peer.Read(want, [&](const WireMessage& m) {
              ForEachReportedNode(m, [&](const std::string& path, const WireMessage& value) {
                int32_t seq = 0;
                if (value.FindInt32("seq", &seq)) seen[s][path] = seq;
              });
            }))
          closedAfter[s] = now;
        allowance[s] -= static_cast<double>(peer.BytesRead() - before);
      }
      if (!writing && caughtUp[s] < 0 && closedAfter[s] < 0) {
        // Every node's last value: kSlowWriters * kNodesPerWriter nodes, each at the last update.
        size_t current = 0;
        for (const auto& [path, seq] : seen[s]) current += seq == updates ? 1 : 0;
        if (current == kSlowWriters * kNodesPerWriter) caughtUp[s] = now - writesStopped;
      }
      if (!writing && caughtUp[s] < 0 && closedAfter[s] < 0) allCaughtUp = false;
    }
    if (allCaughtUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t peakAfter = server.Control().TakePeak();
  size_t closed = 0, complete = 0;
  std::vector<double> behind;
  for (size_t s = 0; s < kSlowSubscribers; ++s) {
    if (closedAfter[s] >= 0) ++closed;
    if (caughtUp[s] >= 0) {
      ++complete;
      behind.push_back(caughtUp[s]);
    }
  }
  std::sort(behind.begin(), behind.end());
  std::vector<double> behindAtEnd;
  uint64_t read = 0;
  for (size_t s = 0; s < kSlowSubscribers; ++s) {
    read += subscribers[s]->BytesRead();
    behindAtEnd.push_back(static_cast<double>(updates - oldest(s)) / kUpdatesPerSecond);
  }
  run.Figure("%d updates of %zu nodes each by %zu writers (supersede) in %.1f s", updates,
             kNodesPerWriter, kSlowWriters, writesStopped);
  run.Figure("subscribers closed: %zu of %zu", closed, kSlowSubscribers);
  run.Figure("subscribers with every node's last value: %zu of %zu (within %.0f s)", complete,
             kSlowSubscribers, kCatchUpSeconds);
  if (!behind.empty())
    run.Figure("seconds behind after the writes stopped: median %.1f, most %.1f",
               behind[behind.size() / 2], behind.back());
  run.Figure("newest value seen when the writes stopped: median %.1f s, most %.1f s of writing old",
             Percentile(behindAtStop, 0.5), Percentile(behindAtStop, 1.0));
  run.Figure("oldest node's value at the end: median %.1f s, most %.1f s of writing old",
             Percentile(behindAtEnd, 0.5), Percentile(behindAtEnd, 1.0));
  run.Figure("subscribers read %.1f KiB/s each on average",
             static_cast<double>(read) / 1024.0 / kSlowSubscribers / SecondsSince(start));
  run.Figure("server queued output: peak %.2f MiB while writing, %.2f MiB after (bound 64 MiB)",
             MiB(static_cast<double>(peakDuringWrites)), MiB(static_cast<double>(peakAfter)));
  run.Figure("kernel send queues when the writes stopped: %.2f MiB",
             MiB(static_cast<double>(kernelAtStop)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// quiet40: a quiet subscriber beside 40 readers of a hoarder's nodes

constexpr size_t kReaders = 40;
constexpr size_t kHoardNodes = 64;

bool Quiet40(Run& run) {
  Server& server = run.server;
  // The hoarder: 64 nodes of 60 KB over four connections of one address (16 each).
  std::vector<std::unique_ptr<Peer>> hoarders;
  for (size_t c = 0; c < 4; ++c) {
    hoarders.push_back(std::make_unique<Peer>());
    Peer& hoarder = *hoarders.back();
    if (!hoarder.Connect(server.Port(), 3)) return false;
    for (size_t n = 0; n < kHoardNodes / 4; ++n)
      hoarder.Queue(SetData({"bulk/n" + std::to_string(n)}, NodeValue(1, kLargeBytes)));
    if (!AwaitPong(hoarder, 60)) return false;
  }
  Peer quiet, quietWriter;
  if (!quiet.Connect(server.Port(), 4) || !quiet.Send(Subscribe("/*/*/quiet/*")) ||
      !AwaitPong(quiet, 5) || !quietWriter.Connect(server.Port(), 5))
    return false;
  std::vector<std::unique_ptr<Peer>> readers;
  for (size_t r = 0; r < kReaders; ++r) {
    readers.push_back(std::make_unique<Peer>());
    if (!readers.back()->Connect(server.Port(), 10 + static_cast<uint32_t>(r))) return false;
  }
  WireMessage get(orvane::wire::kCommandGetData);
  (void)get.AddString(orvane::wire::kFieldKeys, "/*/*/bulk/*");
  std::vector<bool> asking(kReaders, false);
  std::vector<uint64_t> rounds(kReaders, 0);
  std::vector<double> reportMs, pongMs;
  size_t readersClosed = 0;
  bool quietClosed = false;
  int32_t quietSeq = 0;
  double nextWrite = 0, nextPing = 0, pingSentAt = -1;
  uint64_t readBefore = 0;
  for (auto& r : readers) readBefore += r->BytesRead();
  (void)server.Control().TakePeak();
  const Clock::time_point start = Clock::now();
  std::vector<Peer*> all{&quiet, &quietWriter};
  for (auto& r : readers) all.push_back(r.get());
  while (SecondsSince(start) < run.seconds) {
    const double now = SecondsSince(start);
    for (size_t r = 0; r < kReaders; ++r) {
      Peer& reader = *readers[r];
      if (reader.Closed()) continue;
      if (!asking[r]) {
        reader.Queue(get);
        reader.Queue(Ping(1));
        asking[r] = true;
      }
      (void)reader.Flush();
      if (!reader.Read(SIZE_MAX, [&](const WireMessage& m) {
            if (m.What() == orvane::wire::kResultPong) {
              asking[r] = false;
              ++rounds[r];
            }
          }))
        ++readersClosed;
    }
    if (now >= nextWrite) {
      quietWriter.Queue(SetData({"quiet/q"}, NodeValue(++quietSeq, 16, now)));
      nextWrite += 0.2;
    }
    (void)quietWriter.Flush();
    (void)quietWriter.Read(SIZE_MAX, nullptr);
    if (pingSentAt < 0 && now >= nextPing) {
      quiet.Queue(Ping(2));
      pingSentAt = now;
      nextPing += 0.1;
    }
    (void)quiet.Flush();
    if (!quietClosed && !quiet.Read(SIZE_MAX, [&](const WireMessage& m) {
          const double at = SecondsSince(start);
          if (m.What() == orvane::wire::kResultPong && pingSentAt >= 0) {
            pongMs.push_back((at - pingSentAt) * 1000);
            pingSentAt = -1;
          }
          ForEachReportedNode(m, [&](const std::string&, const WireMessage& value) {
            int64_t us = 0;
            if (value.FindInt64("us", &us))
              reportMs.push_back((at - static_cast<double>(us) / 1e6) * 1000);
          });
        }))
      quietClosed = true;
    WaitForAny(all, 2);
  }
  const double took = SecondsSince(start);
  const uint64_t peak = server.Control().TakePeak();
  uint64_t read = 0, allRounds = 0;
  for (size_t r = 0; r < kReaders; ++r) {
    read += readers[r]->BytesRead();
    allRounds += rounds[r];
  }
  read -= readBefore;
  run.Figure("readers: %.3f MiB/s together (server limit 1 MiB/s), %llu whole rounds, %zu closed",
             MiB(static_cast<double>(read)) / took, static_cast<unsigned long long>(allRounds),
             readersClosed);
  run.Figure("quiet subscriber: %s; %zu of %d reports", quietClosed ? "CLOSED" : "connected",
             reportMs.size(), quietSeq);
  run.Figure("report delay after a write: median %.0f ms, p95 %.0f ms, most %.0f ms (goal < 500)",
             Percentile(reportMs, 0.5), Percentile(reportMs, 0.95), Percentile(reportMs, 1.0));
  run.Figure("pong delay: median %.0f ms, p95 %.0f ms, most %.0f ms (goal < 300), %zu pongs",
             Percentile(pongMs, 0.5), Percentile(pongMs, 0.95), Percentile(pongMs, 1.0),
             pongMs.size());
  if (pingSentAt >= 0)
    run.Figure("a ping unanswered at the end, sent %.1f s before it", took - pingSentAt);
  run.Figure("server queued output: peak %.2f MiB", MiB(static_cast<double>(peak)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// order10: a user Message after ten writes whose reports wait

constexpr int kOrderRounds = 5;
constexpr int kOrderWrites = 10;

bool Order10(Run& run) {
  Server& server = run.server;
  Peer subscriber, writer;
  // The subscriber's own node routes the user Message to it.
  if (!subscriber.Connect(server.Port(), 2) || !subscriber.Send(Subscribe("/*/*/big/*")) ||
      !subscriber.Send(SetData({"mark"}, NodeValue(0, 1))) || !AwaitPong(subscriber, 5) ||
      !writer.Connect(server.Port(), 3))
    return false;
  int kept = 0, arrived = 0;
  std::vector<int> before;
  (void)server.Control().TakePeak();
  const Clock::time_point start = Clock::now();
  for (int round = 1; round <= kOrderRounds; ++round) {
    for (int w = 0; w < kOrderWrites; ++w)
      writer.Queue(SetData({"big/n" + std::to_string(w)}, NodeValue(round, kLargeBytes)));
    WireMessage user(kUserWhat);
    (void)user.AddString(orvane::wire::kFieldKeys, "/*/*/mark");
    (void)user.AddInt32("round", round);
    writer.Queue(user);
    int reportsOfRound = 0, reportsBefore = -1;
    const Clock::time_point roundStart = Clock::now();
    // Until the user Message and all ten reports came, or 30 s passed.
    while (SecondsSince(roundStart) < 30 && (reportsBefore < 0 || reportsOfRound < kOrderWrites)) {
      (void)writer.Flush();
      (void)writer.Read(SIZE_MAX, nullptr);
      if (!subscriber.Read(SIZE_MAX, [&](const WireMessage& m) {
            int32_t got = 0;
            if (m.What() == kUserWhat && m.FindInt32("round", &got) && got == round)
              reportsBefore = reportsOfRound;
            ForEachReportedNode(m, [&](const std::string&, const WireMessage& value) {
              int32_t seq = 0;
              if (value.FindInt32("seq", &seq) && seq == round) ++reportsOfRound;
            });
          }))
        break;
      WaitForAny({&subscriber, &writer}, 5);
    }
    if (reportsBefore >= 0) {
      ++arrived;
      before.push_back(reportsBefore);
      if (reportsBefore == kOrderWrites) ++kept;
    }
  }
  const double took = SecondsSince(start);
  std::string counts;
  for (int b : before) counts += (counts.empty() ? "" : ",") + std::to_string(b);
  run.Figure("user Message after all ten reports: %d of %d rounds (arrived in %d)", kept,
             kOrderRounds, arrived);
  run.Figure("reports before the user Message, per round: %s", counts.c_str());
  run.Figure("subscriber: %s; %.1f s for %d rounds", subscriber.Closed() ? "CLOSED" : "connected",
             took, kOrderRounds);
  run.Figure("server queued output: peak %.2f MiB",
             MiB(static_cast<double>(server.Control().TakePeak())));
  return true;
}

struct Scenario {
  const char* name;
  bool (*run)(Run&);
  double defaultSeconds;
};

const Scenario kScenarios[] = {
    {"overwrite60k", Overwrite60k, 10}, {"overwrite4k", Overwrite4k, 10},
    {"fullspeed4w", FullSpeed4w, 20},   {"slow20", Slow20, 10},
    {"quiet40", Quiet40, 15},           {"order10", Order10, 0},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  double seconds = -1;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--scenario=", 0) == 0) {
      std::istringstream in(arg.substr(11));
      for (std::string item; std::getline(in, item, ',');) names.push_back(item);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(arg.c_str() + 10);
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--scenario=all|overwrite60k,overwrite4k,fullspeed4w,slow20,"
                   "quiet40,order10] [--seconds=N] [--runs=1]\n",
                   argv[0]);
      return 2;
    }
  }
  if (names.empty() || (names.size() == 1 && names[0] == "all")) {
    names.clear();
    for (const Scenario& s : kScenarios) names.push_back(s.name);
  }
  kit::CompleteSetupSystem setup;
  kit::SetConsoleLogLevel(kit::LogLevel::None);
  for (const std::string& name : names) {
    const Scenario* scenario = nullptr;
    for (const Scenario& s : kScenarios)
      if (name == s.name) scenario = &s;
    if (scenario == nullptr) {
      std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
      return 2;
    }
    for (int r = 1; r <= runs; ++r) {
      // A server of its own for every run: nothing an earlier one left decides its figures.
      Server server;
      if (!server.IsOK()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
      }
      Run run{server, seconds > 0 ? seconds : scenario->defaultSeconds, {}};
      const bool ok = scenario->run(run);
      std::printf("== %s run %d%s\n", scenario->name, r, ok ? "" : ": FAILED to set up");
      for (const std::string& figure : run.figures) std::printf("  %s\n", figure.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
