// The listener's protocol steps against a scripted sender on loopback, written here from the
// same wire formats: what the listener asks for, and how it recovers lost datagrams at the head,
// in the middle and at the tail of a stream, follows a sender that moved to another port, and
// refuses a datagram of another stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/listener/AudioDatagram.h"
#include "testing/listener/FrameDecoder.h"
#include "testing/listener/WireByteWriter.h"
#include "testing/listener/WireConstants.h"
#include "testing/listener/WireListener.h"
#include "testing/listener/WireUdpSocket.h"

namespace orvane::wire {
namespace {

constexpr char kStream[] = "S";
constexpr uint32_t kBytesPerFrame = 8;
constexpr uint16_t kFramesPerDatagram = 100;
constexpr int kTimeoutMs = 5000;
constexpr char kForeignNodePath[] = "/127.0.0.2/7/ansbase/streams/zz";

// One listener's server: it accepts one TCP connection, answers the listener's node-database
// requests the way a sender does, records them, and answers resend requests from the datagrams it
// sent (unless told to drop them). Runs on a thread of its own until destroyed.
class ScriptedSender {
 public:
  ScriptedSender() {
    listening_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(listening_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listening_, 1), 0);
    EXPECT_EQ(getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    std::string error;
    EXPECT_TRUE(udp_.Open(false, "127.0.0.1", 0, &error)) << error;
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedSender() {
    stop_ = true;
    thread_.join();
    if (connection_ >= 0) close(connection_);
    close(listening_);
  }

  uint16_t Port() const { return port_; }

  // Sends frames [first, first + count) in datagrams of kFramesPerDatagram, leaving out those
  // whose index (0, 1, ...) is in `lost`; every one is kept for resend requests.
  void SendFrames(uint64_t first, uint64_t count, const std::set<int>& lost,
                  uint16_t streamId = AudioDatagram::StreamIdFor(kStream)) {
    std::lock_guard<std::mutex> lock(mutex_);
    SendFramesLocked(first, count, lost, streamId);
  }
  // Later resends of these frame indexes are lost too, once each.
  void LoseResendOnce(uint64_t frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    loseResendOnce_.insert(frame);
  }
  // The datagram at this frame index is no longer held: requests for it go unanswered.
  void Forget(uint64_t frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    forgotten_.insert(frame);
  }
  // Sends frames [first, first + count) (none lost) once the datagrams at these frame indexes
  // have all been sent again on request.
  void SendFramesOnceResent(const std::set<uint64_t>& resent, uint64_t first, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    waitingFor_ = resent;
    deferred_ = {first, count};
  }

 private:
  void SendFramesLocked(uint64_t first, uint64_t count, const std::set<int>& lost,
                        uint16_t streamId = AudioDatagram::StreamIdFor(kStream)) {
    int index = 0;
    for (uint64_t frame = first; frame < first + count; frame += kFramesPerDatagram, ++index) {
      const auto frames =
          static_cast<uint16_t>(std::min<uint64_t>(kFramesPerDatagram, first + count - frame));
      std::vector<uint8_t> datagram;
      WireByteWriter writer(&datagram);
      writer.U16(streamId);
      writer.U16(frames);
      writer.U16(kBytesPerFrame);
      writer.U8(2);
      writer.U8(0x10);
      writer.U64(frame);
      for (uint64_t f = frame; f < frame + frames; ++f)
        for (uint32_t b = 0; b < kBytesPerFrame; ++b) writer.U8(static_cast<uint8_t>(f * 3 + b));
      cache_[frame] = datagram;
      std::string error;
      if (lost.count(index) == 0) {
        EXPECT_TRUE(udp_.SendTo(datagram, destination_, &error)) << error;
      }
    }
  }

 public:
  // From now on datagrams come from a new socket (a new port).
  void MoveToNewPort() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    EXPECT_TRUE(udp_.Open(false, "127.0.0.1", 0, &error)) << error;
  }

