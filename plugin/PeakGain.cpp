#include "plugin/PeakGain.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PLUGIN_PEAKGAIN_SSE2 1
#endif
// Eight samples a vector where the processor has AVX, chosen when the program loads (compilers
// that cannot build a function for another instruction set than the program's keep SSE2).
#if PLUGIN_PEAKGAIN_SSE2 && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define PLUGIN_PEAKGAIN_AVX 1
#endif

namespace {

// Samples per vector loop step: four vectors, each with a minimum and a maximum of its own, so
// that the comparisons of one step do not wait for those of the step before.
constexpr int kStep = 16;

float peakOfRange(float minimum, float maximum) {
  return std::max(std::abs(minimum), std::abs(maximum));
}

#if PLUGIN_PEAKGAIN_SSE2
// The running minimum and maximum of four lanes of four samples. Named registers, not arrays:
// the compiler keeps them out of memory.
struct VectorRange {
  __m128 min0, min1, min2, min3;
  __m128 max0, max1, max2, max3;

  VectorRange(__m128 v0, __m128 v1, __m128 v2, __m128 v3)
      : min0(v0), min1(v1), min2(v2), min3(v3), max0(v0), max1(v1), max2(v2), max3(v3) {}

  void add(__m128 v0, __m128 v1, __m128 v2, __m128 v3) {
    min0 = _mm_min_ps(min0, v0);
    min1 = _mm_min_ps(min1, v1);
    min2 = _mm_min_ps(min2, v2);
    min3 = _mm_min_ps(min3, v3);
    max0 = _mm_max_ps(max0, v0);
    max1 = _mm_max_ps(max1, v1);
    max2 = _mm_max_ps(max2, v2);
    max3 = _mm_max_ps(max3, v3);
  }

  void reduce(float& retMinimum, float& retMaximum) const {
    retMinimum = lowest(_mm_min_ps(_mm_min_ps(min0, min1), _mm_min_ps(min2, min3)));
    retMaximum = highest(_mm_max_ps(_mm_max_ps(max0, max1), _mm_max_ps(max2, max3)));
  }

  // Across the lanes, in registers.
  static float lowest(__m128 v) {
    v = _mm_min_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
  }
  static float highest(__m128 v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
  }
};
#endif

}  // namespace

