/*
 * Runs the streaming server's supervisor: it watches every session's subscriber nodes, keeps a UDP
 * sender session and a filter thread per stream in step with the stream nodes the owner publishes
 * or removes, and routes uploaded audio to them. The owner's set-data and remove-data commands
 * start or end a stream's sender and filter thread before the standard node-database handling
 * applies the same command; an upload never reaches that handling. Audio of a stream with a filter
 * goes through its filter thread, whose results come back to MessageReceivedFromSession. Either
 * way SendStampedAudio stamps the stream's next frame index and hands the audio to its UDP sender
 * or to the listeners' own sessions. Each subscriber-node change updates the listener tables, is
 * reported to the owner and marks every sender's destinations dirty.
 */
#include "audionet/private/AudioNetThreadSupervisorSession.h"

#include <utility>

#include "audionet/common/AudioNetNames.h"
#include "audionet/private/AudioNetCommands.h"
#include "audionet/private/AudioNetSenderSession.h"
#include "audionet/private/UDPAudioNetSenderSession.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/net/Socket.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"
#include "kit/support/Queue.h"

namespace audionet {

namespace {

// A subscriber node's full path has exactly these clauses: host, session id, "ansbase", "subs",
// stream name.
constexpr uint32_t kSubscriberPathClauses = 5;

// The clauses of a full node path ("/a/b/c"), empty ones dropped.
void SplitPath(const kit::String& path, kit::Queue<kit::String>& retClauses) {
  // Walks from slash to slash: "/h/7//x" gives "h", "7" and "x", because the leading and doubled
  // slashes leave empty spans, which are skipped.
  uint32_t begin = 0;
  const uint32_t length = path.Length();
  while (begin < length) {
    int32_t end = path.IndexOf('/', begin);
    // No further slash: the last clause runs to the end of the string.
    if (end < 0) end = static_cast<int32_t>(length);
    if (static_cast<uint32_t>(end) > begin) {
      (void)retClauses.AddTail(path.Substring(begin, static_cast<uint32_t>(end)));
    }
    // Steps past the slash; after the last clause end equals length, so begin passes it and the
    // loop stops.
    begin = static_cast<uint32_t>(end) + 1;
  }
}

// Only a path of exactly five clauses whose third and fourth are the base and subscribers names
// counts; the host, session id and stream name clauses are not checked.
bool IsSubscriberNodePath(const kit::String& path) {
  kit::Queue<kit::String> clauses;
  SplitPath(path, clauses);
  return clauses.GetNumItems() == kSubscriberPathClauses && clauses[2] == AUDIONET_NODE_BASE &&
         clauses[3] == AUDIONET_NODE_SUBSCRIBERS;
}

// Whether two formats put the same datagrams on the wire (a sender can then stay).
bool IsSameWireFormat(const AudioNetStreamFormat& a, const AudioNetStreamFormat& b) {
  // Only these four fields are compared, so a format that differs elsewhere keeps its sender.
  return a.framesPerSecond == b.framesPerSecond && a.sampleType == b.sampleType &&
         a.numChannels == b.numChannels && a.transportType == b.transportType;
}

// Sums the frames of every chunk entry; an entry that cannot be read as a chunk, or is null, adds
// nothing and does not stop the count.
uint64_t CountFramesOfChunks(const kit::Message& msg) {
  uint64_t frames = 0;
  uint32_t typeCode = 0;
  for (uint32_t i = 0;
       msg.GetMessageFieldAndTypeCode(AUDIONET_NAME_AUDIO_CHUNK, i, &typeCode) != nullptr; ++i) {
    ConstAudioChunkRef chunk;
    if (msg.FindFlat(AUDIONET_NAME_AUDIO_CHUNK, i, chunk).IsOK() && chunk) {
      frames += chunk->GetNumAudioFrames();
    }
  }
  return frames;
}

}  // namespace

// The two prefixes end with a slash, so a stream name is appended directly; streamsNodePath_ is
// the parent node of the streams itself.
AudioNetThreadSupervisorSession::AudioNetThreadSupervisorSession(kit::GNIIFlags startFlags)
    : startFlags_(startFlags),
      subscriberPathPrefix_(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_SUBSCRIBERS + "/"),
      streamPathPrefix_(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_STREAMS + "/"),
      streamsNodePath_(AUDIONET_NODE_BASE + "/" + AUDIONET_NODE_STREAMS) {}

// EndFilterThread clears each entry, so this ends nothing twice after AboutToDetachFromServer has
// already run.
AudioNetThreadSupervisorSession::~AudioNetThreadSupervisorSession() { EndAllAudioFilterThreads(); }

// ---------------------------------------------------------------------------------------------
// Server callbacks

kit::Status AudioNetThreadSupervisorSession::AttachedToServer() {
  // The base attach runs first; its failure is returned without subscribing.
  const kit::Status attached = kit::ThreadSupervisorSession::AttachedToServer();
  if (attached.IsError()) return attached;

  // A relative pattern: every session's subscriber nodes, whatever its host and session id.
  kit::MessageRef subscribe = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
  if (!subscribe) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  const kit::String parameter =
      kit::String(kit::StorageReflectSession::kSubscribePrefix) + subscriberPathPrefix_ + "*";
  const kit::Status added = subscribe->AddBool(parameter, true);
  if (added.IsError()) return added;
  // Handed straight to the storage session's own handler, as if a client had sent it, so this
  // session is subscribed to the subscriber nodes and hears of their changes in NodeChanged.
  kit::StorageReflectSession::MessageReceivedFromGateway(subscribe, nullptr);
  return kit::StatusOK;
}

void AudioNetThreadSupervisorSession::AboutToDetachFromServer() {
  // The filter threads are joined before the sessions they deliver to go.
  EndAllAudioFilterThreads();
  kit::ThreadSupervisorSession::AboutToDetachFromServer();
}

void AudioNetThreadSupervisorSession::MessageReceivedFromSession(kit::AbstractReflectSession& from,
                                                                 const kit::MessageRef& msg,
                                                                 void* userData) {
  // Only a filter thread's results are audio: a listener's client could route an 'ansd' here
  // too, and that goes to the owner like any other Message.
  if (msg && msg->what == AUDIONET_COMMAND_UPLOADFILTEREDAUDIO &&
      dynamic_cast<AudioFilterThreadSession*>(&from) != nullptr) {
    kit::String sid;
    // A Message without a stream id counts as BadArgument and is logged with an empty stream name.
    const kit::Status status = msg->FindString(AUDIONET_NAME_STREAM_ID, 0, sid).IsOK()
                                   ? UploadFilteredAudioForStream(sid, msg)
                                   : kit::BadArgument;
    if (status.IsError()) {
      KIT_LOG(kit::LogLevel::Error,
              "AudioNetStreamSupervisorSession:  UploadFilteredAudioForStream() returned [%s] for "
              "filtered audio on stream [%s]\n",
              status.GetText(), sid.Cstr());
    }
    // Filtered audio stops here and never reaches the base handler.
    return;
  }
  kit::ThreadSupervisorSession::MessageReceivedFromSession(from, msg, userData);
}

void AudioNetThreadSupervisorSession::NodeChanged(kit::DataNode& node,
                                                  const kit::MessageRef& oldData,
                                                  kit::NodeChangeFlags flags) {
  // The base handling runs first for every node; only subscriber nodes go further.
  kit::ThreadSupervisorSession::NodeChanged(node, oldData, flags);

  kit::String path;
  if (node.GetNodePath(path).IsError() || !IsSubscriberNodePath(path)) return;

  const bool removed = flags.test(kit::NODE_CHANGE_FLAG_REMOVED);
  // Updates the subscriber paths and listener counts with this path, as present unless the change
  // removed it.
  UpdateSubscriberTable(subscriberPaths_, listenerCounts_, path, !removed, nullptr);

  // Every change goes to the owner, also a rewrite of a known node (a listener's new port).
  kit::MessageRef event = kit::GetMessageFromPool(removed ? AUDIONET_EVENT_SUBSCRIBER_REMOVED
                                                          : AUDIONET_EVENT_SUBSCRIBER_ADDED);
  if (!event || event->AddString(AUDIONET_NAME_NODE_PATH, path).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
  } else {
    // Sent through this session's own MessageReceivedFromSession, which passes a Message that is
    // not filtered audio on to the base handler.
    MessageReceivedFromSession(*this, event, nullptr);
  }
  // Each subscriber change, even one whose event could not be built, makes every sender recompute
  // its destinations.
  MarkSenderDestinationsDirty();
}

void AudioNetThreadSupervisorSession::MarkSenderDestinationsDirty() {
  // Every attached session is scanned; only sender sessions are marked.
  for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
    AudioNetSenderSession* sender = dynamic_cast<AudioNetSenderSession*>(it.GetValue().get());
    if (sender != nullptr) sender->SetDestinationsDirty();
  }
}

