#ifndef PLUGIN_TESTS_LOOPBACKLISTENER_H
#define PLUGIN_TESTS_LOOPBACKLISTENER_H

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audionet/common/AudioNetNames.h"
#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/QueueGatewayMessageReceiver.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/net/TCPSockets.h"
#include "kit/net/UDPSockets.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "testing/ReflectServerTestSupport.h"

namespace orvane::testing {

// A listener of the plug-in's streaming server over loopback, as a receiving program would be:
// one TCP connection to the server's port speaking the node-database protocol, and one UDP
// socket on 127.0.0.1 on which the audio datagrams of the streams it subscribes to arrive.
//
// It watches the stream nodes (every publication, change and removal is reported to it),
// subscribes to a stream by creating its own node "ansbase/subs/<stream>" with its UDP port,
// and keeps every audio frame it receives by its stream index.
//
// Nothing waits: poll() takes what has arrived on both sockets, so a test on the message thread
// alternates polling with pumping JUCE's messages (the listener counts reach the plug-in there).
// Frames lost from a burst are asked for again, as a listener does. One thread.
class LoopbackListener {
 public:
  // What one stream's datagrams brought.
  struct Audio {
    uint16_t datagramStreamId = 0;
    uint16_t bytesPerFrame = 0;
    uint8_t channels = 0;
    uint8_t transport = 0;
    // Interleaved float32 samples by frame index; frames not received are missing from `have`.
    std::vector<float> samples;
    std::vector<bool> have;
    uint64_t numDatagrams = 0;
    uint64_t numFrames = 0;
    bool malformed = false;
    kit::IPAddressAndPort source;     // where the datagrams come from
    std::set<uint64_t> requested;     // frame indexes asked for again

    // Whether frames [0, count) have all arrived.
    bool hasFirstFrames(uint64_t count) const {
      if (have.size() < count) return false;
      for (uint64_t i = 0; i < count; ++i)
        if (!have[static_cast<size_t>(i)]) return false;
      return true;
    }
  };

  explicit LoopbackListener(uint16_t serverPort) {
    socket_ = kit::Connect(Loopback(serverPort), MicrosUntil(RealClock::now() + kSafetyBound));
    connected_ = static_cast<bool>(socket_);
    if (connected_) {
      gateway_.SetRef(new kit::MessageIOGateway());
      gateway_->SetDataIO(kit::DataIORef(new kit::TCPSocketDataIO(socket_, false)));
    }
    udp_ = kit::CreateDatagramSocket(kit::SocketFamily::IPv4);
    bound_ = udp_ && kit::BindUDPSocket(udp_, 0, &udpPort_, kit::IPV4_LOOPBACK_ADDRESS).IsOK() &&
             kit::SetSocketBlocking(udp_, false).IsOK();
  }

  bool isReady() const { return connected_ && bound_; }
  uint16_t getUdpPort() const { return udpPort_; }

  // Asks the server to report every node matching relativePattern (below every host and
  // session) now and whenever one changes or goes.
  bool watch(const std::string& relativePattern) {
    kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
    return command->AddBool(kit::String("SUBSCRIBE:") + relativePattern.c_str(), true).IsOK() &&
           send(command);
  }
  bool watchStreams() {
    return watch((audionet::AUDIONET_NODE_BASE + "/" + audionet::AUDIONET_NODE_STREAMS + "/*")
                     .StdString());
  }

  // Creates this listener's subscriber node for streamName, naming its UDP port.
  bool subscribe(const std::string& streamName) {
    kit::MessageRef node = kit::GetMessageFromPool(0);
    if (node->AddInt16("uuport", static_cast<int16_t>(udpPort_)).IsError()) return false;
    kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
    return command->AddMessage(subscriberNode(streamName), node).IsOK() &&
           send(command);
  }

  bool unsubscribe(const std::string& streamName) {
    kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_REMOVEDATA);
    return command->AddString(kit::PR_NAME_KEYS, subscriberNode(streamName)).IsOK() &&
           send(command);
  }

  // Closes the TCP connection: the server drops this listener's nodes.
  void disconnect() {
    gateway_.Reset();
    socket_.Reset();
    connected_ = false;
  }

  // Takes every Message and datagram that has arrived, without waiting.
  void poll() {
    pollTcp();
    pollUdp();
  }

  // The stream nodes as last reported, by stream name.
  const std::map<std::string, kit::MessageRef>& streams() const { return streams_; }
  // Every node watched, as last reported, by its full path.
  const std::map<std::string, kit::MessageRef>& nodes() const { return nodes_; }
  bool isConnected() const { return connected_; }
  // How often each stream's node was reported (created or changed).
  int numReports(const std::string& streamName) const {
    const auto it = reports_.find(streamName);
    return it == reports_.end() ? 0 : it->second;
  }
  const std::set<std::string>& removedStreams() const { return removed_; }

  // The audio of every datagram stream id that arrived.
  const std::map<uint16_t, Audio>& audio() const { return audio_; }
  uint64_t numDatagrams() const {
    uint64_t total = 0;
    for (const auto& entry : audio_) total += entry.second.numDatagrams;
    return total;
  }

 private:
  static kit::String subscriberNode(const std::string& streamName) {
    return audionet::AUDIONET_NODE_BASE + "/" + audionet::AUDIONET_NODE_SUBSCRIBERS + "/" +
           kit::String(streamName.c_str());
  }

