#ifndef PLUGIN_TESTS_LOOPBACKLISTENER_H
#define PLUGIN_TESTS_LOOPBACKLISTENER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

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
#include "testing/reflector/ReflectServerTestSupport.h"

namespace orvane::testing {

// The node-database side of a listener of the plug-in's streaming server over loopback: one TCP
// connection to the server's port. It watches nodes (the streams: every publication, change and
// removal is reported to it, with the node's whole payload), and subscribes to streams by
// creating its own nodes "ansbase/subs/<stream>" with the port of a UDP socket on 127.0.0.1,
// several at once and each removable on its own. The audio itself is the wire listener's part.
//
// Nothing waits: poll() takes what has arrived, so a test on the message thread alternates
// polling with pumping JUCE's messages (the listener counts reach the plug-in there). One thread.
class LoopbackListener {
 public:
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

  // Takes every Message that has arrived, without waiting.
  void poll() { pollTcp(); }

  // The stream nodes as last reported, by stream name.
  const std::map<std::string, kit::MessageRef>& streams() const { return streams_; }
  // Every node watched, as last reported, by its full path.
  const std::map<std::string, kit::MessageRef>& nodes() const { return nodes_; }
  bool isConnected() const { return connected_; }
  const std::set<std::string>& removedStreams() const { return removed_; }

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
    }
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
  std::set<std::string> removed_;
};

}  // namespace orvane::testing

#endif
