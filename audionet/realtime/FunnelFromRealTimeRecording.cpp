#include "audionet/realtime/FunnelFromRealTimeRecording.h"

#include <string>

#include "kit/support/Clock.h"
#include "kit/support/Log.h"
#include "kit/system/ThreadPriorityNotice.h"

namespace audionet {

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

// A format without a rate has no period; the funnel then refuses to start.
uint64_t ComputeChunkPeriod(const AudioNetFormat& format, uint32_t framesPerChunk) {
  if (format.framesPerSecond == 0) return 0;
  return static_cast<uint64_t>(framesPerChunk) * kMicrosPerSecond / format.framesPerSecond;
}

// Chunks count their bytes in uint32; 0 when a chunk would not fit.
uint32_t ComputeChunkBytes(const AudioNetFormat& format, uint32_t framesPerChunk) {
  const uint64_t bytes = static_cast<uint64_t>(format.GetBytesPerFrame()) * framesPerChunk;
  return bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

}  // namespace

FunnelFromRealTimeRecording::AudioPickupThread::AudioPickupThread(
    FunnelFromRealTimeRecording& funnel)
    : kit::Thread(
          ("Pickup " + std::to_string(funnel.GetRecordingFormat().framesPerSecond)).c_str()),
      funnel_(funnel) {}

FunnelFromRealTimeRecording::FunnelFromRealTimeRecording(kit::ICallbackMechanism* mechanism,
                                                         const AudioNetFormat& recordingFormat,
                                                         uint32_t framesPerChunk,
                                                         uint32_t maxQueuedChunks)
    : kit::ICallbackSubscriber(mechanism),
      recordingFormat_(recordingFormat),
      framesPerChunk_(framesPerChunk),
      maxQueuedChunks_(maxQueuedChunks),
      bytesPerFrame_(recordingFormat.GetBytesPerFrame()),
      chunkPeriod_(ComputeChunkPeriod(recordingFormat, framesPerChunk)),
      chunkBytes_(ComputeChunkBytes(recordingFormat, framesPerChunk)),
      pickupThread_(*this),
      timing_(chunkPeriod_) {
  KIT_ASSERT(bytesPerFrame_ > 0,
             "FunnelFromRealTimeRecording:  bytes-per-frame must be greater than zero in our "
             "recordingFormat!");
}

FunnelFromRealTimeRecording::~FunnelFromRealTimeRecording() {
  Stop();
  // Before the members go: waits for a callback that is running on the dispatch thread.
  (void)SetCallbackMechanism(nullptr);
}

kit::Status FunnelFromRealTimeRecording::Start() {
  if (pickupThread_.IsInternalThreadRunning()) return kit::StatusOK;

  // A ring of kRingChunks chunks must fit a byte buffer, and the loop needs a period to sleep.
  const uint64_t ringBytes = static_cast<uint64_t>(chunkBytes_) * kRingChunks;
  if (chunkBytes_ == 0 || chunkPeriod_ == 0 || ringBytes > UINT32_MAX) return kit::BadArgument;
  const kit::Status ringStatus = ring_.Allocate(static_cast<uint32_t>(ringBytes));
  if (ringStatus.IsError()) return ringStatus;

  {
    kit::MutexGuard guard(queueLock_);
    pickupQueue_.Clear();
  }
  // The kit thread's stop requests of earlier runs wait in its command queue; this loop never
  // reads them.
  kit::MessageRef stale;
  while (pickupThread_.WaitForNextMessageFromOwner(stale, 0).IsOK()) {
  }
  stopRequested_.store(false);

  const kit::Status priorityStatus =
      pickupThread_.SetThreadPriority(kit::Thread::PRIORITY_HIGHER);
  if (priorityStatus.IsError()) {
    kit::ThreadPriorityNotice::ForProcess().ReportRefusal(
        "FunnelFromRealTimeRecording::Start()", "PRIORITY_HIGHER", priorityStatus);
  }

  const kit::Status startStatus = pickupThread_.StartInternalThread();
  if (startStatus.IsError()) {
    Stop();
    return startStatus;
  }
  return kit::StatusOK;
}

void FunnelFromRealTimeRecording::Stop() {
  stopRequested_.store(true);
  pickupThread_.ShutdownInternalThread(true);
  ring_.Release();
}

// audio thread: lock-free, no allocation
void FunnelFromRealTimeRecording::PushRecordedAudio(const void* bytes, uint32_t numBytes) {
  if (stopRequested_.load()) return;
  // Only whole frames keep the ring's chunks aligned on frames.
  numBytes -= numBytes % bytesPerFrame_;
  ring_.Write(bytes, numBytes);

  uint64_t predictedWakeTime = 0;
  if (timing_.NotePush(kit::GetMonotonicMicros(), predictedWakeTime)) {
    predictedWakeTime_.store(predictedWakeTime);
  }
}

void FunnelFromRealTimeRecording::DispatchCallbacks(uint32_t /*eventBits*/) {
  {
    kit::MutexGuard guard(queueLock_);
    pickupQueue_.SwapContents(dispatchQueue_);
  }
  AudioChunksReady(dispatchQueue_);
  dispatchQueue_.Clear();
}

void FunnelFromRealTimeRecording::InternalThreadEntry() {
  uint64_t readPosition = 0;
  uint8_t burst = 0;
  uint64_t lastTarget = 0;
  while (!stopRequested_.load()) {
    const FunnelTiming::WakePlan plan = FunnelTiming::PlanPickupWake(
        kit::GetMonotonicMicros(), predictedWakeTime_.load(), lastTarget, chunkPeriod_);
    if (plan.sleepWasCapped) {
      KIT_LOG(kit::LogLevel::Error,
              "FunnelFromRealTimeRecording:  Snooze-time was too large!  (%llu > %llu)\n",
              static_cast<unsigned long long>(plan.wantedSleep),
              static_cast<unsigned long long>(2 * chunkPeriod_));
    }
    if (plan.sleepMicros > 0) kit::SleepMicros(plan.sleepMicros);

    const CutResult result = CutAvailableChunks(readPosition, burst);
    if (result.signalDue) RequestCallback(kit::CALLBACK_BITS_ALL, 0);
    if (result.numDropped > 0) {
      KIT_LOG(kit::LogLevel::Warning,
              "FunnelFromRealTimeRecording:  Buffers queue is full with %u items; Dropped %u "
              "chunks of recorded audio to cap memory usage.\n",
              maxQueuedChunks_, result.numDropped);
    }
    ReportOverwrittenAudio(kit::GetMonotonicMicros(), result.numOverwritten);
    if (stopRequested_.load()) break;

    lastTarget = plan.target;
    if (result.numCut > 0) ++burst;  // wraps from 255 to 0
  }
}

FunnelFromRealTimeRecording::CutResult FunnelFromRealTimeRecording::CutAvailableChunks(
    uint64_t& readPosition, uint8_t burst) {
  CutResult result;
  SkipOverwrittenAudio(readPosition, result);
  while (ring_.GetWrittenEnd() - readPosition >= chunkBytes_) {
    AudioChunkRef chunk = GetAudioChunkFromPool(recordingFormat_, framesPerChunk_);
    if (chunk) {
      if (ring_.ReadIntact(readPosition, chunk->GetData()->GetBuffer(), chunkBytes_)) {
        chunk->SetBurstCounter(burst);
        if (QueueChunk(chunk, result.numDropped)) result.signalDue = true;
        ++result.numCut;
      } else {
        // The producer lapped the ring while this chunk was copied.
        ++result.numOverwritten;
      }
    }
    // Also when no chunk could be had: that audio is skipped.
    readPosition += chunkBytes_;
  }
  return result;
}

void FunnelFromRealTimeRecording::SkipOverwrittenAudio(uint64_t& readPosition,
                                                       CutResult& result) {
  const uint64_t available = ring_.GetWrittenEnd() - readPosition;
  if (available <= ring_.GetSize()) return;
  // Whole chunks, so that the chunks after the gap stay on the producer's frame grid.
  const uint64_t lost = (available - ring_.GetSize() + chunkBytes_ - 1) / chunkBytes_;
  readPosition += lost * chunkBytes_;
  result.numOverwritten += static_cast<uint32_t>(lost);
}

bool FunnelFromRealTimeRecording::QueueChunk(const AudioChunkRef& chunk, uint32_t& numDropped) {
  kit::MutexGuard guard(queueLock_);
  const bool wasEmpty = pickupQueue_.IsEmpty();
  const bool appended = pickupQueue_.AddTail(chunk).IsOK();
  while (pickupQueue_.GetNumItems() > maxQueuedChunks_) {
    (void)pickupQueue_.RemoveHead();
    ++numDropped;
  }
  return appended && wasEmpty;
}

void FunnelFromRealTimeRecording::ReportOverwrittenAudio(uint64_t now,
                                                         uint32_t numNewlyOverwritten) {
  if (numNewlyOverwritten > 0) numOverwrittenChunks_.fetch_add(numNewlyOverwritten);
  // Called every cycle, so overruns counted within the interval are told once it has passed.
  uint64_t numOverwritten = 0;
  if (!overrunLog_.Count(now, &numOverwritten, numNewlyOverwritten)) return;
  KIT_LOG(kit::LogLevel::Warning,
          "FunnelFromRealTimeRecording:  The recording ran a whole ring ahead of the pickup "
          "thread; %llu chunks of recorded audio were overwritten before they could be picked up "
          "(%llu so far).\n",
          static_cast<unsigned long long>(numOverwritten),
          static_cast<unsigned long long>(numOverwrittenChunks_.load()));
}

}  // namespace audionet