// ---------------------------------------------------------------------------------------------
// The owner's commands

kit::Status AudioNetThreadSupervisorSession::MessageReceivedFromOwner(const kit::MessageRef& msg,
                                                                      uint32_t numLeft) {
  // Publishing and unpublishing act before the base handler applies the same command to the node
  // database, so the stream nodes are still there when UnpublishStreams looks them up.
  if (msg) {
    switch (msg->what) {
      case AUDIONET_COMMAND_UPLOADAUDIO:
        HandleUpload(msg);
        return kit::StatusOK;  // audio never becomes a node-database request
      case kit::STORAGE_COMMAND_SETDATA:
        HandlePublish(*msg);
        break;
      case kit::STORAGE_COMMAND_REMOVEDATA:
        HandleUnpublish(*msg);
        break;
      default:
        break;
    }
  }
  return kit::ThreadSupervisorSession::MessageReceivedFromOwner(msg, numLeft);
}

void AudioNetThreadSupervisorSession::HandlePublish(const kit::Message& command) {
  // Only Message fields under the streams prefix are streams; the field name without the prefix is
  // the stream name.
  for (kit::MessageFieldNameIterator it(command, kit::TYPE_MESSAGE); it.HasData(); ++it) {
    const kit::String& fieldName = it.GetFieldName();
    if (!fieldName.StartsWith(streamPathPrefix_)) continue;  // the server metadata
    kit::MessageRef streamNode;
    if (command.FindMessage(fieldName, 0, streamNode).IsError() || !streamNode) continue;
    PublishStream(fieldName.Substring(streamPathPrefix_.Length()), streamNode);
  }
}

