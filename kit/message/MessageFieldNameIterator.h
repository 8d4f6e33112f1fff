#ifndef KIT_MESSAGE_MESSAGEFIELDNAMEITERATOR_H
#define KIT_MESSAGE_MESSAGEFIELDNAMEITERATOR_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/message/MessageField.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/String.h"

namespace kit {

// Walks the field names of a Message in table (insertion) order, only those of one type code
// when one is given:
//
//   for (MessageFieldNameIterator it(message, TYPE_INT32); it.HasData(); ++it)
//   use(it.GetFieldName());
//
// Fields may be removed during the walk (the walk moves on to the next field); fields added during
// it are visited.
class MessageFieldNameIterator {
 public:
  explicit MessageFieldNameIterator(const Message& message, uint32_t typeCode = TYPE_ANY)
      : iterator_(message.fields_.GetIterator()), typeCode_(typeCode) {
    SkipOtherTypes();
  }

  bool HasData() const { return iterator_.HasData(); }
  // Only while HasData().
  const String& GetFieldName() const { return iterator_.GetKey(); }
  const kit_private::MessageField& GetField() const { return iterator_.GetValue(); }

  MessageFieldNameIterator& operator++() {
    ++iterator_;
    SkipOtherTypes();
    return *this;
  }

 private:
  void SkipOtherTypes() {
    if (typeCode_ == TYPE_ANY) return;
    while (iterator_.HasData() && iterator_.GetValue().TypeCode() != typeCode_) ++iterator_;
  }

  Message::FieldTable::ConstIterator iterator_;
  uint32_t typeCode_;
};

}  // namespace kit

#endif
