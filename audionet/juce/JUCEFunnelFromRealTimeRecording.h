#ifndef AUDIONET_JUCE_JUCEFUNNELFROMREALTIMERECORDING_H
#define AUDIONET_JUCE_JUCEFUNNELFROMREALTIMERECORDING_H

#include <cstdint>
#include <memory>

#include "audionet/common/AudioChunk.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Queue.h"
#include "kit/system/ICallbackMechanism.h"

namespace audionet {

class JFunnelFromRealTimeRecording;

// The real-time funnel for audio in JUCE's shape: one float array per channel (what
// juce::AudioBuffer<float>::getArrayOfReadPointers gives). It interleaves the channels into a
// scratch buffer of two chunks and pushes them into a funnel of 32-bit float chunks, which it
// builds on Start and keeps while the parameters stay the same, so that a host preparing again
// with the same settings loses no audio.
//
// Threads: Start, Stop and the destructor on the control thread (the host's prepare and release
// calls), never during a push; PushAudio on the audio thread; AudioChunksReady on the dispatch
// thread of the mechanism. Ownership: owns its funnel and scratch buffer; the mechanism must
// outlive it. Failures: Start returns false (after a log line) when no scratch buffer, funnel or
// ring can be had; pushes are then ignored.
class JUCEFunnelFromRealTimeRecording {
 public:
  explicit JUCEFunnelFromRealTimeRecording(kit::ICallbackMechanism* mechanism);
  virtual ~JUCEFunnelFromRealTimeRecording();
  JUCEFunnelFromRealTimeRecording(const JUCEFunnelFromRealTimeRecording&) = delete;
  JUCEFunnelFromRealTimeRecording& operator=(const JUCEFunnelFromRealTimeRecording&) = delete;

  // numChannels must be at least 1. True when a funnel with exactly these parameters runs
  // (kept as it was when it already did).
  bool Start(int32_t framesPerSecond, uint8_t numChannels, uint32_t framesPerChunk,
             uint32_t maxQueuedChunks);
  // Stops and discards the funnel, with any chunks not yet delivered.
  void Stop();

  // audio thread: lock-free, no allocation
  // channelData: at least numChannels arrays of numFrames samples. Ignored while stopped.
  void PushAudio(const float* const* channelData, int32_t numFrames);

  // On the dispatch thread: 32-bit float chunks of numChannels channels and framesPerChunk
  // frames, oldest first; the callee may keep references.
  virtual void AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) = 0;

 private:
  bool IsRunningWith(int32_t framesPerSecond, uint8_t numChannels, uint32_t framesPerChunk,
                     uint32_t maxQueuedChunks) const;

  kit::ICallbackMechanism* const mechanism_;
  std::unique_ptr<JFunnelFromRealTimeRecording> funnel_;
  int32_t framesPerSecond_ = 0;
  uint8_t numChannels_ = 0;
  uint32_t framesPerChunk_ = 0;
  uint32_t maxQueuedChunks_ = 0;
  kit::ByteBufferRef scratchBuffer_;
};

}  // namespace audionet

#endif
