/*
 * Runs an audio server on a transceiver thread and carries commands to it and events back from it.
 * Start builds the TCP accept factory, the requested IPv4 and IPv6 discovery sessions and a
 * network-change session, and adds them before the thread runs. It then starts the thread and
 * sends any metadata that was stored while the thread was stopped. Publish, unpublish, upload and
 * metadata calls become messages sent to the thread. Events come back on the dispatch thread
 * through MessageReceivedFromInternalThread, which keeps subscriberPaths_ and listenerCounts_ and
 * calls notifier_. startFailure_ names the step of the last Start that failed, or is null after a
 * success.
 */
#include "audionet/private/PrivateAudioNetServerImplementation.h"

#include <utility>

#include "audionet/common/AudioNetNames.h"
#include "audionet/discovery/AudioNetDiscoveryServerSession.h"
#include "audionet/discovery/DiscoveryAddresses.h"
#include "audionet/discovery/DiscoveryPingAnswer.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/AudioNetTCPSessionFactory.h"
#include "audionet/private/AudioNetThreadSupervisorSession.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/support/Queue.h"
#include "kit/system/DetectNetworkConfigChangesSession.h"
#include "kit/system/Thread.h"
#include "kit/system/ThreadPriorityNotice.h"

namespace audionet {

namespace {

// Queued by Stop behind everything the stopped server's thread had sent, so that the owner-side
// table is cleared on the dispatch thread, in order with the events it was built from. Never
// leaves the process.
constexpr uint32_t kOwnerTableResetEvent = 0x706E7372;  // 'pnsr'

// The file's name without its folders: a line read by a user names the source file, not the
// place where it was built.
const char* SourceFileName(const char* path) {
  // Keeps the position after the last separator of either kind: "a/b\\c.cpp" gives "c.cpp", and a
  // path with no separator is returned whole.
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c)
    if (*c == '/' || *c == '\\') name = c + 1;
  return name;
}

// The kit's line for a failed step of Start: what could not be done, the system's reason, and
// for a developer the call and the place.
void LogStepFailure(const kit::String& serverName, int line, const char* step,
                    const char* whatFailed, const kit::Status& status) {
  // __FILE__ always names this file; the caller passes its own __LINE__, so the place points at
  // the failed call.
  KIT_LOG(kit::LogLevel::Error, "AudioNetServer [%s]:  couldn't %s [%s] (%s, %s:%i)\n",
          serverName.Cstr(), whatFailed, status.GetText(), step, SourceFileName(__FILE__), line);
}

kit::String StreamNodePath(const kit::String& streamName) {
  return AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_STREAMS + "/" + streamName;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transceiver thread

PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::
    AudioNetMessageTransceiverThread(kit::ICallbackMechanism* mechanism,
                                     PrivateAudioNetServerImplementation& implementation)
    : kit::MessageTransceiverThread(mechanism, kThreadName), implementation_(implementation) {}

PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::
    ~AudioNetMessageTransceiverThread() {
  // Waits for a dispatch running into the implementation.
  (void)SetCallbackMechanism(nullptr);
}

void PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::
    MessageReceivedFromInternalThread(const kit::MessageRef& msg, uint32_t /*numLeft*/) {
  // Every message is forwarded, including the thread's own events; the handler ignores the ones it
  // does not know.
  implementation_.HandleEventFromInternalThread(msg);
}

kit::ReflectServerRef
PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::CreateReflectServer() {
  kit::ReflectServerRef server = kit::MessageTransceiverThread::CreateReflectServer();
  // When creation fails, the empty reference is returned as it is and no limit is set.
  if (server) server->SetMaxForwardedBytesPerMessage(kMaxForwardedBytesPerMessage);
  return server;
}

kit::ThreadSupervisorSessionRef
PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::CreateSupervisorSession() {
  // A refused priority is reported but does not stop the supervisor from being made; the thread
  // then runs at whatever priority it has.
  const kit::Status priority = SetThreadPriority(kit::Thread::PRIORITY_HIGH);
  if (priority.IsError()) {
    kit::ThreadPriorityNotice::ForProcess().ReportRefusal(
        "PrivateAudioNetServerImplementation::AudioNetMessageTransceiverThread::"
        "CreateSupervisorSession",
        "PRIORITY_HIGH", priority);
  }
  // Reads startFlags_, so Start must set them before the thread's server is built in
  // PutAcceptFactory.
  return KIT_NEW_REF(AudioNetThreadSupervisorSession)(implementation_.GetStartFlags());
}

// ---------------------------------------------------------------------------------------------
// Life cycle

PrivateAudioNetServerImplementation::PrivateAudioNetServerImplementation(
    kit::ICallbackMechanism* mechanism, const kit::String& serverName,
    ListenerCountNotifier notifier)
    : serverName_(serverName),
      notifier_(std::move(notifier)),
      transceiverThread_(mechanism, *this) {}

PrivateAudioNetServerImplementation::~PrivateAudioNetServerImplementation() {
  // Nobody is told anything once the implementation goes.
  (void)transceiverThread_.SetCallbackMechanism(nullptr);
  Stop();
}

kit::Status PrivateAudioNetServerImplementation::Start(kit::GNIIFlags flags) {
  // A running server is not restarted; Stop must come first.
  if (transceiverThread_.IsInternalThreadRunning()) return kit::BadObject;
  startFlags_ = flags;
  // Preset so that an early return on a failed allocation leaves this text; each later step
  // overwrites it, and success sets it to null.
  startFailure_ = kStartFailureAllocation;

  const AudioNetTCPSessionFactoryRef tcpFactory = KIT_NEW_REF(AudioNetTCPSessionFactory)();
  if (!tcpFactory) return tcpFactory.GetStatus();
  // Cleared before new sessions are made, so a failed Start does not keep the previous run's
  // sessions.
  ipv4Discovery_.Reset();
  ipv6Discovery_.Reset();
  AudioNetDiscoveryServerSessionRef ipv4Discovery;
  AudioNetDiscoveryServerSessionRef ipv6Discovery;
  kit::Status status = MakeDiscoverySession(false, ipv4Discovery);
  if (status.IsOK()) status = MakeDiscoverySession(true, ipv6Discovery);
  // Each step runs only if the ones before it succeeded, so the first error is the one returned.
  if (status.IsOK()) status = AddSessionsAndStart(tcpFactory, ipv4Discovery, ipv6Discovery);
  return status;
}

kit::Status PrivateAudioNetServerImplementation::MakeDiscoverySession(
    bool ipv6, AudioNetDiscoveryServerSessionRef& retSession) {
  const kit::GNIIFlagBit family =
      ipv6 ? kit::GNII_INCLUDE_IPV6_INTERFACES : kit::GNII_INCLUDE_IPV4_INTERFACES;
  const kit::GNIIFlagBit otherFamily =
      ipv6 ? kit::GNII_INCLUDE_IPV4_INTERFACES : kit::GNII_INCLUDE_IPV6_INTERFACES;
  // A family that was not requested yields OK with retSession left empty, and AddSessionsAndStart
  // skips empty sessions.
  if (!startFlags_.IsBitSet(family)) return kit::StatusOK;
  // Each session gets the flags without the other family, so it covers only its own.
  retSession = KIT_NEW_REF(AudioNetDiscoveryServerSession)(
      this, startFlags_.WithoutBit(otherFamily), DISCOVERY_PORT);
  return retSession.GetStatus();
}

kit::Status PrivateAudioNetServerImplementation::AddSessionsAndStart(
    const AudioNetTCPSessionFactoryRef& tcpFactory,
    const AudioNetDiscoveryServerSessionRef& ipv4Discovery,
    const AudioNetDiscoveryServerSessionRef& ipv6Discovery) {
  // Made here so that its failure is told apart from the TCP port's; the server takes it below.
  const kit::ConstSocketRef wakeupSocket = transceiverThread_.GetInternalThreadWakeupSocket();
  if (!wakeupSocket) {
    // An address-in-use failure is reported as a missing local port; any other failure is reported
    // as a wakeup failure.
    startFailure_ = kit::IsAddressInUse(wakeupSocket.GetStatus()) ? kStartFailureNoLocalPort
                                                                  : kStartFailureWakeup;
    LogStepFailure(serverName_, __LINE__, "GetInternalThreadWakeupSocket()", startFailure_,
                   wakeupSocket.GetStatus());
    return wakeupSocket.GetStatus();
  }

  // The thread does not run yet: this builds its server (and supervisor) and listens at once.
  tcpPort_ = 0;
  // Port 0 lets the system choose a port, which is written into tcpPort_ for the log line and the
  // discovery answers.
  kit::Status status = transceiverThread_.PutAcceptFactory(0, tcpFactory, kit::INVALID_IP_ADDRESS,
                                                           &tcpPort_);
  if (status.IsError()) {
    startFailure_ = kStartFailureTcpPort;
    LogStepFailure(serverName_, __LINE__, "PutAcceptFactory(tcpFactory)", startFailure_, status);
    return status;
  }
  if (ipv4Discovery) {
    status = transceiverThread_.AddNewSession(ipv4Discovery);
    if (status.IsError()) {
      // Set before logging, so the log line shows the text with the discovery port filled in.
      SetDiscoveryStartFailure(kStartFailureIPv4Discovery);
      LogStepFailure(serverName_, __LINE__, "AddNewSession(ipv4Discovery)", startFailure_,
                     status);
      return status;
    }
  }
  if (ipv6Discovery) {
    status = transceiverThread_.AddNewSession(ipv6Discovery);
    if (status.IsError()) {
      SetDiscoveryStartFailure(kStartFailureIPv6Discovery);
      LogStepFailure(serverName_, __LINE__, "AddNewSession(ipv6Discovery)", startFailure_,
                     status);
      return status;
    }
  }
  // A failure here is only logged, and Start goes on without the session.
  AddNetworkChangesSession();

  // Kept only once every session has been added, so they stay empty after a failed Start.
  ipv4Discovery_ = ipv4Discovery;
  ipv6Discovery_ = ipv6Discovery;
  return StartTransceiverThread();
}

void PrivateAudioNetServerImplementation::SetDiscoveryStartFailure(const char* whatFailed) {
  // startFailure_ points into startFailureText_, so the pointer stays valid until the text is next
  // replaced.
  startFailureText_ = kit::String(whatFailed).Arg(static_cast<unsigned int>(DISCOVERY_PORT));
  startFailure_ = startFailureText_.Cstr();
}

void PrivateAudioNetServerImplementation::AddNetworkChangesSession() {
  // Also tells the server about sleep and wake.
  const kit::Ref<kit::DetectNetworkConfigChangesSession> networkChanges =
      KIT_NEW_REF(kit::DetectNetworkConfigChangesSession)(true);
  // A failed allocation skips the session without a log line.
  if (!networkChanges) return;
  const kit::Status added = transceiverThread_.AddNewSession(networkChanges);
  if (added.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            "PrivateAudioNetServerImplementation:  Couldn't install "
            "DetectNetworkConfigChangesSession! [%s]\n",
            added.GetText());
  }
}

kit::Status PrivateAudioNetServerImplementation::StartTransceiverThread() {
  kit::Status status = transceiverThread_.StartInternalThread();
  if (status.IsError()) {
    KIT_LOG(kit::LogLevel::Error, "AudioNetServer %p [%s]:  StartInternalThread() failed [%s]\n",
            static_cast<void*>(this), serverName_.Cstr(), status.GetText());
    // Stop is called before startFailure_ is set; Stop does not touch it, so this text survives.
    Stop();
    startFailure_ = kStartFailureThread;
    return status;
  }
  if (serverMetaData_) {
    // The thread now runs, so SetServerMetaData sends the stored message instead of only storing
    // it again.
    status = SetServerMetaData(serverMetaData_);
    if (status.IsError()) {
      KIT_LOG(kit::LogLevel::Error, "AudioNetServer %p [%s]:  SetServerMetaData() failed [%s]\n",
              static_cast<void*>(this), serverName_.Cstr(), status.GetText());
      Stop();
      startFailure_ = kStartFailureMetaData;
      return status;
    }
  }
  KIT_LOG(kit::LogLevel::Info,
          "AudioNetServer %p [%s] is listening for incoming TCP connections on port %u\n",
          static_cast<void*>(this), serverName_.Cstr(), static_cast<unsigned int>(tcpPort_));
  // Null marks a Start that completed.
  startFailure_ = nullptr;
  return kit::StatusOK;
}

void PrivateAudioNetServerImplementation::Stop() {
  transceiverThread_.Reset();
  // Discovery answers given after Stop report port 0.
  tcpPort_ = 0;
  ipv4Discovery_.Reset();
  ipv6Discovery_.Reset();
  // Events of the stopped server that were still queued are gone, and with them possibly the
  // removals of subscribers who left: the owner-side table is cleared behind them.
  kit::MessageRef reset = kit::GetMessageFromPool(kOwnerTableResetEvent);
  // Without memory the reset is not queued, and the owner-side table keeps what it had.
  if (!reset) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  (void)transceiverThread_.SendMessageToOwner(std::move(reset));
}

// ---------------------------------------------------------------------------------------------
// Commands

kit::Status PrivateAudioNetServerImplementation::MakeSetDataCommand(const kit::String& nodePath,
                                                                    const kit::MessageRef& payload,
                                                                    kit::MessageRef& retCommand) {
  retCommand = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
  if (!retCommand) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  // The node path is the field name and the payload its value, which makes a SETDATA command for
  // that node.
  return retCommand->AddMessage(nodePath, payload);
}

kit::Status PrivateAudioNetServerImplementation::SetServerMetaData(const kit::MessageRef& metaData) {
  if (!transceiverThread_.IsInternalThreadRunning()) {
    // Stored without sending; StartTransceiverThread sends it once the thread runs.
    serverMetaData_ = metaData;  // Start sends it
    return kit::StatusOK;
  }
  kit::MessageRef command;
  const kit::Status made =
      MakeSetDataCommand(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SERVER_DATA, metaData, command);
  if (made.IsError()) return made;
  const kit::Status sent = transceiverThread_.SendMessageToThread(std::move(command));
  if (sent.IsError()) return sent;
  // Stored only after the send succeeded, so a failed send keeps the previous metadata for the
  // next Start.
  serverMetaData_ = metaData;
  return kit::StatusOK;
}

kit::Status PrivateAudioNetServerImplementation::PublishStream(const kit::String& streamName,
                                                               const AudioNetStreamFormat& format,
                                                               const kit::MessageRef& streamData,
                                                               const IAudioFilterRef& filter) {
  const kit::MessageRef streamNode =
      streamData ? kit::GetMessageFromPool(*streamData) : kit::GetMessageFromPool(0);
  if (!streamNode) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  kit::Message archive;
  kit::Status status = format.SaveToArchive(archive);
  if (status.IsError()) return status;
  // Names are collected first because each MoveName takes its field out of archive, the message
  // being iterated.
  kit::Queue<kit::String> names;
  for (kit::MessageFieldNameIterator it(archive); it.HasData(); ++it) {
    status = names.AddTail(it.GetFieldName());
    if (status.IsError()) return status;
  }
  for (const kit::String& name : names) {
    status = archive.MoveName(name, *streamNode, name);  // replaces the caller's field
    if (status.IsError()) return status;
  }

  kit::MessageRef command;
  status = MakeSetDataCommand(StreamNodePath(streamName), streamNode, command);
  if (status.IsError()) return status;
  // The filter goes on the node as a tag, after the command that holds the node has been made.
  if (filter) {
    status = streamNode->AddTag(AUDIONET_NAME_FILTER, filter);
    if (status.IsError()) return status;
  }
  // Not running: the command waits for the next Start (Stop drops it).
  return transceiverThread_.SendMessageToThread(std::move(command));
}

kit::Status PrivateAudioNetServerImplementation::UnpublishStream(const kit::String& streamName) {
  kit::MessageRef command = kit::GetMessageFromPool(kit::STORAGE_COMMAND_REMOVEDATA);
  if (!command) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  // REMOVEDATA names the node to remove by its path under PR_NAME_KEYS.
  const kit::Status added = command->AddString(kit::PR_NAME_KEYS, StreamNodePath(streamName));
  if (added.IsError()) return added;
  return transceiverThread_.SendMessageToThread(std::move(command));
}

kit::Status PrivateAudioNetServerImplementation::UploadAudio(const kit::String& streamName,
                                                             const ConstAudioChunkRef& chunk) {
  // Unlike the publish commands, audio is not queued for a later Start: BadObject while stopped.
  if (!transceiverThread_.IsInternalThreadRunning()) return kit::BadObject;
  kit::MessageRef command = kit::GetMessageFromPool(AUDIONET_COMMAND_UPLOADAUDIO);
  if (!command) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  kit::Status status = command->AddString(AUDIONET_NAME_STREAM_ID, streamName);
  if (status.IsError()) return status;
  // By reference, never copied: fields hold their objects writable, but nobody writes a chunk
  // once it has been handed over.
  const AudioChunkRef item(const_cast<AudioChunk*>(chunk.get()), chunk.IsRefCounting());
  status = command->AddFlat(AUDIONET_NAME_AUDIO_CHUNK, item);
  if (status.IsError()) return status;
  return transceiverThread_.SendMessageToThread(std::move(command));
}

int64_t PrivateAudioNetServerImplementation::HandleDiscoveryPing(
    kit::MessageRef& queryInReplyOut, const kit::IPAddressAndPort& /*source*/) {
  // Answers with the server's name and the current TCP port; the source address is not used.
  return AnswerDiscoveryPing(queryInReplyOut, serverName_, tcpPort_);
}

// ---------------------------------------------------------------------------------------------
// Events, on the dispatch thread

void PrivateAudioNetServerImplementation::HandleEventFromInternalThread(const kit::MessageRef& event) {
  // A null event is ignored.
  if (!event) return;
  switch (event->what) {
    case AUDIONET_EVENT_SUBSCRIBER_ADDED:
    case AUDIONET_EVENT_SUBSCRIBER_REMOVED: {
      kit::String path;
      (void)event->FindString(AUDIONET_NAME_NODE_PATH, 0, path);  // empty when missing
      // The event's kind decides between adding and removing; a missing path reaches the table as
      // an empty string.
      UpdateSubscriberTable(subscriberPaths_, listenerCounts_, path,
                            event->what == AUDIONET_EVENT_SUBSCRIBER_ADDED, &notifier_);
      break;
    }
    case kOwnerTableResetEvent:
      ResetSubscriberTable();
      break;
    default:
      break;  // the transceiver thread's own events
  }
}

void PrivateAudioNetServerImplementation::ResetSubscriberTable() {
  // Moved out and cleared before any notifier call, so the tables are already empty while the old
  // counts are reported.
  ListenerCountTable hadListeners(std::move(listenerCounts_));
  listenerCounts_.Clear();
  subscriberPaths_.Clear();
  if (!notifier_) return;
  for (auto it = hadListeners.GetIterator(); it.HasData(); ++it) {
    // Only addresses that had listeners are told their count is now 0.
    if (it.GetValue() != 0) notifier_(it.GetKey(), 0);
  }
}

}  // namespace audionet
