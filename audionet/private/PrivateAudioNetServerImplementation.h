#ifndef AUDIONET_PRIVATE_PRIVATEAUDIONETSERVERIMPLEMENTATION_H
#define AUDIONET_PRIVATE_PRIVATEAUDIONETSERVERIMPLEMENTATION_H

#include <cstdint>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/common/IAudioFilter.h"
#include "audionet/discovery/AudioNetDiscoveryServerSession.h"
#include "audionet/discovery/IAudioNetDiscoveryServerSessionController.h"
#include "audionet/private/AudioNetTCPSessionFactory.h"
#include "audionet/private/SubscriberTable.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/system/ICallbackMechanism.h"
#include "kit/system/MessageTransceiverThread.h"
#include "kit/system/ThreadSupervisorSession.h"

namespace audionet {

// What stands behind AudioNetServer: the transceiver thread with its server and every session of
// the engine, and the owner-side copy of the subscriber table from which the watchers learn the
// listener counts.
//
// Start builds the server and its sessions (the supervisor, the TCP accept factory, the IPv4 and
// IPv6 discovery sessions by the start flags, the network-change session) on the caller's
// thread, then starts the transceiver thread; from then on the caller's thread only queues
// command Messages for it. Events come back on the mechanism's dispatch thread, where the
// subscriber table is kept and changed counts go to the listener-count notifier. Stop joins the
// thread, drops the server with everything still queued, and then (on the dispatch thread, in
// order behind any event already taken) clears the owner-side table, reporting 0 for every stream
// that had listeners, so that a server started again never shows listeners who left.
//
// Threads: Start, Stop, SetServerMetaData, PublishStream, UnpublishStream, UploadAudio on the
// owner's threads (Start and Stop never together); HandleDiscoveryPing on the transceiver thread
// (it reads the name and TCP port, which change only while that thread does not run); the event
// handling and the notifier on the mechanism's dispatch thread. Failures: see AudioNetServer.
class PrivateAudioNetServerImplementation : public kit::RefCountable,
                                           public IAudioNetDiscoveryServerSessionController {
 public:
  // The transceiver thread of the engine: its supervisor is an AudioNetThreadSupervisorSession
  // and its events go to the implementation.
  class AudioNetMessageTransceiverThread : public kit::MessageTransceiverThread {
   public:
    static constexpr const char* kThreadName = "AudioNetServer";
    // The most one Message of a listener that owes nothing may make the server queue at once,
    // bytes times the peer connections it may reach: what all peers together may make the
    // server queue in a second (8 % of a 100 Mbit/s link for a second, 80 ms of it at once).
    // A listener's own Messages are a few hundred bytes, so even a thousand listeners leave
    // them room; without it, one large Message reflected to every listener would put many
    // seconds of the server's limit on the audio's uplink in one go.
    static constexpr uint64_t kMaxForwardedBytesPerMessage = 1024 * 1024;

    AudioNetMessageTransceiverThread(kit::ICallbackMechanism* mechanism,
                                     PrivateAudioNetServerImplementation& implementation);
    // No event reaches the implementation once this goes.
    ~AudioNetMessageTransceiverThread() override;

   protected:
    void MessageReceivedFromInternalThread(const kit::MessageRef& msg, uint32_t numLeft) override;
    // Asks for PRIORITY_HIGH, then makes the supervisor with the start flags.
    kit::ThreadSupervisorSessionRef CreateSupervisorSession() override;
    // The kit's server, with the engine's limit on what one Message may cost at once.
    kit::ReflectServerRef CreateReflectServer() override;

   private:
    PrivateAudioNetServerImplementation& implementation_;
  };

  // Nothing starts. notifier (may be empty) hears every changed listener count on the
  // mechanism's dispatch thread.
  PrivateAudioNetServerImplementation(kit::ICallbackMechanism* mechanism,
                                      const kit::String& serverName,
                                      ListenerCountNotifier notifier);
  // Stops the server.
  ~PrivateAudioNetServerImplementation() override;
  PrivateAudioNetServerImplementation(const PrivateAudioNetServerImplementation&) = delete;
  PrivateAudioNetServerImplementation& operator=(const PrivateAudioNetServerImplementation&) = delete;

  kit::Status Start(kit::GNIIFlags flags);
  void Stop();
  kit::Status SetServerMetaData(const kit::MessageRef& metaData);
  const kit::MessageRef& GetServerMetaData() const { return serverMetaData_; }
  kit::Status PublishStream(const kit::String& streamName, const AudioNetStreamFormat& format,
                            const kit::MessageRef& streamData, const IAudioFilterRef& filter);
  kit::Status UnpublishStream(const kit::String& streamName);
  kit::Status UploadAudio(const kit::String& streamName, const ConstAudioChunkRef& chunk);

  // Answers '!Pc9' pings with the server's name, protocol version and TCP port.
  int64_t HandleDiscoveryPing(kit::MessageRef& queryInReplyOut,
                              const kit::IPAddressAndPort& source) override;

  // On the dispatch thread: one event of the transceiver thread.
  void HandleEventFromInternalThread(const kit::MessageRef& event);

  const kit::String& GetServerName() const { return serverName_; }
  uint16_t GetTCPPort() const { return tcpPort_; }
  kit::GNIIFlags GetStartFlags() const { return startFlags_; }
  bool IsRunning() const { return transceiverThread_.IsInternalThreadRunning(); }
  const char* GetStartFailure() const { return startFailure_; }
  // The owner-side tables (dispatch thread only).
  const SubscriberPathSet& GetSubscriberPaths() const { return subscriberPaths_; }
  const ListenerCountTable& GetListenerCounts() const { return listenerCounts_; }
  // The transceiver thread; while it does not run, tests take the commands queued for it.
  AudioNetMessageTransceiverThread& GetTransceiverThread() { return transceiverThread_; }
  // The discovery session of one family that the running server got (null without one).
  const AudioNetDiscoveryServerSessionRef& GetDiscoverySession(bool ipv6) const {
    return ipv6 ? ipv6Discovery_ : ipv4Discovery_;
  }

 private:
  // The command that stores payload as the supervisor's node at nodePath.
  static kit::Status MakeSetDataCommand(const kit::String& nodePath,
                                        const kit::MessageRef& payload,
                                        kit::MessageRef& retCommand);
  // The steps of Start.
  // The discovery session of one address family; none (and success) when the start flags leave
  // that family out.
  kit::Status MakeDiscoverySession(bool ipv6, AudioNetDiscoveryServerSessionRef& retSession);
  // Puts the sessions on the transceiver thread's server (built, and listening, by the first of
  // them) and starts the thread.
  kit::Status AddSessionsAndStart(const AudioNetTCPSessionFactoryRef& tcpFactory,
                                  const AudioNetDiscoveryServerSessionRef& ipv4Discovery,
                                  const AudioNetDiscoveryServerSessionRef& ipv6Discovery);
  // The watcher's session, which also tells the server about sleep and wake; logged when missing.
  void AddNetworkChangesSession();
  // Starts the thread and stores the server metadata given before Start; stops again on failure.
  kit::Status StartTransceiverThread();
  // Keeps what Start could not do, with the discovery port in place of %1.
  void SetDiscoveryStartFailure(const char* whatFailed);
  // Dispatch thread: forgets every subscriber, reporting 0 for the streams that had any.
  void ResetSubscriberTable();

  // What Start could not do, as the facade reports it.
  static constexpr const char* kStartFailureAllocation = "allocate its sessions";
  static constexpr const char* kStartFailureWakeup = "make its thread's wake-up sockets";
  // The wake-up sockets ask for any loopback port: refused as in use, none was left.
  static constexpr const char* kStartFailureNoLocalPort =
      "get a free local port for its thread's wake-up sockets (every port the system hands out "
      "is taken)";
  static constexpr const char* kStartFailureTcpPort = "open its TCP port for listeners";
  // %1: the discovery port.
  static constexpr const char* kStartFailureIPv4Discovery =
      "open its IPv4 discovery socket (UDP port %1)";
  static constexpr const char* kStartFailureIPv6Discovery =
      "open its IPv6 discovery socket (UDP port %1)";
  static constexpr const char* kStartFailureThread = "start its network thread";
  static constexpr const char* kStartFailureMetaData = "send its metadata";

  const kit::String serverName_;
  uint16_t tcpPort_ = 0;
  const char* startFailure_ = nullptr;
  // The text startFailure_ points to when it has the discovery port formatted in.
  kit::String startFailureText_;
  kit::MessageRef serverMetaData_;
  kit::GNIIFlags startFlags_;
  SubscriberPathSet subscriberPaths_;
  ListenerCountTable listenerCounts_;
  // Kept from Start to Stop for diagnostics; the server holds them too.
  AudioNetDiscoveryServerSessionRef ipv4Discovery_;
  AudioNetDiscoveryServerSessionRef ipv6Discovery_;
  const ListenerCountNotifier notifier_;
  AudioNetMessageTransceiverThread transceiverThread_;
};

using PrivateAudioNetServerImplementationRef = kit::Ref<PrivateAudioNetServerImplementation>;

}  // namespace audionet

#endif
