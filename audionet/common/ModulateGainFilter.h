#ifndef AUDIONET_COMMON_MODULATEGAINFILTER_H
#define AUDIONET_COMMON_MODULATEGAINFILTER_H

#include "audionet/common/IAudioFilter.h"

namespace audionet {

// A test signal for listeners: multiplies 'FLOT' audio by cos(phase), the phase growing by
// phaseStep per frame and carrying over from chunk to chunk, so the gain swings between +1 and
// -1 with a period of 2 pi / (phaseStep x frames per second) seconds. Keeps its phase between
// calls, so one instance serves one stream.
class ModulateGainFilter : public IAudioFilter {
 public:
  // The end of one turn, 2 pi in single precision.
  static constexpr float kFullTurn = 6.2831855f;

  // phaseStep = (rand() % 100) x 1e-6 radians per frame: 0 to 99e-6.
  ModulateGainFilter();
  // A fixed step (tests use 0 for a gain of exactly 1).
  explicit ModulateGainFilter(float phaseStep) : phaseStep_(phaseStep) {}

  float GetPhase() const { return phase_; }
  float GetPhaseStep() const { return phaseStep_; }

  // "Type Mismatch" (error line) for a sample type other than 'FLOT'.
  kit::Status FilterAudio(const kit::String& streamName, const ConstAudioChunkRef& inputChunk,
                          kit::Queue<ConstAudioChunkRef>& outputChunks) override;

 private:
  float phase_ = 0.0f;  // radians
  float phaseStep_;     // radians per frame
};

}  // namespace audionet

#endif