void AudioNetThreadSupervisorSession::PublishStream(const kit::String& streamName,
                                                    const kit::MessageRef& streamNode) {
  AudioNetStreamFormat format;
  (void)format.SetFromArchive(*streamNode);  // missing fields read as 0

  // The filter thread is updated first; if that fails the stream's sender is left as it was.
  const kit::Status filterStatus = UpdateAudioFilterThread(streamName, format, streamNode);
  if (filterStatus.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            "PrivateAudioNetServerImplementation:  UpdateAudioFilterThread(%s) failed! [%s]\n",
            streamName.Cstr(), filterStatus.GetText());
    return;
  }
  // GetOrPut makes the entry of a stream published for the first time.
  StreamEntry* stream = streams_.GetOrPut(streamName);
  if (stream == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }

  if (format.transportType == TRANSPORT_TYPE_UNICAST_KIT_TCP) {
    // A stream that moves to the listeners' TCP connections needs its UDP sender no more.
    EndSenderSession(*stream);
    // From now on SendStampedAudio sends this stream's audio to the sessions holding its
    // subscriber nodes.
    stream->transport = StreamEntry::Transport::kListenerSessions;
    KIT_LOG(kit::LogLevel::Info, "Published stream [%s] (%s)\n", streamName.Cstr(),
            format.ToString().Cstr());
    return;
  }
  UpdateSenderSession(streamName, *stream, format);
}

void AudioNetThreadSupervisorSession::UpdateSenderSession(const kit::String& streamName,
                                                          StreamEntry& stream,
                                                          const AudioNetStreamFormat& format) {
  // A running sender whose format puts the same datagrams on the wire is kept; any other change
  // replaces it.
  if (stream.transport == StreamEntry::Transport::kSenderSession) {
    const AudioNetSenderSession* sender =
        dynamic_cast<const AudioNetSenderSession*>(stream.sender.get());
    // The same datagrams: the listeners keep receiving from the same socket and port.
    if (sender != nullptr && IsSameWireFormat(sender->GetStreamFormat(), format)) return;
  }
  // Also runs for a stream that had no sender or was on TCP, where it just clears the entry.
  EndSenderSession(stream);

  const kit::AbstractReflectSessionRef session = CreateAudioNetSenderSession(streamName, format);
  if (!session) {
    KIT_LOG(kit::LogLevel::Error,
            "PrivateAudioNetServerImplementation:  CreateAudioNetSenderSession(%s, %u, [%s]) "
            "failed!\n",
            streamName.Cstr(), static_cast<unsigned int>(format.transportType),
            format.ToString().Cstr());
    return;
  }
  stream.sender = session;
  stream.transport = StreamEntry::Transport::kSenderSession;
  const kit::Status added = AddNewSession(session, kit::ConstSocketRef());
  if (added.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            "PrivateAudioNetServerImplementation:  AddNewSession(%s, %u) failed! [%s]\n",
            streamName.Cstr(), static_cast<unsigned int>(format.transportType), added.GetText());
    stream.sender.Reset();  // never attached: nothing to end
    // With kNone, SendStampedAudio refuses this stream's audio as unknown until it is published
    // again.
    stream.transport = StreamEntry::Transport::kNone;
    return;
  }
  KIT_LOG(kit::LogLevel::Info, "Published stream [%s] (%s)\n", streamName.Cstr(),
          format.ToString().Cstr());
}

