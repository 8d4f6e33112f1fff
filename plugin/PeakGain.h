#ifndef PLUGIN_PEAKGAIN_H
#define PLUGIN_PEAKGAIN_H

// The sample loops of the sender's audio path: the peak of a channel (what a level meter shows)
// and the pass-through gain fused with the peak of what it wrote, so that the host's block is
// read once for the input meter and once for the gain and the output meter.
//
// Results equal those of plain per-sample loops: every product is the same IEEE single-precision
// multiplication, and minimum and maximum do not depend on the order the samples are visited in
// (for samples that are not NaN; the peak of a block holding NaN is unspecified).
//
// Vectors of four samples (SSE2), or of eight where the processor has AVX (chosen once, when the
// program loads), with a plain loop for what is left and on other processors.
//
// Threads: any; no state. Both run on the audio thread.
class PeakGain {
 public:
  // max(|minimum|, |maximum|) of the samples; 0 for none.
  // audio thread: lock-free, no allocation
  static float peak(const float* samples, int numSamples);

  // out[k] = in[k] * gain for every k (in and out may be the same array); returns the peak of
  // what was written and puts the peak of the samples read (before they were overwritten, when
  // in and out are one array) into retInputPeak, in the same pass where the processor allows.
  // 0 for no samples.
  // audio thread: lock-free, no allocation
  static float multiplyAndPeaks(const float* in, float* out, int numSamples, float gain,
                                float& retInputPeak);
};

#endif
