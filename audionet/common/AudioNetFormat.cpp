/*
 * Sample sizes by type code, printable type-code text, and the two stored forms of an
 * AudioNetFormat value. The byte form is written and read in one fixed order: rate, sample type,
 * channels. The archive form uses named fields. Unflatten and SetFromArchive overwrite all three
 * members, whatever the input holds.
 */
#include "audionet/common/AudioNetFormat.h"

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace audionet {

namespace {

// Archive field names; SetFromArchive looks up the same names that SaveToArchive writes.
const char* const kArchiveSampleType = "stp";
const char* const kArchiveFramesPerSecond = "fps";
const char* const kArchiveNumChannels = "nch";

}  // namespace

uint32_t GetBytesPerSample(uint32_t sampleType) {
  switch (sampleType) {
    case kit::TYPE_INT8: return 1;
    case kit::TYPE_INT16: return 2;
    case kit::TYPE_INT32: return 4;
    case kit::TYPE_FLOAT: return 4;
    case kit::TYPE_INT64: return 8;
    case kit::TYPE_DOUBLE: return 8;
    // An unknown code gives 0, which makes GetBytesPerFrame 0 and IsSampleType false.
    default: return 0;
  }
}

kit::String TypeCodeToText(uint32_t typeCode) {
  char text[4];
  for (int i = 0; i < 4; ++i) {
    // The shift is 24, 16, 8 and 0 for i = 0..3, so text[0] comes from bits 31..24.
    const uint32_t c = (typeCode >> (24 - 8 * i)) & 0xFF;
    text[i] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
  }
  // The length is given explicitly because text has no terminating zero.
  return kit::String(text, 4);
}

uint16_t AudioNetFormat::GetBytesPerFrame() const {
  return static_cast<uint16_t>(numChannels * GetBytesPerSample(sampleType));
}

kit::String AudioNetFormat::ToString() const {
  return kit::String("NumChannels=%1 SampleType=%2 FramesPerSecond=%3")
      .Arg(static_cast<uint32_t>(numChannels))
      .Arg(TypeCodeToText(sampleType))
      .Arg(framesPerSecond);
}

void AudioNetFormat::Flatten(kit::ByteWriter& writer) const {
  // Written in the order Unflatten reads: 4 + 4 + 1 = 9 bytes, which is kFlattenedSize.
  writer.WriteUint32(framesPerSecond);
  writer.WriteUint32(sampleType);
  writer.WriteUint8(numChannels);
}

kit::Status AudioNetFormat::Unflatten(kit::ByteReader& reader) {
  // Once a read fails the reader would still hand out later bytes that fit; members after the
  // failure read as 0 instead, so a short input never leaves a half-shifted format behind.
  framesPerSecond = reader.IsOK() ? reader.ReadUint32() : 0;
  sampleType = reader.IsOK() ? reader.ReadUint32() : 0;
  numChannels = reader.IsOK() ? reader.ReadUint8() : 0;
  return reader.GetStatus();
}

kit::Status AudioNetFormat::SaveToArchive(kit::Message& archive) const {
  // Every field is still added after an earlier one fails; the |= combining decides which status
  // is returned.
  kit::Status status;
  status |= archive.AddInt32(kArchiveSampleType, static_cast<int32_t>(sampleType));
  status |= archive.AddInt32(kArchiveFramesPerSecond, static_cast<int32_t>(framesPerSecond));
  // A channel count above 127 is stored as a negative int8, and SetFromArchive casts it back to
  // the same uint8.
  status |= archive.AddInt8(kArchiveNumChannels, static_cast<int8_t>(numChannels));
  return status;
}

kit::Status AudioNetFormat::SetFromArchive(const kit::Message& archive) {
  framesPerSecond = static_cast<uint32_t>(archive.GetInt32(kArchiveFramesPerSecond));
  sampleType = static_cast<uint32_t>(archive.GetInt32(kArchiveSampleType));
  numChannels = static_cast<uint8_t>(archive.GetInt8(kArchiveNumChannels));
  // The GetInt32 and GetInt8 results are used unchecked, so nothing here can report a failure.
  return kit::StatusOK;
}

}  // namespace audionet