void AudioNetThreadSupervisorSession::EndSenderSession(StreamEntry& stream) {
  // The ref is moved out and the entry cleared before EndSession runs; Reset leaves the entry
  // empty whatever the move left behind.
  const kit::AbstractReflectSessionRef sender = std::move(stream.sender);
  stream.sender.Reset();
  stream.transport = StreamEntry::Transport::kNone;
  if (sender) sender->EndSession();
}

void AudioNetThreadSupervisorSession::HandleUnpublish(const kit::Message& command) {
  const kit::String* key = nullptr;
  // Every key string is checked; only keys under the streams prefix can unpublish anything.
  for (uint32_t i = 0; command.FindString(kit::PR_NAME_KEYS, i, key).IsOK(); ++i) {
    if (key->StartsWith(streamPathPrefix_)) UnpublishStreams(*key);
  }
}

void AudioNetThreadSupervisorSession::UnpublishStreams(const kit::String& key) {
  // The published streams are the stream nodes, which the standard handling removes afterwards.
  kit::Queue<kit::DataNodeRef> nodes;
  // The key may be a pattern, so each matching stream node is found; a failed search unpublishes
  // nothing.
  if (FindMatchingNodes(key, kit::ConstQueryFilterRef(), nodes).IsError()) return;
  for (const kit::DataNodeRef& node : nodes) {
    kit::String path;
    (void)node->GetNodePath(path);
    // The stream name is the last clause, so "x/y/mic" gives "mic"; a path without a slash is
    // taken whole.
    const int32_t lastSlash = path.LastIndexOf('/');
    const kit::String streamName =
        lastSlash < 0 ? path : path.Substring(static_cast<uint32_t>(lastSlash) + 1);
    StreamEntry* stream = streams_.Get(streamName);
    // The entry stays in streams_ with its nextFrameIndex, so a stream published again continues
    // its frame count.
    if (stream != nullptr) {
      EndSenderSession(*stream);
      EndFilterThread(*stream);
    }
    KIT_LOG(kit::LogLevel::Info, "Unpublished stream [%s]\n", streamName.Cstr());
  }
}

// ---------------------------------------------------------------------------------------------
// Uploads

kit::StringMatcherRef AudioNetThreadSupervisorSession::GetNameMatcher(const kit::String& sid) {
  // The matcher cache is kept in use order: a hit moves its entry to the back, and when a new
  // entry pushes the count past kMaxCachedNameMatchers, the front, least recently used, goes.
  kit::StringMatcherRef* cached = nameMatchers_.Get(sid);
  if (cached != nullptr) {
    const kit::StringMatcherRef matcher = *cached;
    (void)nameMatchers_.MoveToBack(sid);  // most recently used last
    return matcher;
  }
  const kit::StringMatcherRef matcher = kit::ObtainPooledStringMatcher(sid, true);
  if (!matcher) {
    // A failed matcher is returned as it is, carrying its status; only lack of memory is warned
    // about.
    if (matcher.GetStatus() == kit::OutOfMemory) KIT_WARN_OUT_OF_MEMORY();
    return matcher;
  }
  if (nameMatchers_.Put(sid, matcher).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return matcher;  // usable once, just not cached
  }
  while (nameMatchers_.GetNumItems() > kMaxCachedNameMatchers) (void)nameMatchers_.RemoveFirst();
  return matcher;
}

