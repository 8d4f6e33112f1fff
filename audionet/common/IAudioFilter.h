#ifndef AUDIONET_COMMON_IAUDIOFILTER_H
#define AUDIONET_COMMON_IAUDIOFILTER_H

#include "audionet/common/AudioChunk.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace audionet {

// Turns one audio chunk into zero or more chunks. A stream's filter runs on that stream's filter
// thread only, so implementations take no locks; one instance serves one stream.
class IAudioFilter : public kit::RefCountable {
 public:
  // Appends the output chunks, in order, at the end of outputChunks and never touches what the
  // queue held before. The input is never written: an output is either the input reference itself
  // or a new pooled chunk. inputChunk is not null.
  virtual kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                                  kit::Queue<ConstAudioChunkRef>& outputChunks) = 0;
};

using IAudioFilterRef = kit::Ref<IAudioFilter>;
using ConstIAudioFilterRef = kit::ConstRef<IAudioFilter>;

}  // namespace audionet

#endif
