#ifndef AUDIONET_REALTIME_FUNNELFROMREALTIMERECORDING_H
#define AUDIONET_REALTIME_FUNNELFROMREALTIMERECORDING_H

#include <atomic>
#include <cstdint>

#include "audionet/common/AudioChunk.h"
#include "audionet/common/AudioNetFormat.h"
#include "audionet/realtime/FunnelTiming.h"
#include "audionet/realtime/RecordingRing.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Mutex.h"
#include "kit/support/Queue.h"
#include "kit/support/Status.h"
#include "kit/system/ICallbackSubscriber.h"
#include "kit/system/Thread.h"

namespace audionet {

// Moves audio off a real-time producer thread (the host's audio thread) without locks or
// allocation there, cuts it into pooled chunks of framesPerChunk frames and hands them, oldest
// first, to AudioChunksReady on the dispatch thread of a callback mechanism.
//
// The producer copies interleaved frames into a ring of kRingChunks chunks. A pickup thread
// (PRIORITY_HIGHER where the process may raise it) sleeps until the producer's next block is due
// (FunnelTiming), cuts every complete chunk out of the ring, stamps the chunks of one cycle with
// the same burst counter, queues them and asks the mechanism for a callback when the queue was
// empty. Beyond maxQueuedChunks waiting chunks the oldest are dropped, with a warning.
//
// A producer more than a ring ahead of the pickup thread overwrites audio not yet picked up.
// The pickup thread detects that, skips the lost audio, counts it (GetNumOverwrittenChunks) and
// warns at most once per kOverrunLogIntervalMicros; no chunk that the producer overwrote while
// it was being cut is ever delivered.
//
// Threads: PushRecordedAudio on the producer thread only (one at a time); Start, Stop and the
// destructor on a control thread, never during a push; DispatchCallbacks on the mechanism's
// dispatch thread. The queue lock is taken by the pickup thread around queue updates and by
// the dispatch thread around one exchange; AudioChunksReady runs without it.
//
// Ownership: the funnel owns its ring, its queues and its pickup thread, and registers itself
// with the mechanism it is given for its whole life. Failures: Start reports "Out of Memory"
// when no ring can be had and "Bad Argument" for parameters that cannot make a ring; a chunk
// the pool cannot give skips that audio.
class FunnelFromRealTimeRecording : public kit::ICallbackSubscriber {
 public:
  // The ring holds this many chunks: how far the producer may run ahead of the pickup thread.
  static constexpr uint32_t kRingChunks = 200;
  // Overwritten audio is reported at most this often.
  static constexpr uint64_t kOverrunLogIntervalMicros = 1000000;

  // The format must have a non-zero bytes-per-frame (asserted). Registers with the mechanism
  // (none: nullptr); nothing starts.
  FunnelFromRealTimeRecording(kit::ICallbackMechanism* mechanism,
                              const AudioNetFormat& recordingFormat, uint32_t framesPerChunk,
                              uint32_t maxQueuedChunks);
  // Stops, then unregisters from the mechanism (waiting for a callback that is running).
  ~FunnelFromRealTimeRecording() override;

  // Allocates the ring and starts the pickup thread; succeeds at once when already started.
  kit::Status Start();
  // Ends the pickup thread (within two chunk periods and one cut cycle) and drops the ring.
  // Chunks still queued stay for a pending callback or until the next Start. Harmless when
  // not started.
  void Stop();

  // audio thread: lock-free, no allocation
  // bytes: whole interleaved frames of the recording format; a trailing partial frame is
  // ignored. Ignored unless started.
  void PushRecordedAudio(const void* bytes, uint32_t numBytes);

  // On the dispatch thread: hands every chunk cut since the last call to AudioChunksReady.
  void DispatchCallbacks(uint32_t eventBits) override;

  // On the dispatch thread: the chunks, oldest first. The callee may keep references; the
  // funnel empties the queue afterwards.
  virtual void AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) = 0;

  const AudioNetFormat& GetRecordingFormat() const { return recordingFormat_; }
  uint32_t GetFramesPerChunk() const { return framesPerChunk_; }
  uint32_t GetMaxQueuedChunks() const { return maxQueuedChunks_; }
  // framesPerChunk x 1,000,000 / framesPerSecond microseconds (integer division).
  uint64_t GetChunkPeriod() const { return chunkPeriod_; }
  bool IsStarted() const { return pickupThread_.IsInternalThreadRunning(); }
  // Chunks of audio lost to overwriting since construction; any thread.
  uint64_t GetNumOverwrittenChunks() const { return numOverwrittenChunks_.load(); }

 private:
  // Named "Pickup " and the recording's frame rate, so that each stream's pickup stands apart.
  class AudioPickupThread : public kit::Thread {
   public:
    explicit AudioPickupThread(FunnelFromRealTimeRecording& funnel);

   protected:
    void InternalThreadEntry() override { funnel_.InternalThreadEntry(); }

   private:
    FunnelFromRealTimeRecording& funnel_;
  };

  // What one cut pass found; the read position lives in the running pickup loop.
  struct CutResult {
    uint32_t numCut = 0;
    uint32_t numDropped = 0;
    uint32_t numOverwritten = 0;
    bool signalDue = false;
  };

  // The pickup loop (pickup thread).
  void InternalThreadEntry();
  CutResult CutAvailableChunks(uint64_t& readPosition, uint8_t burst);
  void SkipOverwrittenAudio(uint64_t& readPosition, CutResult& result);
  bool QueueChunk(const AudioChunkRef& chunk, uint32_t& numDropped);
  void ReportOverwrittenAudio(uint64_t now, uint32_t numNewlyOverwritten);

  const AudioNetFormat recordingFormat_;
  const uint32_t framesPerChunk_;
  const uint32_t maxQueuedChunks_;
  const uint32_t bytesPerFrame_;
  const uint64_t chunkPeriod_;
  const uint32_t chunkBytes_;

  kit::Queue<AudioChunkRef> dispatchQueue_;  // dispatch thread only
  AudioPickupThread pickupThread_;
  RecordingRing ring_;
  kit::Mutex queueLock_;
  kit::Queue<AudioChunkRef> pickupQueue_;  // under queueLock_

  FunnelTiming timing_;  // producer thread only
  std::atomic<bool> stopRequested_{true};
  std::atomic<uint64_t> predictedWakeTime_{0};

  std::atomic<uint64_t> numOverwrittenChunks_{0};
  // Pickup thread only: the overrun report's rate limit.
  kit::LogRateLimiter overrunLog_{kOverrunLogIntervalMicros};
};

}  // namespace audionet

#endif
