#ifndef AUDIONET_COMMON_SAMPLECONVERSION_H
#define AUDIONET_COMMON_SAMPLECONVERSION_H

// The value rules by which one sample of one sample type becomes a sample of another. Floating
// point audio spans -1.0 to +1.0, integer audio the type's range with a symmetric full scale
// (127, 32767, 2147483647, 2^63 - 1): the most negative integer is never produced. Plain
// arithmetic, inlined into the conversion loops: no lock, no allocation.

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace audionet {

namespace audionet_private {

// The rounding below relies on float arithmetic being done in single precision.
static_assert(FLT_EVAL_METHOD == 0, "float expressions must be evaluated in single precision");

// std::nearbyint for float in the default rounding mode (halves to even), done inline instead of
// as a library call per sample: adding and taking away 2^23 leaves no fraction bits, so the
// addition itself rounds. Values of 2^23 and more (and infinities and NaN) have no fraction.
inline float RoundHalfToEven(float x) {
  constexpr float kNoFractionBits = 8388608.0f;  // 2^23
  if (!(std::fabs(x) < kNoFractionBits)) return x;
  const float shift = std::copysign(kNoFractionBits, x);
  return (x + shift) - shift;
}

template <class Integer>
struct IntegerSample {
  static constexpr Integer kMax = std::numeric_limits<Integer>::max();
  static constexpr int kBits = std::numeric_limits<Integer>::digits + 1;
};

// Scales by which a float sample becomes an integer: for a 'FLOT' source the single-precision
// value of the full scale (2^31 and 2^63 for the wide types), for a 'DBLE' source the exact one.
template <class Integer>
constexpr float FloatToIntegerScale() {
  return static_cast<float>(IntegerSample<Integer>::kMax);
}
template <class Integer>
constexpr double DoubleToIntegerScale() {
  // 2^63 for int64 (its full scale has no exact double), the full scale itself otherwise.
  return sizeof(Integer) == 8 ? 9223372036854775808.0 : static_cast<double>(IntegerSample<Integer>::kMax);
}

// The rounded product as the integer, clipped symmetrically. The product was computed in the
// source precision and rounded to single precision; single rounding near the ends of the wide
// types can reach the full scale + 1 (2^31, 2^63), which the clamp takes back.
template <class Integer>
Integer RoundedToInteger(float product) {
  const float rounded = RoundHalfToEven(product);
  constexpr Integer kMax = IntegerSample<Integer>::kMax;
  if (rounded >= static_cast<float>(kMax)) return kMax;
  if (rounded <= -static_cast<float>(kMax)) return static_cast<Integer>(-kMax);
  return static_cast<Integer>(rounded);
}

template <class Integer, class Floating>
Integer FloatingToInteger(Floating x) {
  constexpr Integer kMax = IntegerSample<Integer>::kMax;
  // A NaN passes both clip tests and has no integer value: silence is the only safe reading.
  if (std::isnan(x)) return 0;
  if (x >= Floating(1.0)) return kMax;
  if (x <= Floating(-1.0)) return static_cast<Integer>(-kMax);
  if constexpr (std::is_same_v<Floating, float>) {
    return RoundedToInteger<Integer>(x * FloatToIntegerScale<Integer>());
  } else {
    return RoundedToInteger<Integer>(static_cast<float>(x * DoubleToIntegerScale<Integer>()));
  }
}

template <class Floating, class Integer>
Floating IntegerToFloating(Integer s) {
  if constexpr (sizeof(Integer) == 8) {
    return static_cast<Floating>(static_cast<double>(s) * 1.0842021724855044e-19);  // 2^-63
  } else if constexpr (sizeof(Integer) == 4) {
    return static_cast<Floating>(static_cast<double>(s) / 2147483647.0);
  } else {
    // 'BYTE' and 'SHRT' divide in the target's own precision.
    return static_cast<Floating>(s) / static_cast<Floating>(IntegerSample<Integer>::kMax);
  }
}

// Keeps the most significant bits: a left shift fills zeros, a right shift is arithmetic
// (rounds toward minus infinity). The left shift is a multiplication so that negative samples
// are well defined; every product fits the wider type exactly.
template <class Destination, class Source>
Destination IntegerToInteger(Source s) {
  constexpr int kShift = IntegerSample<Destination>::kBits - IntegerSample<Source>::kBits;
  if constexpr (kShift > 0) {
    using Wide = std::conditional_t<(sizeof(Destination) > sizeof(int)), Destination, int>;
    return static_cast<Destination>(static_cast<Wide>(s) * (static_cast<Wide>(1) << kShift));
  } else {
    return static_cast<Destination>(s >> -kShift);
  }
}

// FloatingToInteger<Integer>(float) for the narrow types, written so that the compiler turns a
// loop of it into vector code: the tests are done on the float's bits with integer selects, as
// float comparisons would keep the loop scalar. Bit for bit the same result: clipping the
// magnitude to 1 first gives exactly the full-scale values the clip tests return (the scaled
// ends are integers below 2^23); every product stays below 2^23, so the round-to-even addition
// needs no range test and the rounded value always fits; a NaN input gives 0.
template <class Integer>
inline Integer NarrowFloatToInteger(float x) {
  static_assert(sizeof(Integer) <= 2, "the products of wider types can reach 2^23 and more");
  constexpr float kNoFractionBits = 8388608.0f;  // 2^23
  constexpr int32_t kOneBits = 0x3F800000;       // 1.0f
  constexpr int32_t kInfinityBits = 0x7F800000;
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  const auto magnitude = static_cast<int32_t>(bits & 0x7FFFFFFFu);
  const uint32_t clippedBits = (bits & 0x80000000u) |
                               static_cast<uint32_t>(magnitude < kOneBits ? magnitude : kOneBits);
  float clipped;
  std::memcpy(&clipped, &clippedBits, sizeof(clipped));
  const float product = clipped * FloatToIntegerScale<Integer>();
  const float shift = std::copysign(kNoFractionBits, product);
  const auto rounded = static_cast<int32_t>((product + shift) - shift);
  const int32_t keep = magnitude > kInfinityBits ? 0 : -1;  // NaN: silence
  return static_cast<Integer>(rounded & keep);
}

}  // namespace audionet_private

// numSamples float samples (machine order) converted to int8 or int16 by ConvertSample's rule,
// eight (int16) or sixteen (int8) at a time in vector code where the processor has it. The bytes
// need no alignment.
// audio thread: lock-free, no allocation
template <class Integer>
inline void ConvertFloatsToNarrowIntegers(const uint8_t* source, uint8_t* destination, size_t numSamples) {
  static_assert(sizeof(Integer) <= 2, "int8 and int16 only");
  size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  // The same steps as NarrowFloatToInteger: min and max clip, with the input as their second
  // operand so that a NaN passes through both (they return the second operand when either is a
  // NaN); the conversion rounds halves to even in the default rounding mode, like the 2^23
  // addition, and turns a NaN into the integer 0x80000000, which the saturating packs make the
  // type's most negative value. Every number lands within the symmetric range, so that value
  // marks exactly the NaNs, and one compare per packed vector turns them into silence.
  const __m128 kOne = _mm_set1_ps(1.0f);
  const __m128 kMinusOne = _mm_set1_ps(-1.0f);
  const __m128 kScale = _mm_set1_ps(audionet_private::FloatToIntegerScale<Integer>());
  auto convertFour = [&](const uint8_t* from) {
    float four[4];
    std::memcpy(four, from, sizeof(four));  // one unaligned load
    const __m128 x = _mm_loadu_ps(four);
    const __m128 clipped = _mm_max_ps(kMinusOne, _mm_min_ps(kOne, x));
    return _mm_cvtps_epi32(_mm_mul_ps(clipped, kScale));
  };
  if constexpr (sizeof(Integer) == 2) {
    const __m128i kNotANumber = _mm_set1_epi16(std::numeric_limits<int16_t>::min());
    for (; i + 8 <= numSamples; i += 8) {
      const uint8_t* from = source + i * sizeof(float);
      const __m128i packed = _mm_packs_epi32(convertFour(from), convertFour(from + 4 * sizeof(float)));
      const __m128i silenced = _mm_andnot_si128(_mm_cmpeq_epi16(packed, kNotANumber), packed);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i * 2), silenced);
    }
  } else {
    const __m128i kNotANumber = _mm_set1_epi8(std::numeric_limits<int8_t>::min());
    for (; i + 16 <= numSamples; i += 16) {
      const uint8_t* from = source + i * sizeof(float);
      const __m128i low = _mm_packs_epi32(convertFour(from), convertFour(from + 4 * sizeof(float)));
      const __m128i high =
          _mm_packs_epi32(convertFour(from + 8 * sizeof(float)), convertFour(from + 12 * sizeof(float)));
      const __m128i packed = _mm_packs_epi16(low, high);
      const __m128i silenced = _mm_andnot_si128(_mm_cmpeq_epi8(packed, kNotANumber), packed);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), silenced);
    }
  }
