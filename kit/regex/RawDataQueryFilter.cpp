/*
 * Matches a Message field's stored bytes against a pooled byte value by one of twelve operator
 * codes, and moves those settings through archives. Matches finds the field's item 0 through
 * FindFieldBytes, falls back on the default bytes, and hands both byte runs to CompareByOperator.
 * The byte helpers treat a zero count as a match of nothing against nothing, so empty runs need no
 * pointer. SaveToArchive and SetFromArchive build on ValueQueryFilter's fields and write or read
 * the operator, type code, value and default in the same order.
 */
#include "kit/regex/RawDataQueryFilter.h"

#include <cstring>

#include "kit/message/MessageField.h"
#include "kit/regex/QueryFilterArchiveFields.h"
#include "kit/regex/QueryFilterOperators.h"

namespace kit {

namespace fields = query_filter_fields;
using namespace query_filter_operators;

namespace {

struct Bytes {
  const uint8_t* data;
  uint32_t length;
};

// memcmp of the first count bytes; no pointer is touched when count is 0 (either may be null).
int CompareBytes(const uint8_t* a, const uint8_t* b, uint32_t count) {
  return count > 0 ? std::memcmp(a, b, count) : 0;
}

bool StartsWith(const Bytes& whole, const Bytes& part) {
  return whole.length >= part.length && CompareBytes(whole.data, part.data, part.length) == 0;
}

bool EndsWith(const Bytes& whole, const Bytes& part) {
  return whole.length >= part.length &&
         CompareBytes(whole.data + (whole.length - part.length), part.data, part.length) == 0;
}

// An empty part occurs everywhere.
bool Occurs(const Bytes& part, const Bytes& whole) {
  if (part.length > whole.length) return false;
  // The length check above keeps the subtraction from wrapping; for a 5-byte whole and a 2-byte
  // part, starts 0 to 3 are tried.
  for (uint32_t from = 0; from <= whole.length - part.length; ++from) {
    if (CompareBytes(whole.data + from, part.data, part.length) == 0) return true;
  }
  return false;
}

bool CompareByOperator(uint8_t op, const Bytes& d, const Bytes& v) {
  // Only the shared prefix is compared; when it is equal, the lengths decide. For d "ab" and v
  // "abc", common is 2 and order 0, so OP_LESS holds because d is shorter.
  const uint32_t common = d.length < v.length ? d.length : v.length;
  const int order = CompareBytes(d.data, v.data, common);
  switch (op) {
    case OP_EQUAL: return d.length == v.length && order == 0;
    case OP_LESS: return order < 0 || (order == 0 && d.length < v.length);
    case OP_GREATER: return order > 0 || (order == 0 && d.length > v.length);
    case OP_LESS_OR_EQUAL: return order < 0 || (order == 0 && d.length <= v.length);
    case OP_GREATER_OR_EQUAL: return order > 0 || (order == 0 && d.length >= v.length);
    case OP_NOT_EQUAL: return d.length != v.length || order != 0;
    case OP_STARTS_WITH: return StartsWith(d, v);
    case OP_ENDS_WITH: return EndsWith(d, v);
    case OP_CONTAINS: return Occurs(v, d);
    case OP_IS_START_OF: return StartsWith(v, d);
    case OP_IS_END_OF: return EndsWith(v, d);
    case OP_IS_PART_OF: return Occurs(d, v);
    // Codes above OP_IS_PART_OF, including the folded and pattern codes that the string filter
    // knows, never match raw bytes.
    default: return false;
  }
}

// Items that are references to in-process objects: their stored bytes are an address.
bool HoldsReferences(uint32_t typeCode) {
  return typeCode == TYPE_MESSAGE || typeCode == TYPE_POINTER || typeCode == TYPE_TAG;
}

// A pooled copy of item 0 of a TYPE_RAW_DATA field: the empty reference (status OK) when there is
// none, an empty reference carrying the pool's error when no copy can be had. An item without
// bytes counts as none: an archive never carries one (SaveToArchive writes only bytes), so the
// filter behaves the same after a round trip.
Status CopyRawItem(const Message& archive, const char* name, ByteBufferRef& out) {
  out.Reset();
  const void* bytes = nullptr;
  uint32_t numBytes = 0;
  if (archive.FindData(name, TYPE_RAW_DATA, 0, bytes, &numBytes).IsError() || numBytes == 0) {
    return StatusOK;
  }
  out = GetPooledByteBuffer(numBytes, static_cast<const uint8_t*>(bytes));
  return out ? StatusOK : out.GetStatus();
}

}  // namespace

bool RawDataQueryFilter::FindFieldBytes(const Message& msg, const uint8_t*& outBytes,
                                        uint32_t& outNumBytes) const {
  // The type is checked on the field itself, so a TYPE_ANY filter still rejects sub-Message,
  // pointer and tag fields.
  const kit_private::MessageField* field = msg.GetMessageField(GetFieldName(), fieldTypeCode_);
  if (field == nullptr || HoldsReferences(field->TypeCode())) return false;
  const void* bytes = nullptr;
  if (msg.FindData(GetFieldName(), fieldTypeCode_, 0, bytes, &outNumBytes).IsError()) return false;
  outBytes = static_cast<const uint8_t*>(bytes);
  return true;
}

bool RawDataQueryFilter::Matches(const ConstMessageRef& msg, const QueryFilterNode*) const {
  Bytes d{nullptr, 0};
  if (!FindFieldBytes(*msg, d.data, d.length)) {
    // The default only stands in for a missing field; it is never tried after a failed comparison.
    if (!defaultValue_) return false;
    d = Bytes{defaultValue_->GetBuffer(), defaultValue_->GetNumBytes()};
  }
  // A missing or empty value matches nothing, even for OP_CONTAINS, which would otherwise always
  // hold.
  if (!value_ || value_->GetNumBytes() == 0) return false;
  const Bytes v{value_->GetBuffer(), value_->GetNumBytes()};
  return CompareByOperator(operator_, d, v);
}

Status RawDataQueryFilter::SaveToArchive(Message& archive) const {
  Status status = ValueQueryFilter::SaveToArchive(archive);
  if (status.IsOK()) status = archive.AddInt8(fields::kOperator, static_cast<int8_t>(operator_));
  // TYPE_ANY is left out because SetFromArchive reads a missing "type" as TYPE_ANY.
  if (status.IsOK() && fieldTypeCode_ != TYPE_ANY) {
    status = archive.AddInt32(fields::kTypeCode, static_cast<int32_t>(fieldTypeCode_));
  }
  // An empty value is not written; after loading, value_ is empty, and Matches treats both cases
  // the same.
  if (status.IsOK() && value_ && value_->GetNumBytes() > 0) {
    status = archive.AddData(fields::kValue, TYPE_RAW_DATA, value_->GetBuffer(),
                             value_->GetNumBytes());
  }
  if (status.IsOK() && defaultValue_) {
    status = archive.AddData(fields::kDefault, TYPE_RAW_DATA, defaultValue_->GetBuffer(),
                             defaultValue_->GetNumBytes());
  }
  return status;
}

Status RawDataQueryFilter::SetFromArchive(const Message& archive) {
  // The base fields come first; a missing "fn" ends the load before anything here is changed.
  const Status base = ValueQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  int8_t op = 0;
  const Status opStatus = archive.FindInt8(fields::kOperator, 0, op);
  if (opStatus.IsError()) return opStatus;
  // The code is kept as sent; one outside 0 to 11 loads without error but matches nothing.
  operator_ = static_cast<uint8_t>(op);
  fieldTypeCode_ = static_cast<uint32_t>(
      archive.GetInt32(fields::kTypeCode, static_cast<int32_t>(TYPE_ANY)));

  // The value is copied before the default; a pool failure on the value leaves the default as it
  // was.
  const Status valueStatus = CopyRawItem(archive, fields::kValue, value_);
  if (valueStatus.IsError()) return valueStatus;
  return CopyRawItem(archive, fields::kDefault, defaultValue_);
}

}  // namespace kit
