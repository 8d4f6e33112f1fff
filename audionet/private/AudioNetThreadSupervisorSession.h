#ifndef AUDIONET_PRIVATE_AUDIONETTHREADSUPERVISORSESSION_H
#define AUDIONET_PRIVATE_AUDIONETTHREADSUPERVISORSESSION_H

#include <cstdint>

#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/private/AudioFilterThreadSession.h"
#include "audionet/private/SubscriberTable.h"
#include "kit/message/Message.h"
#include "kit/net/GNIIFlags.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/DataNode.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/system/ThreadSupervisorSession.h"

namespace audionet {

// The control session of the streaming server's transceiver thread. Besides the standard
// supervisor's work (executing the owner's commands, node-database requests on its own subtree)
// it is the one place that
// - holds the engine's nodes below its session node: "ansbase/serverdata" (the server metadata)
//   and "ansbase/streams/<name>" per published stream;
// - watches every session's subscriber nodes "ansbase/subs/<name>", keeps the subscriber table
//   and the packed listener count per stream, tells the owner of every subscriber node created,
//   changed ('pnsi') or removed ('pnsj'), and marks every sender's destinations dirty;
// - keeps one StreamEntry per stream name: how its audio leaves (a UDP sender session, or the
//   listeners' TCP connections), its filter thread session and its running frame counter;
// - routes every upload ('ansc') by stream name, or by pattern to every stream it matches,
//   through the stream's filter thread when it has one, stamps it with the stream index of its
//   first frame ("fi") and hands it to the stream's sender.
//
// Publish ('!Pc4') and unpublish ('!Pc6') commands of the owner get the engine's handling first,
// then the standard node handling. A republish keeps the UDP sender when the stream's wire format
// is unchanged (same socket and port for the listeners) and replaces it otherwise; it always
// replaces the filter thread. An unpublish ends the stream's sender and filter thread but keeps
// its entry, so a stream published again under its name continues its frame numbering.
//
// Threads: created and attached on the thread that starts the server, before the transceiver
// thread runs; everything else on the transceiver thread; no table is shared. Ownership: the
// entries hold the sender and filter sessions, which the server also holds; they are ended here.
// Failures: command handlers log what went wrong (the owner's calls have returned long before)
// and go on with the next field or command; uploads for unknown streams are logged and dropped.
class AudioNetThreadSupervisorSession : public kit::ThreadSupervisorSession {
 public:
  // Compiled upload patterns kept, least recently used dropped first.
  static constexpr uint32_t kMaxCachedNameMatchers = 200;

  // What the supervisor keeps of one stream name. Made when the name is first published and
  // kept for the supervisor's life; an unpublish clears all but the frame index.
  struct StreamEntry {
    enum class Transport {
      kNone,              // unpublished, or its sender could not be had: uploads are dropped
      kSenderSession,     // `sender` sends it
      kListenerSessions,  // it goes over the listeners' own TCP connections
    };
    Transport transport = Transport::kNone;
    kit::AbstractReflectSessionRef sender;  // its UDP sender session, for kSenderSession only
    AudioFilterThreadSessionRef filter;     // its filter thread, while it has a filter
    uint64_t nextFrameIndex = 0;            // the stream index the next uploaded frame gets
  };

  explicit AudioNetThreadSupervisorSession(kit::GNIIFlags startFlags);
  // Ends every filter thread still running.
  ~AudioNetThreadSupervisorSession() override;

  // The standard attach, then the subscription to every session's subscriber nodes.
  kit::Status AttachedToServer() override;
  // Ends (and joins) every filter thread, then the standard detach.
  void AboutToDetachFromServer() override;
  // 'ansd' from a filter thread: stamped and sent; anything else goes to the owner.
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override;
  // The standard report, then the subscriber bookkeeping for subscriber nodes.
  void NodeChanged(kit::DataNode& node, const kit::MessageRef& oldData,
                   kit::NodeChangeFlags flags) override;
  // Publish, unpublish and upload handling in front of the standard commands.
  kit::Status MessageReceivedFromOwner(const kit::MessageRef& msg, uint32_t numLeft) override;

  // Stamps msg with the stream's next frame index and hands it to the stream's sender. "Data
  // not Found" without chunks or for a stream without sender.
  kit::Status UploadFilteredAudioForStream(const kit::String& streamName, const kit::MessageRef& msg);
  // Replaces the stream's filter thread by one for the "flt" tag of streamNode, or ends it when
  // streamNode is null or has no filter.
  kit::Status UpdateAudioFilterThread(const kit::String& streamName,
                                      const AudioNetStreamFormat& format,
                                      const kit::MessageRef& streamNode);
  void EndAllAudioFilterThreads();
  // A new sender for a UDP transport; null (logged) for TCP or an unknown transport.
  kit::AbstractReflectSessionRef CreateAudioNetSenderSession(const kit::String& streamName,
                                                             const AudioNetStreamFormat& format);

  // For tests and diagnostics.
  kit::GNIIFlags GetStartFlags() const { return startFlags_; }
  const SubscriberPathSet& GetSubscriberPaths() const { return subscriberPaths_; }
  const ListenerCountTable& GetListenerCounts() const { return listenerCounts_; }
  const kit::Hashtable<kit::String, StreamEntry>& GetStreams() const { return streams_; }
  const kit::Hashtable<kit::String, kit::StringMatcherRef>& GetNameMatchers() const {
    return nameMatchers_;
  }

 private:
  void HandlePublish(const kit::Message& command);
  void PublishStream(const kit::String& streamName, const kit::MessageRef& streamNode);
  void UpdateSenderSession(const kit::String& streamName, StreamEntry& stream,
                           const AudioNetStreamFormat& format);
  // Ends the stream's UDP sender session, if it has one; its audio has nowhere to go then.
  void EndSenderSession(StreamEntry& stream);
  void HandleUnpublish(const kit::Message& command);
  // Ends the sender and the filter thread of every published stream the key names.
  void UnpublishStreams(const kit::String& key);
  void HandleUpload(const kit::MessageRef& msg);
  // The cached matcher of sid (made and cached on a miss); null when none can be had.
  kit::StringMatcherRef GetNameMatcher(const kit::String& sid);
  // Through the stream's filter thread, or straight to stamping and sending.
  void RouteUpload(const kit::String& streamName, const kit::MessageRef& msg, bool unique);
  // UploadFilteredAudioForStream with the stream's entry (null when it has none) looked up.
  kit::Status SendStampedAudio(const kit::String& streamName, StreamEntry* stream,
                               const kit::MessageRef& msg);
  // Ends the stream's filter thread, if it has one.
  void EndFilterThread(StreamEntry& stream);
  void MarkSenderDestinationsDirty();

  const kit::GNIIFlags startFlags_;
  const kit::String subscriberPathPrefix_;
  const kit::String streamPathPrefix_;
  const kit::String streamsNodePath_;
  kit::Hashtable<kit::String, StreamEntry> streams_;
  SubscriberPathSet subscriberPaths_;
  ListenerCountTable listenerCounts_;
  kit::Hashtable<kit::String, kit::StringMatcherRef> nameMatchers_;
};

using AudioNetThreadSupervisorSessionRef = kit::Ref<AudioNetThreadSupervisorSession>;

}  // namespace audionet

#endif