  static std::string lastClause(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  static bool isStreamPath(const std::string& path) {
    const std::string marker = std::string("/") + audionet::AUDIONET_NODE_BASE.Cstr() + "/" +
                               audionet::AUDIONET_NODE_STREAMS.Cstr() + "/";
    return path.find(marker) != std::string::npos;
  }

  // Queues message and writes until everything queued is out.
  bool send(const kit::MessageRef& message) {
    if (!connected_ || gateway_->AddOutgoingMessage(message).IsError()) return false;
    const auto deadline = RealClock::now() + kSafetyBound;
    while (gateway_->HasBytesToOutput()) {
      if (!WaitForSocket(socket_, true, deadline) || gateway_->DoOutput().IsError()) return false;
    }
    return true;
  }

  void pollTcp() {
    while (connected_) {
      // The gateway may hold frames it read ahead: those are served without new bytes.
      if (!gateway_->HasBufferedInput()) {
        kit::SocketWaitSet waitSet;
        if (waitSet.WatchForRead(socket_).IsError() || waitSet.WaitForEvents(0).IsError() ||
            !waitSet.IsReadable(socket_))
          break;
      }
      if (gateway_->DoInputImplementation(received_).IsError()) {
        disconnect();
        break;
      }
      kit::MessageRef message;
      while (received_.GetMessages().RemoveHead(&message).IsOK())
        if (message) take(*message);
    }
  }

  void take(const kit::Message& message) {
    if (message.what != kit::STORAGE_RESULT_DATAITEMS) return;
    kit::String removedPath;
    for (uint32_t i = 0; message.FindString(kit::PR_NAME_REMOVED_DATAITEMS, i, removedPath).IsOK();
         ++i) {
      const std::string path = removedPath.StdString();
      nodes_.erase(path);
      if (!isStreamPath(path)) continue;
      streams_.erase(lastClause(path));
      removed_.insert(lastClause(path));
    }
    for (kit::MessageFieldNameIterator it(message, kit::TYPE_MESSAGE); it.HasData(); ++it) {
      const std::string path = it.GetFieldName().StdString();
      kit::MessageRef node;
      if (message.FindMessage(it.GetFieldName(), 0, node).IsError()) continue;
      nodes_[path] = node;
      if (!isStreamPath(path)) continue;
      streams_[lastClause(path)] = node;
      ++reports_[lastClause(path)];
    }
  }

  void pollUdp() {
    if (!bound_) return;
    uint8_t datagram[2048];
    while (true) {
      kit::IPAddressAndPort source;
      const kit::IoResult received = kit::ReceiveDatagram(udp_, datagram, sizeof(datagram), &source);
      if (received.IsError() || received.GetByteCount() <= 0) break;
      takeDatagram(datagram, static_cast<size_t>(received.GetByteCount()), source);
    }
    for (auto& entry : audio_) askForMissing(entry.second);
  }

  // A burst can overflow the socket's buffer: every gap starts where a datagram ended (or at
  // the stream's first frame), which is the first frame index of the datagram to ask for again.
  void askForMissing(Audio& audio) {
    for (size_t f = 0; f < audio.have.size(); ++f) {
      if (audio.have[f] || (f > 0 && !audio.have[f - 1])) continue;
      if (!audio.requested.insert(f).second) continue;
      uint8_t request[8];
      for (int i = 0; i < 8; ++i) request[i] = static_cast<uint8_t>(static_cast<uint64_t>(f) >> (8 * i));
      (void)kit::SendDatagram(udp_, request, sizeof(request), audio.source);
    }
  }

  static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
  static uint64_t le64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
  }

  void takeDatagram(const uint8_t* bytes, size_t size, const kit::IPAddressAndPort& source) {
    constexpr size_t kHeader = 16;
    // Sizes a datagram declares only ever pick bytes that arrived; nothing grows past a bound.
    constexpr uint64_t kMaxFrameIndex = 1u << 22;
    if (size < kHeader) return;
    const uint16_t id = le16(bytes);
    Audio& audio = audio_[id];
    audio.datagramStreamId = id;
    audio.source = source;
    const uint16_t numFrames = le16(bytes + 2);
    audio.bytesPerFrame = le16(bytes + 4);
    audio.channels = bytes[6];
    audio.transport = static_cast<uint8_t>(bytes[7] >> 4);
    const uint64_t first = le64(bytes + 8);
    ++audio.numDatagrams;
    const size_t frameSize = audio.channels * sizeof(float);
    if (audio.bytesPerFrame != frameSize || frameSize == 0 ||
        kHeader + numFrames * frameSize != size || first + numFrames > kMaxFrameIndex) {
      audio.malformed = true;
      return;
    }
    const size_t end = static_cast<size_t>(first + numFrames);
    if (audio.have.size() < end) {
      audio.have.resize(end, false);
      audio.samples.resize(end * audio.channels, 0.0f);
    }
    std::memcpy(audio.samples.data() + first * audio.channels, bytes + kHeader,
                numFrames * frameSize);
    for (size_t f = static_cast<size_t>(first); f < end; ++f) audio.have[f] = true;
    audio.numFrames += numFrames;
  }

  kit::ConstSocketRef socket_;
  kit::Ref<kit::MessageIOGateway> gateway_;
  kit::QueueGatewayMessageReceiver received_;
  bool connected_ = false;
  kit::ConstSocketRef udp_;
  uint16_t udpPort_ = 0;
  bool bound_ = false;
  std::map<std::string, kit::MessageRef> nodes_;
  std::map<std::string, kit::MessageRef> streams_;
  std::map<std::string, int> reports_;
  std::set<std::string> removed_;
  std::map<uint16_t, Audio> audio_;
};

}  // namespace orvane::testing

#endif
