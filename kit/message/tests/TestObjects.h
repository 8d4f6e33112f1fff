#ifndef KIT_MESSAGE_TESTS_TESTOBJECTS_H
#define KIT_MESSAGE_TESTS_TESTOBJECTS_H

// Objects that the Message tests store in fields: stand-ins for the streaming engine's two types
// that Messages carry (only their type code and class identity matter here), and small
// flattenable and tag classes of our own.

#include <cstdint>

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Flattenable.h"
#include "kit/support/RefCountable.h"

namespace audionet {

// Stand-in for the engine's block of audio: a flattenable, reference-counted object of type 'achk'.
class AudioChunk : public kit::FlatCountable {
 public:
  static constexpr uint32_t TYPE_CODE = 0x6163686B;  // 'achk'

  explicit AudioChunk(uint32_t sampleValue = 0) : sampleValue_(sampleValue) {}

  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return TYPE_CODE; }
  uint32_t FlattenedSize() const override { return 4; }
  void Flatten(kit::ByteWriter& writer) const override { writer.WriteUint32(sampleValue_); }
  kit::Status Unflatten(kit::ByteReader& reader) override {
    sampleValue_ = reader.ReadUint32();
    return reader.GetStatus();
  }

 private:
  uint32_t sampleValue_;
};

// Stand-in for the engine's audio-filter interface: a reference-counted object carried as a tag.
class IAudioFilter : public kit::RefCountable {};

}  // namespace audionet

namespace kit_message_testing {

// A flattenable object that claims whatever type code it is given.
class CodedObject : public kit::FlatCountable {
 public:
  explicit CodedObject(uint32_t typeCode) : typeCode_(typeCode) {}

  bool IsFixedSize() const override { return true; }
  uint32_t TypeCode() const override { return typeCode_; }
  uint32_t FlattenedSize() const override { return 2; }
  void Flatten(kit::ByteWriter& writer) const override { writer.WriteUint16(0xBEEF); }
  kit::Status Unflatten(kit::ByteReader& reader) override {
    (void)reader.ReadUint16();
    return reader.GetStatus();
  }

 private:
  uint32_t typeCode_;
};

// A tag with an identity number, for checking which object came back.
class NumberedTag : public kit::RefCountable {
 public:
  explicit NumberedTag(int number) : number_(number) {}
  int GetNumber() const { return number_; }

 private:
  int number_;
};

}  // namespace kit_message_testing

#endif