void AudioNetThreadSupervisorSession::HandleUpload(const kit::MessageRef& msg) {
  kit::String sid;
  kit::StringMatcherRef matcher;
  // Without a stream id, or without a matcher for it, the upload is dropped and logged.
  if (msg->FindString(AUDIONET_NAME_STREAM_ID, 0, sid).IsOK()) matcher = GetNameMatcher(sid);
  if (!matcher) {
    KIT_LOG(kit::LogLevel::Error,
            "AudioNetThreadSupervisorSession::UploadAudio():  No stream name provided!\n");
    return;
  }

  // A pattern that can match only one name is looked up directly under the streams prefix; a
  // missing node is logged and the upload dropped.
  if (matcher->IsPatternUnique()) {
    // One direct lookup, no matching over the published streams.
    const kit::DataNodeRef node = GetSessionSubtreeNode(streamPathPrefix_ + sid);
    if (!node) {
      KIT_LOG(kit::LogLevel::Error,
              "AUDIONET_COMMAND_UPLOADAUDIO:  Couldn't find stream DataNode for stream [%s]\n",
              sid.Cstr());
      return;
    }
    RouteUpload(node->GetNodeName(), msg, true);
    return;
  }

  // Otherwise every published stream whose name the pattern matches gets the audio.
  const kit::DataNodeRef streamsNode = GetSessionSubtreeNode(streamsNodePath_);
  if (!streamsNode) {
    KIT_LOG(kit::LogLevel::Error,
            "AUDIONET_COMMAND_UPLOADAUDIO:  Couldn't find streams DataNode node for "
            "stream-pattern [%s]\n",
            sid.Cstr());
    return;
  }
  const kit::DataNodeRefTable* children = streamsNode->GetChildren();
  // No published streams: the upload goes nowhere, without a log.
  if (children == nullptr) return;
  for (auto it = children->GetIterator(); it.HasData(); ++it) {
    const kit::String& streamName = it.GetKey();
    if (!matcher->Match(streamName.Cstr())) continue;
    // Each stream stamps its own "fi", so each gets a copy; the chunks stay shared.
    const kit::MessageRef copy = kit::GetLightweightCopyOfMessageFromPool(*msg);
    if (!copy) {
      KIT_WARN_OUT_OF_MEMORY();
      // Lack of memory ends the loop, so the streams after this one get none of the upload.
      return;
    }
    (void)copy->RemoveName(AUDIONET_NAME_STREAM_ID);
    (void)copy->RemoveName(AUDIONET_NAME_FIRST_FRAME_INDEX);
    if (copy->AddString(AUDIONET_NAME_STREAM_ID, streamName).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
      return;
    }
    RouteUpload(streamName, copy, false);
  }
}

void AudioNetThreadSupervisorSession::RouteUpload(const kit::String& streamName,
                                                  const kit::MessageRef& msg, bool unique) {
  // A stream with a filter thread gets the raw audio there; the filtered result comes back through
  // MessageReceivedFromSession and is stamped only then.
  StreamEntry* stream = streams_.Get(streamName);
  if (stream != nullptr && stream->filter) {
    stream->filter->MessageReceivedFromSession(*this, msg, nullptr);
    return;
  }
  // Without a filter the audio is stamped and sent now; a stream without an entry is refused
  // there.
  const kit::Status status = SendStampedAudio(streamName, stream, msg);
  if (status.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            unique ? "AudioNetStreamSupervisorSession:  HandleAudioForStream() returned [%s] for "
                     "unfiltered audio on unique stream [%s]\n"
                   : "AudioNetStreamSupervisorSession:  HandleAudioForStream() returned [%s] for "
                     "unfiltered audio on stream [%s]\n",
            status.GetText(), streamName.Cstr());
  }
}

kit::Status AudioNetThreadSupervisorSession::UploadFilteredAudioForStream(
    const kit::String& streamName, const kit::MessageRef& msg) {
  // The filter thread's output is stamped and sent like unfiltered audio.
  return SendStampedAudio(streamName, streams_.Get(streamName), msg);
}

