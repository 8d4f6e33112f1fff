#ifndef KIT_SUPPORT_FLATTENABLE_H
#define KIT_SUPPORT_FLATTENABLE_H

#include <cstdint>

#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

class ByteWriter;
class ByteReader;

// Four-character type codes that the generic layer itself needs; the Message module defines
// the full table.
inline constexpr uint32_t TYPE_RAW_DATA_CODE = 0x52415754;  // 'RAWT'

// An object with a byte form. Flatten writes exactly FlattenedSize() bytes at the writer's
// position; Unflatten reads from a reader bounded to the object's bytes.
class Flattenable {
 public:
  virtual ~Flattenable() = default;

  virtual bool IsFixedSize() const = 0;
  virtual uint32_t TypeCode() const = 0;
  virtual uint32_t FlattenedSize() const = 0;
  virtual void Flatten(ByteWriter& writer) const = 0;
  // True for the raw-data code and for the object's own code.
  virtual bool AllowsTypeCode(uint32_t code) const;
  virtual Status Unflatten(ByteReader& reader) = 0;

  // Copies the source's content into this object, when this object accepts its type code
  // ("Bad Argument" otherwise).
  Status CopyFrom(const Flattenable& source);

  // Convenience wrappers around a writer/reader over a plain byte range.
  void FlattenToBytes(uint8_t* buffer, uint32_t size) const;
  Status UnflattenFromBytes(const uint8_t* bytes, uint32_t size);

 protected:
  // Generic copy: flatten the source into a scratch buffer (256 bytes on the stack, larger
  // ones from the heap, "Out of Memory" when that fails) and read it back with Unflatten.
  virtual Status CopyFromImplementation(const Flattenable& source);
};

// A reference-counted flattenable object: the item type of raw-data fields.
class FlatCountable : public RefCountable, public Flattenable {};

// An object that can make a heap copy of itself; null when memory runs out.
class Cloneable {
 public:
  virtual ~Cloneable() = default;
  virtual Cloneable* Clone() const = 0;
};

}  // namespace kit

#endif
