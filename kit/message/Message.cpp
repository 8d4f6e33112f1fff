#include "kit/message/Message.h"

#include <memory>
#include <utility>

#include "kit/support/NewObject.h"

namespace kit {

using kit_private::MessageField;

Message::Message(const Message& other) : FlatCountable(), Cloneable(), what(other.what) {
  (void)DeepCopyFrom(other);  // on failure this new Message stays empty; Clone reports it
}

Message::~Message() { fields_.Clear(true); }

Message& Message::operator=(const Message& other) {
  (void)DeepCopyFrom(other);  // CopyFrom is the form that reports a failure
  return *this;
}

Status Message::DeepCopyFrom(const Message& source) {
  if (&source == this) return StatusOK;
  // Built aside: on failure this Message stays as it was, and the source stays valid even when
  // only one of our own fields keeps it alive.
  const uint32_t sourceWhat = source.what;
  FieldTable copy(source.fields_);
  for (auto entry : copy) {
    // A copy that kept sharing an array would let later changes to either Message show in the
    // other, so a copy that cannot be made private is no copy at all.
    const Status status = entry.value.EnsurePrivate();
    if (status.IsError()) return status;
  }
  fields_ = std::move(copy);
  what = sourceWhat;
  return StatusOK;
}

void Message::LightweightCopyFrom(const Message& source) {
  if (&source == this) return;
  const uint32_t sourceWhat = source.what;
  FieldTable copy(source.fields_);
  fields_ = std::move(copy);
  what = sourceWhat;
}

Status Message::CopyFromImplementation(const Flattenable& source) {
  if (const auto* message = dynamic_cast<const Message*>(&source)) return DeepCopyFrom(*message);
  return Flattenable::CopyFromImplementation(source);
}

Message* Message::Clone() const {
  std::unique_ptr<Message> clone = KIT_NEW_UNIQUE(Message)();
  if (!clone || clone->DeepCopyFrom(*this).IsError()) return nullptr;
  return clone.release();
}

void Message::ResetForPool() {
  what = 0;
  fields_.Clear();
}

bool Message::operator==(const Message& other) const {
  if (this == &other) return true;
  if (what != other.what || fields_.GetNumItems() != other.fields_.GetNumItems()) return false;
  for (auto entry : fields_) {
    const MessageField* theirs = other.fields_.Get(entry.key);
    if (theirs == nullptr || !entry.value.IsEqualTo(*theirs, true)) return false;
  }
  return true;
}

uint32_t Message::GetNumNames(uint32_t typeCode) const {
  if (typeCode == TYPE_ANY) return fields_.GetNumItems();
  uint32_t count = 0;
  for (auto entry : fields_) {
    if (entry.value.TypeCode() == typeCode) ++count;
  }
  return count;
}

const MessageField* Message::GetMessageField(const String& name, uint32_t typeCode) const {
  const MessageField* field = fields_.Get(name);
  if (field == nullptr) return nullptr;
  return (typeCode == TYPE_ANY || field->TypeCode() == typeCode) ? field : nullptr;
}

MessageField* Message::GetMessageField(const String& name, uint32_t typeCode) {
  return const_cast<MessageField*>(
      static_cast<const Message*>(this)->GetMessageField(name, typeCode));
}

MessageField* Message::GetOrCreateMessageField(const String& name, uint32_t typeCode) {
  // A new field takes typeCode, so the test below only ever refuses an existing field.
  MessageField* field = fields_.GetOrEmplace(name, typeCode);
  return (typeCode == TYPE_ANY || field->TypeCode() == typeCode) ? field : nullptr;
}

const MessageField* Message::GetMessageFieldAndTypeCode(const String& name, uint32_t index,
                                                        uint32_t* optOutTypeCode) const {
  const MessageField* field = fields_.Get(name);
  if (field == nullptr || index >= field->GetNumItems()) return nullptr;
  if (optOutTypeCode != nullptr) *optOutTypeCode = field->TypeCode();
  return field;
}

Status Message::RemoveName(const String& name) { return fields_.Remove(name); }

void Message::Clear(bool releaseCachedBuffers) { fields_.Clear(releaseCachedBuffers); }

Status Message::PutFieldCopy(Message& destination, const String& newName,
                             const MessageField& field) const {
  // Hashtable::Put replaces an existing name in place and appends a new one; it reports running
  // out of memory only in name, but the status is passed on all the same.
  return destination.fields_.Put(newName, field);
}

Status Message::CopyName(const String& oldName, Message& destination, const String& newName) const {
  if (&destination == this && oldName == newName) return StatusOK;
  const MessageField* field = GetMessageField(oldName, TYPE_ANY);
  if (field == nullptr) return DataNotFound;
  // Made private before it goes in, so that a failure leaves the destination as it was.
  MessageField copy(*field);
  const Status status = copy.EnsurePrivate();
  if (status.IsError()) return status;
  return PutFieldCopy(destination, newName, copy).IsOK() ? StatusOK : DataNotFound;
}

Status Message::ShareName(const String& oldName, Message& destination,
                          const String& newName) const {
  if (&destination == this && oldName == newName) return StatusOK;
  const MessageField* field = GetMessageField(oldName, TYPE_ANY);
  if (field == nullptr) return DataNotFound;
  if (field->GetState() != MessageField::FIELD_STATE_ARRAY) {
    return CopyName(oldName, destination, newName);
  }
  const MessageField shared(*field);
  return PutFieldCopy(destination, newName, shared).IsOK() ? StatusOK : OutOfMemory;
}

Status Message::MoveName(const String& oldName, Message& destination, const String& newName) {
  if (&destination == this && oldName == newName) return StatusOK;
  const MessageField* field = GetMessageField(oldName, TYPE_ANY);
  if (field == nullptr) return DataNotFound;
  const MessageField moved(*field);
  if (PutFieldCopy(destination, newName, moved).IsError()) return OutOfMemory;
  (void)RemoveName(oldName);  // present: found above
  return StatusOK;
}

MessageRef GetMessageFromPool(uint32_t what) {
  MessageRef message = GetMessagePool().ObtainRef();
  if (message) message->what = what;
  return message;
}

MessageRef GetMessageFromPool(const Message& copy) {
  MessageRef message = GetMessagePool().ObtainRef();
  if (!message) return message;
  const Status status = message->DeepCopyFrom(copy);
  if (status.IsError()) return MessageRef(status);  // the Message goes back to the pool
  return message;
}

MessageRef GetMessageFromPool(const uint8_t* bytes, uint32_t numBytes) {
  MessageRef message = GetMessagePool().ObtainRef();
  if (!message) return message;
  const Status status = message->UnflattenFromBytes(bytes, numBytes);
  if (status.IsError()) return MessageRef(status);
  return message;
}

MessageRef GetLightweightCopyOfMessageFromPool(const Message& copy) {
  MessageRef message = GetMessagePool().ObtainRef();
  if (message) message->LightweightCopyFrom(copy);
  return message;
}

const ConstMessageRef& GetEmptyMessageRef() {
  // Never freed, never counted: it must outlive every reference, at process exit too.
  static const Message* const empty = new Message();
  static const ConstMessageRef* const reference = new ConstMessageRef(empty, false);
  return *reference;
}

ObjectPool<Message>& GetMessagePool() {
  static ObjectPool<Message> pool;
  return pool;
}

}  // namespace kit
