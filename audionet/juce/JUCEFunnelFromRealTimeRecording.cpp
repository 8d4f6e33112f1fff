/*
 * Feeds audio from a per-channel float callback into a FunnelFromRealTimeRecording. Start builds
 * the funnel from the given rate, channel count, chunk length and queue bound, together with a
 * scratch buffer, and remembers those settings. Stop tears both down and zeroes the settings.
 * PushAudio interleaves each host block into the scratch buffer and pushes it to the funnel. The
 * funnel's ready chunks come back through JFunnelFromRealTimeRecording to this object's
 * AudioChunksReady.
 */
#include "audionet/juce/JUCEFunnelFromRealTimeRecording.h"

#include <algorithm>
#include <cstring>

#include "audionet/juce/detail/JFunnelFromRealTimeRecording.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace audionet {

namespace {

constexpr uint32_t kBytesPerSample = sizeof(float);
// The scratch buffer holds two chunks, so most host blocks go in with one push.
constexpr uint32_t kScratchChunks = 2;

}  // namespace

JUCEFunnelFromRealTimeRecording::JUCEFunnelFromRealTimeRecording(
    kit::ICallbackMechanism* mechanism)
    : mechanism_(mechanism) {}

JUCEFunnelFromRealTimeRecording::~JUCEFunnelFromRealTimeRecording() { Stop(); }

bool JUCEFunnelFromRealTimeRecording::IsRunningWith(int32_t framesPerSecond, uint8_t numChannels,
                                                    uint32_t framesPerChunk,
                                                    uint32_t maxQueuedChunks) const {
  // The remembered values are those of the running funnel (all 0 while stopped).
  return funnel_ && framesPerSecond_ == framesPerSecond && numChannels_ == numChannels &&
         framesPerChunk_ == framesPerChunk && maxQueuedChunks_ == maxQueuedChunks;
}

bool JUCEFunnelFromRealTimeRecording::Start(int32_t framesPerSecond, uint8_t numChannels,
                                            uint32_t framesPerChunk, uint32_t maxQueuedChunks) {
  // A call with the settings already running keeps the funnel as it is; any other call stops it
  // and rebuilds it.
  if (IsRunningWith(framesPerSecond, numChannels, framesPerChunk, maxQueuedChunks)) return true;
  Stop();

  // Computed in 64 bits so that a large chunk cannot wrap: 2 channels × 480 frames × 4 bytes × 2
  // chunks = 7680 bytes.
  const uint64_t scratchBytes =
      static_cast<uint64_t>(numChannels) * framesPerChunk * kBytesPerSample * kScratchChunks;
  if (scratchBytes <= UINT32_MAX) {
    scratchBuffer_ = kit::GetPooledByteBuffer(static_cast<uint32_t>(scratchBytes));
  }
  if (!scratchBuffer_) {
    // Only the oversize case warns here; a failed pool allocation just returns false.
    if (scratchBytes > UINT32_MAX) KIT_WARN_OUT_OF_MEMORY();
    return false;
  }

  const AudioNetFormat format(static_cast<uint32_t>(framesPerSecond), numChannels,
                              kit::TYPE_FLOAT);
  funnel_ = KIT_NEW_UNIQUE(JFunnelFromRealTimeRecording)(*this, mechanism_, format, framesPerChunk,
                                                         maxQueuedChunks);
  if (!funnel_) {
    scratchBuffer_.Reset();
    return false;
  }

  const kit::Status status = funnel_->Start();
  if (status.IsError()) {
    KIT_LOG(kit::LogLevel::Error,
            "JUCEFunnelFromRealTimeRecording::Start():  FunnelFromRealTimeRecording::Start() "
            "returned [%s]\n",
            status.GetText());
    // Stop clears the scratch buffer and the funnel built above, leaving the object fully stopped.
    Stop();
    return false;
  }
  // The settings are recorded only after the funnel has started, so IsRunningWith never matches a
  // failed start.
  framesPerSecond_ = framesPerSecond;
  numChannels_ = numChannels;
  framesPerChunk_ = framesPerChunk;
  maxQueuedChunks_ = maxQueuedChunks;
  return true;
}

void JUCEFunnelFromRealTimeRecording::Stop() {
  scratchBuffer_.Reset();
  if (funnel_) {
    funnel_->Stop();
    // Waits for a delivery that may be running on the dispatch thread.
    (void)funnel_->SetCallbackMechanism(nullptr);
    funnel_.reset();
  }
  framesPerSecond_ = 0;
  numChannels_ = 0;
  framesPerChunk_ = 0;
  maxQueuedChunks_ = 0;
}

// audio thread: lock-free, no allocation
void JUCEFunnelFromRealTimeRecording::PushAudio(const float* const* channelData,
                                                int32_t numFrames) {
  if (!funnel_ || !scratchBuffer_ || numFrames <= 0) return;
  uint8_t* const scratch = scratchBuffer_->GetBuffer();
  const uint32_t frameBytes = numChannels_ * kBytesPerSample;
  // With the buffer sized by Start, capacity is 2 × framesPerChunk frames: with 480-frame chunks,
  // a 1024-frame block goes in as 960 frames, then 64.
  const uint32_t capacity = scratchBuffer_->GetNumBytes() / frameBytes;

  const uint32_t totalFrames = static_cast<uint32_t>(numFrames);
  for (uint32_t offset = 0; offset < totalFrames;) {
    const uint32_t pieceFrames = std::min(capacity, totalFrames - offset);
    uint8_t* out = scratch;
    for (uint32_t frame = 0; frame < pieceFrames; ++frame) {
      for (uint32_t channel = 0; channel < numChannels_; ++channel) {
        // Frame-major layout: each frame's channels sit side by side, for example L0 R0 L1 R1 for
        // stereo.
        std::memcpy(out, &channelData[channel][offset + frame], kBytesPerSample);
        out += kBytesPerSample;
      }
    }
    funnel_->PushRecordedAudio(scratch, pieceFrames * frameBytes);
    offset += pieceFrames;
  }
}

}  // namespace audionet
