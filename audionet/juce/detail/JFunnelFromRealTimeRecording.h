#ifndef AUDIONET_JUCE_DETAIL_JFUNNELFROMREALTIMERECORDING_H
#define AUDIONET_JUCE_DETAIL_JFUNNELFROMREALTIMERECORDING_H

#include "audionet/realtime/FunnelFromRealTimeRecording.h"

namespace audionet {

class JUCEFunnelFromRealTimeRecording;

// The funnel a JUCEFunnelFromRealTimeRecording builds: hands its chunks to that adapter. For use
// inside audionet/juce only; the adapter owns it and outlives it.
class JFunnelFromRealTimeRecording : public FunnelFromRealTimeRecording {
 public:
  JFunnelFromRealTimeRecording(JUCEFunnelFromRealTimeRecording& adapter,
                               kit::ICallbackMechanism* mechanism, const AudioNetFormat& format,
                               uint32_t framesPerChunk, uint32_t maxQueuedChunks);

  void AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) override;

 private:
  JUCEFunnelFromRealTimeRecording& adapter_;
};

}  // namespace audionet

#endif