namespace {

float peakBasic(const float* samples, int numSamples) {
  float minimum = samples[0];
  float maximum = samples[0];
  int k = 0;
#if PLUGIN_PEAKGAIN_SSE2
  if (numSamples >= kStep) {
    VectorRange range(_mm_loadu_ps(samples), _mm_loadu_ps(samples + 4),
                      _mm_loadu_ps(samples + 8), _mm_loadu_ps(samples + 12));
    for (k = kStep; k + kStep <= numSamples; k += kStep) {
      const float* at = samples + k;
      range.add(_mm_loadu_ps(at), _mm_loadu_ps(at + 4), _mm_loadu_ps(at + 8),
                _mm_loadu_ps(at + 12));
    }
    range.reduce(minimum, maximum);
  }
#endif
  for (; k < numSamples; ++k) {
    minimum = std::min(minimum, samples[k]);
    maximum = std::max(maximum, samples[k]);
  }
  return peakOfRange(minimum, maximum);
}

float multiplyAndPeakBasic(const float* in, float* out, int numSamples, float gain) {
  int k = 0;
  float minimum = 0.0f;
  float maximum = 0.0f;
  bool started = false;
#if PLUGIN_PEAKGAIN_SSE2
  if (numSamples >= kStep) {
    const __m128 factor = _mm_set1_ps(gain);
    // Every product is stored before the next four samples are read: in and out may be one array.
    const auto step = [&](int at, __m128& v0, __m128& v1, __m128& v2, __m128& v3) {
      v0 = _mm_mul_ps(_mm_loadu_ps(in + at), factor);
      v1 = _mm_mul_ps(_mm_loadu_ps(in + at + 4), factor);
      v2 = _mm_mul_ps(_mm_loadu_ps(in + at + 8), factor);
      v3 = _mm_mul_ps(_mm_loadu_ps(in + at + 12), factor);
      _mm_storeu_ps(out + at, v0);
      _mm_storeu_ps(out + at + 4, v1);
      _mm_storeu_ps(out + at + 8, v2);
      _mm_storeu_ps(out + at + 12, v3);
    };
    __m128 v0, v1, v2, v3;
    step(0, v0, v1, v2, v3);
    VectorRange range(v0, v1, v2, v3);
    for (k = kStep; k + kStep <= numSamples; k += kStep) {
      step(k, v0, v1, v2, v3);
      range.add(v0, v1, v2, v3);
    }
    range.reduce(minimum, maximum);
    started = true;
  }
#endif
  for (; k < numSamples; ++k) {
    const float value = in[k] * gain;
    out[k] = value;
    minimum = started ? std::min(minimum, value) : value;
    maximum = started ? std::max(maximum, value) : value;
    started = true;
  }
  return peakOfRange(minimum, maximum);
}

#if PLUGIN_PEAKGAIN_AVX
constexpr int kAvxStep = 32;

struct AvxRange {
  __m256 min0, min1, min2, min3;
  __m256 max0, max1, max2, max3;
};

__attribute__((target("avx"))) inline void avxStart(AvxRange& r, __m256 v0, __m256 v1, __m256 v2,
                                                    __m256 v3) {
  r.min0 = r.max0 = v0;
  r.min1 = r.max1 = v1;
  r.min2 = r.max2 = v2;
  r.min3 = r.max3 = v3;
}

__attribute__((target("avx"))) inline void avxAdd(AvxRange& r, __m256 v0, __m256 v1, __m256 v2,
                                                  __m256 v3) {
  r.min0 = _mm256_min_ps(r.min0, v0);
  r.min1 = _mm256_min_ps(r.min1, v1);
  r.min2 = _mm256_min_ps(r.min2, v2);
  r.min3 = _mm256_min_ps(r.min3, v3);
  r.max0 = _mm256_max_ps(r.max0, v0);
  r.max1 = _mm256_max_ps(r.max1, v1);
  r.max2 = _mm256_max_ps(r.max2, v2);
  r.max3 = _mm256_max_ps(r.max3, v3);
}

__attribute__((target("avx"))) inline void avxReduce(const AvxRange& r, float& retMinimum,
                                                     float& retMaximum) {
  const __m256 low = _mm256_min_ps(_mm256_min_ps(r.min0, r.min1), _mm256_min_ps(r.min2, r.min3));
  const __m256 high = _mm256_max_ps(_mm256_max_ps(r.max0, r.max1), _mm256_max_ps(r.max2, r.max3));
  retMinimum = VectorRange::lowest(
      _mm_min_ps(_mm256_castps256_ps128(low), _mm256_extractf128_ps(low, 1)));
  retMaximum = VectorRange::highest(
      _mm_max_ps(_mm256_castps256_ps128(high), _mm256_extractf128_ps(high, 1)));
}

__attribute__((target("avx"))) float peakAvx(const float* samples, int numSamples) {
  if (numSamples < kAvxStep) return peakBasic(samples, numSamples);
  AvxRange range;
  avxStart(range, _mm256_loadu_ps(samples), _mm256_loadu_ps(samples + 8),
           _mm256_loadu_ps(samples + 16), _mm256_loadu_ps(samples + 24));
  int k = kAvxStep;
  for (; k + kAvxStep <= numSamples; k += kAvxStep) {
    const float* at = samples + k;
    avxAdd(range, _mm256_loadu_ps(at), _mm256_loadu_ps(at + 8), _mm256_loadu_ps(at + 16),
           _mm256_loadu_ps(at + 24));
  }
  float minimum = 0.0f;
  float maximum = 0.0f;
  avxReduce(range, minimum, maximum);
  for (; k < numSamples; ++k) {
    minimum = std::min(minimum, samples[k]);
    maximum = std::max(maximum, samples[k]);
  }
  return peakOfRange(minimum, maximum);
}

__attribute__((target("avx"))) inline float avxLowest(__m256 a, __m256 b) {
  const __m256 v = _mm256_min_ps(a, b);
  return VectorRange::lowest(_mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

__attribute__((target("avx"))) inline float avxHighest(__m256 a, __m256 b) {
  const __m256 v = _mm256_max_ps(a, b);
  return VectorRange::highest(_mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

// Both peaks in one pass: two vectors a step, each with the running range of the samples read
// and of the products written (sixteen registers would not hold four of each).
__attribute__((target("avx"))) float multiplyAndPeaksAvx(const float* in, float* out,
                                                         int numSamples, float gain,
                                                         float& retInputPeak) {
  constexpr int kPairStep = 16;
  if (numSamples < kPairStep) {
    retInputPeak = peakBasic(in, numSamples);
    return multiplyAndPeakBasic(in, out, numSamples, gain);
  }
  const __m256 factor = _mm256_set1_ps(gain);
  __m256 x0 = _mm256_loadu_ps(in);
  __m256 x1 = _mm256_loadu_ps(in + 8);
  __m256 y0 = _mm256_mul_ps(x0, factor);
  __m256 y1 = _mm256_mul_ps(x1, factor);
  _mm256_storeu_ps(out, y0);
  _mm256_storeu_ps(out + 8, y1);
  __m256 xMin0 = x0, xMin1 = x1, xMax0 = x0, xMax1 = x1;
  __m256 yMin0 = y0, yMin1 = y1, yMax0 = y0, yMax1 = y1;
  int k = kPairStep;
  for (; k + kPairStep <= numSamples; k += kPairStep) {
    // Read before written: in and out may be one array.
    x0 = _mm256_loadu_ps(in + k);
    x1 = _mm256_loadu_ps(in + k + 8);
    y0 = _mm256_mul_ps(x0, factor);
    y1 = _mm256_mul_ps(x1, factor);
    _mm256_storeu_ps(out + k, y0);
    _mm256_storeu_ps(out + k + 8, y1);
    xMin0 = _mm256_min_ps(xMin0, x0);
    xMin1 = _mm256_min_ps(xMin1, x1);
    xMax0 = _mm256_max_ps(xMax0, x0);
    xMax1 = _mm256_max_ps(xMax1, x1);
    yMin0 = _mm256_min_ps(yMin0, y0);
    yMin1 = _mm256_min_ps(yMin1, y1);
    yMax0 = _mm256_max_ps(yMax0, y0);
    yMax1 = _mm256_max_ps(yMax1, y1);
  }
  float inMinimum = avxLowest(xMin0, xMin1);
  float inMaximum = avxHighest(xMax0, xMax1);
  float outMinimum = avxLowest(yMin0, yMin1);
  float outMaximum = avxHighest(yMax0, yMax1);
  for (; k < numSamples; ++k) {
    const float sample = in[k];
    const float value = sample * gain;
    out[k] = value;
    inMinimum = std::min(inMinimum, sample);
    inMaximum = std::max(inMaximum, sample);
    outMinimum = std::min(outMinimum, value);
    outMaximum = std::max(outMaximum, value);
  }
  retInputPeak = peakOfRange(inMinimum, inMaximum);
  return peakOfRange(outMinimum, outMaximum);
}

bool hasAvx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

// Chosen before main runs, so the audio thread never waits for the choice.
const bool useAvx = hasAvx();
#endif

}  // namespace

// audio thread: lock-free, no allocation
float PeakGain::peak(const float* samples, int numSamples) {
  if (samples == nullptr || numSamples <= 0) return 0.0f;
#if PLUGIN_PEAKGAIN_AVX
  if (useAvx) return peakAvx(samples, numSamples);
#endif
  return peakBasic(samples, numSamples);
}

// audio thread: lock-free, no allocation
float PeakGain::multiplyAndPeaks(const float* in, float* out, int numSamples, float gain,
                                 float& retInputPeak) {
  retInputPeak = 0.0f;
  if (in == nullptr || out == nullptr || numSamples <= 0) return 0.0f;
#if PLUGIN_PEAKGAIN_AVX
  if (useAvx) return multiplyAndPeaksAvx(in, out, numSamples, gain, retInputPeak);
#endif
  // The input is read before it is overwritten: in and out may be one array.
  retInputPeak = peakBasic(in, numSamples);
  return multiplyAndPeakBasic(in, out, numSamples, gain);
}
