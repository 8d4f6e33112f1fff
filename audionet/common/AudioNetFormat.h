#ifndef AUDIONET_COMMON_AUDIONETFORMAT_H
#define AUDIONET_COMMON_AUDIONETFORMAT_H

#include <cstdint>

#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {
class ByteReader;
class ByteWriter;
class Message;
}  // namespace kit

namespace audionet {

// Bytes of one sample of a sample type: 1 for 'BYTE', 2 for 'SHRT', 4 for 'LONG' and 'FLOT',
// 8 for 'LLNG' and 'DBLE', and 0 for every other type code (unstructured data).
uint32_t GetBytesPerSample(uint32_t sampleType);

// True for the six sample types above.
inline bool IsSampleType(uint32_t sampleType) { return GetBytesPerSample(sampleType) != 0; }

// The four characters of a type code, most significant byte first, each one outside the
// printable range 32..126 shown as '?'.
kit::String TypeCodeToText(uint32_t typeCode);

// How the samples of a stream are encoded. A plain value: copy it freely. Its byte form is
// 9 bytes (frames per second, sample type, channel count; little-endian).
class AudioNetFormat {
 public:
  static constexpr uint32_t kFlattenedSize = 9;

  AudioNetFormat() = default;
  AudioNetFormat(uint32_t framesPerSecondValue, uint8_t numChannelsValue, uint32_t sampleTypeValue)
      : sampleType(sampleTypeValue), framesPerSecond(framesPerSecondValue), numChannels(numChannelsValue) {}

  // numChannels times the sample size; 0 for a sample type without a fixed size. At most
  // 255 x 8 = 2040, so it always fits.
  uint16_t GetBytesPerFrame() const;

  bool operator==(const AudioNetFormat& other) const {
    return sampleType == other.sampleType && framesPerSecond == other.framesPerSecond &&
           numChannels == other.numChannels;
  }
  bool operator!=(const AudioNetFormat& other) const { return !(*this == other); }

  // "NumChannels=2 SampleType=FLOT FramesPerSecond=48000"
  kit::String ToString() const;

  bool IsFixedSize() const { return true; }
  uint32_t FlattenedSize() const { return kFlattenedSize; }
  void Flatten(kit::ByteWriter& writer) const;
  // Short input gives "Bad Data", and every member not read becomes 0.
  kit::Status Unflatten(kit::ByteReader& reader);

  // Fields "stp" (int32), "fps" (int32), "nch" (int8); the first failure is the result.
  kit::Status SaveToArchive(kit::Message& archive) const;
  // A missing field, or one of another type, reads as 0; never fails.
  kit::Status SetFromArchive(const kit::Message& archive);

  uint32_t sampleType = 0;       // type code of one sample
  uint32_t framesPerSecond = 0;  // sample rate
  uint8_t numChannels = 0;       // samples per frame
};

}  // namespace audionet

#endif