  std::vector<WireMessage> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<uint64_t> ResendRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resendRequests_;
  }
  // From now on a subscriber node is refused as a sender without room for listeners refuses it.
  void RefuseSubscriberNodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseSubscriberNodes_ = true;
  }
  // From now on the initial report and a report before each pong bring a node another peer
  // wrote under a stream's path, without the format.
  void WriteForeignNodeWithoutFormat() {
    std::lock_guard<std::mutex> lock(mutex_);
    writeForeignNode_ = true;
  }
  // From now on a report before each pong brings the stream's own node without its format.
  void BreakStreamNode() {
    std::lock_guard<std::mutex> lock(mutex_);
    breakStreamNode_ = true;
  }
  // Whether the listener's subscriber node (with its UDP port) has arrived.
  bool Subscribed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destination_.port != 0;
  }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> entries = {{listening_, POLLIN, 0}, {connection_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.push_back({udp_.Handle(), POLLIN, 0});
      }
      if (poll(entries.data(), entries.size(), 10) <= 0) continue;
      if (entries[0].revents & POLLIN) connection_ = accept(listening_, nullptr, nullptr);
      if (entries[1].revents & POLLIN) ReadRequests();
      if (entries[2].revents & POLLIN) AnswerResends();
    }
  }

  void ReadRequests() {
    uint8_t bytes[4096];
    const ssize_t got = recv(connection_, bytes, sizeof(bytes), 0);
    if (got <= 0) return;
    decoder_.Append(bytes, static_cast<size_t>(got));
    WireMessage request;
    std::string error;
    while (decoder_.Next(&request, &error) == FrameDecoder::Result::kMessage) Answer(request);
  }

  void Answer(const WireMessage& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    if (request.What() == kCommandSetParameters) {
      WireMessage node;
      EXPECT_TRUE(node.AddInt32(kFieldSampleType, static_cast<int32_t>(kTypeFloat)));
      EXPECT_TRUE(node.AddInt32(kFieldFramesPerSecond, 48000));
      EXPECT_TRUE(node.AddInt8(kFieldChannels, 2));
      EXPECT_TRUE(node.AddInt8(kFieldTransport, 1));
      WireMessage report(kResultDataItems);
      EXPECT_TRUE(report.AddMessage(std::string("/127.0.0.1/1/ansbase/streams/") + kStream, node));
      if (writeForeignNode_) {
        EXPECT_TRUE(report.AddMessage(kForeignNodePath, NodeWithoutFormat()));
      }
      Send(report);
    } else if (request.What() == kCommandSetData && refuseSubscriberNodes_) {
      WireMessage refusal(kResultAccessDenied);
      EXPECT_TRUE(refusal.AddMessage(kFieldRejected, request));
      Send(refusal);
    } else if (request.What() == kCommandSetData) {
      const WireMessage* node = request.FindMessage(std::string("ansbase/subs/") + kStream);
      int16_t port = 0;
      if (node != nullptr && node->FindInt16(kFieldUdpPort, &port))
        destination_ = WireAddress{"127.0.0.1", static_cast<uint16_t>(port)};
    } else if (request.What() == kCommandPing) {
      WireMessage report(kResultDataItems);
      if (writeForeignNode_) {
        EXPECT_TRUE(report.AddMessage(kForeignNodePath, NodeWithoutFormat()));
      }
      if (breakStreamNode_) {
        EXPECT_TRUE(report.AddMessage(std::string("/127.0.0.1/1/ansbase/streams/") + kStream,
                                      NodeWithoutFormat()));
      }
      if (writeForeignNode_ || breakStreamNode_) Send(report);
      WireMessage pong = request;
      pong.SetWhat(kResultPong);
      Send(pong);
    }
  }

  static WireMessage NodeWithoutFormat() {
    WireMessage node;
    EXPECT_TRUE(node.AddString("note", "not a stream"));
    return node;
  }

  void AnswerResends() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> bytes;
    WireAddress from;
    std::string error;
    while (udp_.Receive(&bytes, &from, &error) == WireUdpSocket::ReceiveResult::kDatagram) {
      if (bytes.size() != kResendRequestSize) continue;
      uint64_t frame = 0;
      for (size_t i = 0; i < 8; ++i) frame |= static_cast<uint64_t>(bytes[i]) << (8 * i);
      resendRequests_.push_back(frame);
      if (loseResendOnce_.erase(frame) > 0 || forgotten_.count(frame) > 0) continue;
      const auto cached = cache_.find(frame);
      if (cached != cache_.end()) {
        EXPECT_TRUE(udp_.SendTo(cached->second, from, &error)) << error;
        if (waitingFor_.erase(frame) > 0 && waitingFor_.empty() && deferred_.second > 0) {
          SendFramesLocked(deferred_.first, deferred_.second, {});
          deferred_ = {};
        }
      }
    }
  }

  void Send(const WireMessage& message) {
    const std::vector<uint8_t> frame = FrameDecoder::Encode(message);
    EXPECT_EQ(send(connection_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }

  int listening_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  WireUdpSocket udp_;
  FrameDecoder decoder_;
  WireAddress destination_;
  std::map<uint64_t, std::vector<uint8_t>> cache_;
  std::set<uint64_t> loseResendOnce_;
  std::set<uint64_t> forgotten_;
  std::set<uint64_t> waitingFor_;
  std::pair<uint64_t, uint64_t> deferred_;  // first frame, frame count
  std::vector<WireMessage> requests_;
  std::vector<uint64_t> resendRequests_;
  bool refuseSubscriberNodes_ = false;
  bool writeForeignNode_ = false;
  bool breakStreamNode_ = false;
  std::thread thread_;
};

class WireListenerTest : public ::testing::Test {
 protected:
  void Join() {
    std::string error;
    ASSERT_TRUE(listener_.Connect(WireAddress{"127.0.0.1", sender_.Port()}, kTimeoutMs, &error))
        << error;
    StreamInfo stream;
    ASSERT_TRUE(listener_.FindStream(kStream, kTimeoutMs, &stream, &error)) << error;
    // Loopback only: this test runs outside a private network namespace too.
    listener_.SetUdpBindHost("127.0.0.1");
    ASSERT_TRUE(listener_.Subscribe(stream, kTimeoutMs, &error)) << error;
    ASSERT_TRUE(sender_.Subscribed());
  }

  bool Receive(uint64_t frames, ReceiveReport* report, std::string* error) {
    ReceiveOptions options;
    options.frameCount = frames;
    options.firstFrame = 1000;
    options.timeoutMs = kTimeoutMs;
    return listener_.Receive(options, report, error);
  }

  ScriptedSender sender_;
  WireListener listener_;
};

TEST_F(WireListenerTest, SubscribesWithItsPortAndLeavesByRemovingItsNode) {
  ASSERT_NO_FATAL_FAILURE(Join());
  std::string error;
  ASSERT_TRUE(listener_.Leave(kTimeoutMs, &error)) << error;
  const std::vector<WireMessage> requests = sender_.Requests();
  std::vector<uint32_t> whats;
  for (const WireMessage& request : requests) whats.push_back(request.What());
  EXPECT_EQ(whats, (std::vector<uint32_t>{kCommandSetParameters, kCommandSetData, kCommandPing,
                                          kCommandRemoveData, kCommandPing}));
  bool subscribed = false;
  EXPECT_TRUE(requests[0].FindBool("SUBSCRIBE:ansbase/streams/*", &subscribed));
  std::string removed;
  EXPECT_TRUE(requests[3].FindString(kFieldKeys, &removed));
  EXPECT_EQ(removed, "ansbase/subs/S");
}

TEST_F(WireListenerTest, ASubscriberNodeTheServerRefusesFailsTheSubscribe) {
  sender_.RefuseSubscriberNodes();
  std::string error;
  ASSERT_TRUE(listener_.Connect(WireAddress{"127.0.0.1", sender_.Port()}, kTimeoutMs, &error))
      << error;
  StreamInfo stream;
  ASSERT_TRUE(listener_.FindStream(kStream, kTimeoutMs, &stream, &error)) << error;
  listener_.SetUdpBindHost("127.0.0.1");
  EXPECT_FALSE(listener_.Subscribe(stream, kTimeoutMs, &error));
  EXPECT_NE(error.find("refused to let this listener join stream [S]"), std::string::npos) << error;
  EXPECT_NE(error.find("at most 8 listeners from one machine"), std::string::npos) << error;
  EXPECT_NE(error.find("stop a listener on this machine, or listen from another machine, or try "
                       "again later"),
            std::string::npos)
      << error;
  EXPECT_TRUE(listener_.Problems().empty()) << "a refusal is the protocol's, no fault of format";
}

TEST_F(WireListenerTest, LostDatagramsAtHeadMiddleAndTailAreAskedForAgain) {
  ASSERT_NO_FATAL_FAILURE(Join());
  // Ten datagrams from frame 1000; the first, the fourth and the last are lost, and the first
  // answer for the fourth is lost as well.
  sender_.LoseResendOnce(1300);
  sender_.SendFrames(1000, 1000, {0, 3, 9});
  ReceiveReport report;
  std::string error;
  ASSERT_TRUE(Receive(1000, &report, &error)) << error;
  EXPECT_EQ(report.framesReceived, 1000u);
  for (uint64_t frame = 1000; frame < 2000; ++frame) {
    ASSERT_EQ(report.bytes[(frame - 1000) * kBytesPerFrame], static_cast<uint8_t>(frame * 3))
        << "frame " << frame;
  }
  const std::vector<uint64_t> asked = sender_.ResendRequests();
  EXPECT_EQ(std::set<uint64_t>(asked.begin(), asked.end()), (std::set<uint64_t>{1000, 1300, 1900}));
  EXPECT_GE(std::count(asked.begin(), asked.end(), 1300u), 2) << "the lost answer is asked again";
}

// The first lost datagram is one the sender no longer holds: the listener still asks for the
// later gaps, and gives the first up once more datagrams followed it than a sender's cache
// holds, counting its frames as not repaired.
TEST_F(WireListenerTest, EveryGapIsAskedForAndOneTheSenderNoLongerHoldsIsGivenUp) {
  ASSERT_NO_FATAL_FAILURE(Join());
  sender_.Forget(1000);
  // Once the later gaps are repaired the stream goes on past the range: 100 more datagrams.
  sender_.SendFramesOnceResent({1300, 1700}, 2000, 100 * kFramesPerDatagram);
  sender_.SendFrames(1000, 1000, {0, 3, 7});
  ReceiveReport report;
  std::string error;
  EXPECT_FALSE(Receive(1000, &report, &error));
  EXPECT_EQ(error,
            "100 frames could not be repaired: 1 gap was followed by more datagrams than the "
            "sender keeps");
  EXPECT_EQ(report.framesReceived, 900u);
  EXPECT_EQ(report.framesGivenUp, 100u);
  EXPECT_EQ(report.gapsGivenUp, 1u);
  EXPECT_FALSE(report.complete);
  for (uint64_t frame = 1100; frame < 2000; ++frame) {
    ASSERT_EQ(report.bytes[(frame - 1000) * kBytesPerFrame], static_cast<uint8_t>(frame * 3))
        << "frame " << frame;
  }
  const std::vector<uint64_t> asked = sender_.ResendRequests();
  EXPECT_EQ(std::set<uint64_t>(asked.begin(), asked.end()), (std::set<uint64_t>{1000, 1300, 1700}));
  EXPECT_TRUE(listener_.Problems().empty());
}

TEST_F(WireListenerTest, ASenderThatMovedToAnotherPortIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(Join());
  sender_.SendFrames(1000, 300, {});
  sender_.MoveToNewPort();
  sender_.SendFrames(1300, 300, {1});
  ReceiveReport report;
  std::string error;
  ASSERT_TRUE(Receive(600, &report, &error)) << error;
  EXPECT_EQ(report.senderPortChanges, 1u);
  EXPECT_EQ(sender_.ResendRequests(), std::vector<uint64_t>{1400});
}

TEST_F(WireListenerTest, ADatagramOfAnotherStreamIsAProblem) {
  ASSERT_NO_FATAL_FAILURE(Join());
  sender_.SendFrames(1000, 100, {}, 0x0BAD);
  ReceiveReport report;
  std::string error;
  EXPECT_FALSE(Receive(100, &report, &error));
  EXPECT_NE(error.find("does not match stream"), std::string::npos) << error;
  EXPECT_FALSE(listener_.Problems().empty());
}

// Any peer of a sender may write a node under a stream's path; one the listener cannot read is
// not its stream, however often it is written.
TEST_F(WireListenerTest, AnotherPeersStreamNodeItCannotReadIsWarnedOnceAndPassedOver) {
  sender_.WriteForeignNodeWithoutFormat();
  std::vector<std::string> told;
  listener_.SetWarningHandler([&told](const std::string& warning) { told.push_back(warning); });
  ASSERT_NO_FATAL_FAILURE(Join());
  sender_.SendFrames(1000, 500, {2});
  ReceiveReport report;
  std::string error;
  ASSERT_TRUE(Receive(500, &report, &error)) << error;
  ASSERT_TRUE(listener_.Ping(kTimeoutMs, &error)) << error;
  ASSERT_TRUE(listener_.Leave(kTimeoutMs, &error)) << error;
  EXPECT_TRUE(listener_.Problems().empty()) << listener_.Problems().front();
  ASSERT_EQ(listener_.Warnings().size(), 1u) << "once, though written at every ping";
  EXPECT_NE(listener_.Warnings()[0].find("stream node [/127.0.0.2/7/ansbase/streams/zz] lacks its "
                                         "format fields"),
            std::string::npos)
      << listener_.Warnings()[0];
  EXPECT_EQ(told, listener_.Warnings());
  EXPECT_EQ(listener_.Streams().count("zz"), 0u);
}

TEST_F(WireListenerTest, TheReceivedStreamsOwnNodeWithoutItsFormatIsAProblem) {
  ASSERT_NO_FATAL_FAILURE(Join());
  sender_.BreakStreamNode();
  std::string error;
  ASSERT_TRUE(listener_.Ping(kTimeoutMs, &error)) << error;
  ASSERT_EQ(listener_.Problems().size(), 1u);
  EXPECT_NE(listener_.Problems()[0].find("lacks its format fields"), std::string::npos)
      << listener_.Problems()[0];
  EXPECT_TRUE(listener_.Warnings().empty());
}

}  // namespace
}  // namespace orvane::wire
