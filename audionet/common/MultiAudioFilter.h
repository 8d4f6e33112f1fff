#ifndef AUDIONET_COMMON_MULTIAUDIOFILTER_H
#define AUDIONET_COMMON_MULTIAUDIOFILTER_H

#include "audionet/common/IAudioFilter.h"
#include "kit/support/Queue.h"

namespace audionet {

// A chain of filters applied in queue order: every chunk one stage puts out goes through the
// next stage, in order. An empty chain passes the input on; a stage that puts out nothing leaves
// nothing for the later ones. The chain holds a reference to each of its filters.
class MultiAudioFilter : public IAudioFilter {
 public:
  MultiAudioFilter() = default;

  kit::Queue<IAudioFilterRef>& GetFilters() { return filters_; }
  const kit::Queue<IAudioFilterRef>& GetFilters() const { return filters_; }

  // The first error of any stage is returned at once, with nothing appended to outputChunks.
  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;

 private:
  kit::Queue<IAudioFilterRef> filters_;
};

}  // namespace audionet

#endif
