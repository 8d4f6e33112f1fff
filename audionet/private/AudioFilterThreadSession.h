#ifndef AUDIONET_PRIVATE_AUDIOFILTERTHREADSESSION_H
#define AUDIONET_PRIVATE_AUDIOFILTERTHREADSESSION_H

#include <cstdint>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetStreamFormat.h"
#include "audionet/common/IAudioFilter.h"
#include "kit/message/Message.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/system/Thread.h"

namespace audionet {

// Runs one stream's audio filter on a thread of its own, so that a slow filter never delays the
// server's loop. The owner (the supervisor) hands it the stream's upload Messages ('ansc' with
// "sid" and "ac" chunks) through MessageReceivedFromSession; the thread runs the filter over every
// chunk in order, replaces the Message's "ac" items with the filter's output, turns it into an
// 'ansd' and sends it back; the session hands each result to the owner's
// MessageReceivedFromSession, in the order the Messages came.
//
// The session has no socket of its own: its gateway sits on the thread's owner-side wake-up
// socket, so the server's loop wakes up when results are waiting.
//
// Threads: construction, attach, detach, end and result delivery on the server's thread; the
// filter and the output queue on the session's thread only. The two share the kit thread's two
// locked queues and the Messages passed through them, each used by one side at a time. Ending or
// detaching lets the thread finish every Message queued before, joins it, and drops the results
// (the owner no longer hears from it). Ownership: the owner is not owned; it must end this
// session before it goes. Failures: a wake-up gateway that cannot be made leaves the session not
// ready and its attach fails with "Bad Object"; a chunk the filter fails on is lost (what the
// failing call produced stays) and logged; a command of another what code is logged and skipped; a
// Message from any session but the owner is refused, with at most one log line a second.
class AudioFilterThreadSession : public kit::AbstractReflectSession, public kit::Thread {
 public:
  AudioFilterThreadSession(kit::AbstractReflectSession* owner, const kit::String& streamName,
                           const AudioNetStreamFormat& streamFormat, const IAudioFilterRef& filter);
  // Joins the thread if it still runs.
  ~AudioFilterThreadSession() override;

  // "Bad Object" when not ready; else the standard attach, then the thread's start.
  kit::Status AttachedToServer() override;
  // Joins the thread, then the standard detach.
  void AboutToDetachFromServer() override;
  // Queues msg for the thread.
  void MessageReceivedFromSession(kit::AbstractReflectSession& from, const kit::MessageRef& msg,
                                  void* userData) override;
  // Forgets the owner, joins the thread, then the standard end.
  void EndSession() override;
  // The thread signalled: every waiting result goes to the owner (or is dropped without one).
  void MessageReceivedFromGateway(const kit::MessageRef& msg, void* userData) override;

  bool IsReady() const { return ready_; }
  const kit::String& GetStreamName() const { return streamName_; }
  const AudioNetStreamFormat& GetStreamFormat() const { return streamFormat_; }

 protected:
  // On the session's thread: filters one upload Message and sends it back.
  void MessageReceivedFromOwner(const kit::MessageRef& msg, uint32_t numLeft) override;

 private:
  kit::Status SetUpWakeupGateway();

  kit::AbstractReflectSession* owner_;
  const kit::String streamName_;
  const AudioNetStreamFormat streamFormat_;
  IAudioFilterRef filter_;
  kit::Queue<ConstAudioChunkRef> outputs_;
  bool ready_ = false;
  // Messages from sessions other than the owner (server's thread only), logged at most once a
  // second.
  kit::LogRateLimiter ignoredLog_;
};

using AudioFilterThreadSessionRef = kit::Ref<AudioFilterThreadSession>;

}  // namespace audionet

#endif