#endif
  for (; i < numSamples; ++i) {
    float x;
    std::memcpy(&x, source + i * sizeof(float), sizeof(x));
    const Integer converted = audionet_private::NarrowFloatToInteger<Integer>(x);
    std::memcpy(destination + i * sizeof(Integer), &converted, sizeof(converted));
  }
}

// destination := source converted by the rule of the (source type, destination type) pair.
template <class Source, class Destination>
inline void ConvertSample(Source source, Destination& destination) {
  namespace internal = audionet_private;
  constexpr bool kSourceIsFloating = std::is_floating_point_v<Source>;
  constexpr bool kDestinationIsFloating = std::is_floating_point_v<Destination>;
  if constexpr (std::is_same_v<Source, Destination>) {
    destination = source;
  } else if constexpr (kSourceIsFloating && kDestinationIsFloating) {
    // float widens exactly; double rounds to the nearest float, without clipping.
    destination = static_cast<Destination>(source);
  } else if constexpr (kSourceIsFloating) {
    destination = internal::FloatingToInteger<Destination>(source);
  } else if constexpr (kDestinationIsFloating) {
    destination = internal::IntegerToFloating<Destination>(source);
  } else {
    destination = internal::IntegerToInteger<Destination>(source);
  }
}

}  // namespace audionet

#endif