kit::Status AudioNetThreadSupervisorSession::SendStampedAudio(const kit::String& streamName,
                                                              StreamEntry* stream,
                                                              const kit::MessageRef& msg) {
  // No chunk field: nothing is sent and no frame index is used up.
  if (!msg || msg->GetMessageField(AUDIONET_NAME_AUDIO_CHUNK, kit::TYPE_ANY) == nullptr) {
    return kit::DataNotFound;
  }
  if (stream == nullptr || stream->transport == StreamEntry::Transport::kNone) {
    KIT_LOG(kit::LogLevel::Error, "UploadFilteredAudioForStream:  Unknown stream ID [%s]\n",
            streamName.Cstr());
    return kit::DataNotFound;
  }
  // Stamps the index of the first frame: a stream at 4800 that gets chunks of 480 and 960 frames
  // is stamped 4800 and moves on to 6240.
  const kit::Status stamped = msg->ReplaceInt64(true, AUDIONET_NAME_FIRST_FRAME_INDEX, 0,
                                                static_cast<int64_t>(stream->nextFrameIndex));
  if (stamped.IsError()) return stamped;
  // The filter's output frames are counted: they are what the listeners receive.
  stream->nextFrameIndex += CountFramesOfChunks(*msg);
  // The code is set back to the upload code, so filtered results reach their receivers like
  // unfiltered audio.
  msg->what = AUDIONET_COMMAND_UPLOADAUDIO;

  // TCP streams go to every session holding a subscriber node of the stream; UDP streams go to the
  // sender, with the stream's listener-count entry as userData.
  if (stream->transport == StreamEntry::Transport::kListenerSessions) {
    (void)SendMessageToMatchingSessions(msg, subscriberPathPrefix_ + streamName,
                                        kit::ConstQueryFilterRef(), false);
  } else {
    stream->sender->MessageReceivedFromSession(*this, msg, listenerCounts_.Get(streamName));
  }
  return kit::StatusOK;
}

// ---------------------------------------------------------------------------------------------
// Filter threads and senders

kit::Status AudioNetThreadSupervisorSession::UpdateAudioFilterThread(
    const kit::String& streamName, const AudioNetStreamFormat& format,
    const kit::MessageRef& streamNode) {
  // The filter comes from a tag on the stream node; a stream node without one stops any filter
  // thread the stream had.
  const IAudioFilterRef filter =
      streamNode ? streamNode->GetTag<IAudioFilter>(AUDIONET_NAME_FILTER) : IAudioFilterRef();
  // An entry is only made when a filter needs one.
  StreamEntry* stream = filter ? streams_.GetOrPut(streamName) : streams_.Get(streamName);
  if (stream == nullptr) {
    if (!filter) return kit::StatusOK;  // a stream never published has no filter thread
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  // A previous thread is ended even when the filter is the same, so each publish with a filter
  // starts a fresh thread.
  EndFilterThread(*stream);
  if (!filter) return kit::StatusOK;

  // The thread session is given this supervisor, so its results come back here.
  const AudioFilterThreadSessionRef session =
      KIT_NEW_REF(AudioFilterThreadSession)(this, streamName, format, filter);
  // An allocation failure returns its status; the old thread has already ended.
  if (!session) return session.GetStatus();
  stream->filter = session;
  const kit::Status added = AddNewSession(session, kit::ConstSocketRef());
  if (added.IsError()) {
    stream->filter.Reset();  // never attached: nothing to end
    return added;
  }
  return kit::StatusOK;
}

void AudioNetThreadSupervisorSession::EndFilterThread(StreamEntry& stream) {
  // Same order as EndSenderSession: the entry is empty before EndSession runs.
  const AudioFilterThreadSessionRef filter = std::move(stream.filter);
  stream.filter.Reset();
  if (filter) filter->EndSession();
}

void AudioNetThreadSupervisorSession::EndAllAudioFilterThreads() {
  // Entries stay in streams_; only their threads end.
  for (auto it = streams_.GetIterator(); it.HasData(); ++it) EndFilterThread(it.GetValue());
}

kit::AbstractReflectSessionRef AudioNetThreadSupervisorSession::CreateAudioNetSenderSession(
    const kit::String& streamName, const AudioNetStreamFormat& format) {
  // UDP unicast and multicast share one sender type; PublishStream handles TCP streams before
  // reaching here, so that case only logs.
  switch (format.transportType) {
    case TRANSPORT_TYPE_UNICAST_UDP:
    case TRANSPORT_TYPE_MULTICAST_UDP:
      return KIT_NEW_REF(UDPAudioNetSenderSession)(streamName, format, startFlags_);
    case TRANSPORT_TYPE_UNICAST_KIT_TCP:
      KIT_LOG(kit::LogLevel::Error,
              "CreateAudioNetSenderSession():  No sender session needed for "
              "TRANSPORT_TYPE_UNICAST_KIT_TCP!\n");
      return kit::AbstractReflectSessionRef();
    default:
      KIT_LOG(kit::LogLevel::Error,
              "CreateAudioNetSenderSession():  Unknown transport type in stream format [%s]\n",
              format.ToString().Cstr());
      return kit::AbstractReflectSessionRef();
  }
}

}  // namespace audionet
