/*
 * Runs one chunk through each filter in turn, using two scratch queues. Each stage's outputs
 * collect in next, which then becomes working for the following stage. The final chunks are copied
 * onto outputChunks only after every stage has succeeded.
 */
#include "audionet/common/MultiAudioFilter.h"

namespace audionet {

kit::Status MultiAudioFilter::FilterAudio(const kit::String& streamName,
                                          const ConstAudioChunkRef& inputChunk,
                                          kit::Queue<ConstAudioChunkRef>& outputChunks) {
  kit::Queue<ConstAudioChunkRef> working;
  kit::Queue<ConstAudioChunkRef> next;
  kit::Status status = working.AddTail(inputChunk);
  if (status.IsError()) return status;

  for (uint32_t f = 0; f < filters_.GetNumItems(); ++f) {
    if (!filters_[f]) continue;  // an empty slot filters nothing
    IAudioFilter& filter = *filters_[f];
    for (uint32_t c = 0; c < working.GetNumItems(); ++c) {
      status = filter.FilterAudio(streamName, working[c], next);
      if (status.IsError()) return status;
    }
    working.SwapContents(next);
    next.Clear();
  }

  // Room for every final chunk is reserved first, which is why the appends below discard their
  // status.
  status = outputChunks.EnsureSize(outputChunks.GetNumItems() + working.GetNumItems());
  if (status.IsError()) return status;
  for (uint32_t c = 0; c < working.GetNumItems(); ++c) (void)outputChunks.AddTail(working[c]);
  return kit::StatusOK;
}

}  // namespace audionet
