/*
 * Subclasses FunnelFromRealTimeRecording so that each batch of ready chunks goes to the owning
 * JUCEFunnelFromRealTimeRecording's AudioChunksReady; the adapter is held by reference and owns
 * this funnel.
 */
#include "audionet/juce/detail/JFunnelFromRealTimeRecording.h"

#include "audionet/juce/JUCEFunnelFromRealTimeRecording.h"

namespace audionet {

JFunnelFromRealTimeRecording::JFunnelFromRealTimeRecording(
    JUCEFunnelFromRealTimeRecording& adapter, kit::ICallbackMechanism* mechanism,
    const AudioNetFormat& format, uint32_t framesPerChunk, uint32_t maxQueuedChunks)
    : FunnelFromRealTimeRecording(mechanism, format, framesPerChunk, maxQueuedChunks),
      adapter_(adapter) {}

void JFunnelFromRealTimeRecording::AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) {
  adapter_.AudioChunksReady(chunks);
}

}  // namespace audionet
