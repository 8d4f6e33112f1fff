/*
 * Implements the numeric filters for every supported item type from one template. Matches reads
 * the item by name, type code and index, and MatchesItem falls back to the default, masks the
 * value and compares it. The archive pair writes and reads the operator codes, value, mask and
 * default. Items pass as raw bytes through ItemFromBytes and AddItem, which keep bool to one byte
 * on both sides. The members are instantiated at the end for the ten filter kinds the header
 * declares.
 */
#include "kit/regex/NumericQueryFilter.h"

#include <cstring>
#include <type_traits>

#include "kit/regex/QueryFilterArchiveFields.h"
#include "kit/regex/QueryFilterOperators.h"

namespace kit {

namespace fields = query_filter_fields;
using namespace query_filter_operators;

namespace {

// ---- Item bytes ----

// Items are read through copies of their bytes: Message gives no alignment guarantee, and a bool
// item from a peer may hold any byte value.
template <class T>
bool ItemFromBytes(const void* bytes, uint32_t numBytes, T& out) {
  // An item whose size differs from T is treated as not found, so a short or long item never
  // partly fills the output.
  if (numBytes != sizeof(T)) return false;
  std::memcpy(&out, bytes, sizeof(T));
  return true;
}

template <>
bool ItemFromBytes<bool>(const void* bytes, uint32_t numBytes, bool& out) {
  if (numBytes != 1) return false;
  // Any nonzero byte counts as true, so a peer's byte 2 reads as true and compares equal to a
  // stored true.
  out = *static_cast<const uint8_t*>(bytes) != 0;
  return true;
}

template <class T>
bool FindItem(const Message& msg, const String& name, uint32_t typeCode, uint32_t index, T& out) {
  const void* bytes = nullptr;
  uint32_t numBytes = 0;
  if (msg.FindData(name, typeCode, index, bytes, &numBytes).IsError()) return false;
  return ItemFromBytes(bytes, numBytes, out);
}

template <class T>
Status AddItem(Message& archive, const char* name, uint32_t typeCode, const T& item) {
  return archive.AddData(name, typeCode, &item, sizeof(T));
}

template <>
Status AddItem<bool>(Message& archive, const char* name, uint32_t typeCode, const bool& item) {
  // Always written as exactly one byte, 0 or 1, the form the bool ItemFromBytes reads back.
  const uint8_t byte = item ? 1 : 0;
  return archive.AddData(name, typeCode, &byte, 1);
}

// ---- Values ----

template <class T>
T ZeroValue() {
  return T{};
}
template <>
Point ZeroValue<Point>() {
  return Point(0.0f, 0.0f);
}
template <>
Rect ZeroValue<Rect>() {
  return Rect(0.0f, 0.0f, 0.0f, 0.0f);
}

template <class T>
T ApplyMask(uint8_t maskOperator, T v, T m) {
  if constexpr (std::is_same<T, bool>::value) {
    // Logical forms for bool: with v and m both true, NOT AND gives false and NOT XOR gives true.
    switch (maskOperator) {
      case MASK_OP_AND: return v && m;
      case MASK_OP_OR: return v || m;
      case MASK_OP_XOR: return v != m;
      case MASK_OP_NAND: return !(v && m);
      case MASK_OP_NOR: return !(v || m);
      case MASK_OP_XNOR: return v == m;
      default: return v;
    }
  } else if constexpr (std::is_integral<T>::value) {
    // The bit operators promote to int, so each result is cast back to T's width. For int8 with v
    // = 15 and m = 15, NOT AND gives ~15 = -16, which fits.
    switch (maskOperator) {
      case MASK_OP_AND: return static_cast<T>(v & m);
      case MASK_OP_OR: return static_cast<T>(v | m);
      case MASK_OP_XOR: return static_cast<T>(v ^ m);
      case MASK_OP_NAND: return static_cast<T>(~(v & m));
      case MASK_OP_NOR: return static_cast<T>(~(v | m));
      case MASK_OP_XNOR: return static_cast<T>(~(v ^ m));
      default: return v;
    }
  } else {
    // Bit masks mean nothing for floating-point values.
    (void)maskOperator;
    (void)v;
    (void)m;
    return ZeroValue<T>();
  }
}

// Comparison of plain numbers; the built-in operators give the IEEE rules for NaN.
template <class T>
bool Compare(uint8_t op, T v, T value) {
  switch (op) {
    case OP_EQUAL: return v == value;
    case OP_LESS: return v < value;
    case OP_GREATER: return v > value;
    case OP_LESS_OR_EQUAL: return v <= value;
    case OP_GREATER_OR_EQUAL: return v >= value;
    case OP_NOT_EQUAL: return v != value;
    default: return false;
  }
}

// Point and Rect: component by component in their order. For the orderings the first component
// that is less or greater decides; equal and unordered (NaN) components are passed over, and
// when all are, only <= and >= match.
bool CompareComponents(uint8_t op, const float* v, const float* value, uint32_t numComponents) {
  // Example: v = (1, 5) against (1, 2) passes over the equal x, then 5 > 2 sets decided to +1, so
  // only !=, > and >= match. v = (NaN, 0) against (NaN, 0) is not all equal and never decided, so
  // only !=, <= and >= match.
  bool allEqual = true;
  int decided = 0;  // -1: v is less at the first deciding component, +1: greater
  for (uint32_t i = 0; i < numComponents; ++i) {
    if (!(v[i] == value[i])) allEqual = false;
    if (decided == 0) {
      if (v[i] < value[i]) decided = -1;
      if (v[i] > value[i]) decided = 1;
    }
  }
  switch (op) {
    case OP_EQUAL: return allEqual;
    case OP_NOT_EQUAL: return !allEqual;
    case OP_LESS: return decided < 0;
    case OP_GREATER: return decided > 0;
    case OP_LESS_OR_EQUAL: return decided <= 0;
    case OP_GREATER_OR_EQUAL: return decided >= 0;
    default: return false;
  }
}

template <>
bool Compare<Point>(uint8_t op, Point v, Point value) {
  // Copies the components into arrays in declaration order, so one routine serves both Point and
  // Rect.
  const float a[] = {v.x, v.y};
  const float b[] = {value.x, value.y};
  return CompareComponents(op, a, b, 2);
}

template <>
bool Compare<Rect>(uint8_t op, Rect v, Rect value) {
  const float a[] = {v.left, v.top, v.right, v.bottom};
  const float b[] = {value.left, value.top, value.right, value.bottom};
  return CompareComponents(op, a, b, 4);
}

}  // namespace

template <class ValueType, uint32_t FieldTypeCode, uint32_t FilterTypeCode>
bool NumericQueryFilter<ValueType, FieldTypeCode, FilterTypeCode>::Matches(
    const ConstMessageRef& msg, const QueryFilterNode*) const {
  ValueType item{};
  // A missing or wrongly sized item passes null, which lets MatchesItem use the default.
  const bool found = FindItem(*msg, GetFieldName(), FieldTypeCode, GetIndex(), item);
  return MatchesItem(found ? &item : nullptr);
}

template <class ValueType, uint32_t FieldTypeCode, uint32_t FilterTypeCode>
bool NumericQueryFilter<ValueType, FieldTypeCode, FilterTypeCode>::MatchesItem(
    const ValueType* optItem) const {
  // With no item and no default nothing is compared, so even != gives no match.
  if (optItem == nullptr && !hasDefault_) return false;
  ValueType v = optItem != nullptr ? *optItem : defaultValue_;
  // For float, double, Point and Rect, any mask operator other than none turns the value into zero
  // before the comparison.
  if (maskOperator_ != MASK_OP_NONE) v = ApplyMask(maskOperator_, v, mask_);
  return Compare(operator_, v, value_);
}

template <class ValueType, uint32_t FieldTypeCode, uint32_t FilterTypeCode>
Status NumericQueryFilter<ValueType, FieldTypeCode, FilterTypeCode>::SaveToArchive(
    Message& archive) const {
  Status status = ValueQueryFilter::SaveToArchive(archive);
  // Zero operator codes are left out; SetFromArchive reads a missing code as 0, so they survive
  // the round trip.
  if (status.IsOK() && operator_ != 0) {
    status = archive.AddInt8(fields::kOperator, static_cast<int8_t>(operator_));
  }
  if (status.IsOK() && maskOperator_ != 0) {
    status = archive.AddInt8(fields::kMaskOperator, static_cast<int8_t>(maskOperator_));
  }
  // The value must be added before the default. Both go to "val", and the reader takes item 0 as
  // the value and item 1 as the default.
  if (status.IsOK()) status = AddItem(archive, fields::kValue, FieldTypeCode, value_);
  if (status.IsOK()) status = AddItem(archive, fields::kMask, FieldTypeCode, mask_);
  if (status.IsOK() && hasDefault_) {
    status = AddItem(archive, fields::kValue, FieldTypeCode, defaultValue_);
  }
  return status;
}

template <class ValueType, uint32_t FieldTypeCode, uint32_t FilterTypeCode>
Status NumericQueryFilter<ValueType, FieldTypeCode, FilterTypeCode>::SetFromArchive(
    const Message& archive) {
  // Cleared before anything can fail, so a failed load never keeps an older default.
  hasDefault_ = false;
  const Status base = ValueQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;

  const void* bytes = nullptr;
  uint32_t numBytes = 0;
  const Status found = archive.FindData(fields::kValue, FieldTypeCode, 0, bytes, &numBytes);
  if (found.IsError()) return found;
  // A "val" item of the right type but the wrong size gives BadData rather than the lookup's
  // error.
  if (!ItemFromBytes(bytes, numBytes, value_)) return BadData;

  operator_ = static_cast<uint8_t>(archive.GetInt8(fields::kOperator, 0));
  maskOperator_ = static_cast<uint8_t>(archive.GetInt8(fields::kMaskOperator, 0));
  // A missing or wrongly sized mask reads as zero.
  if (!FindItem(archive, fields::kMask, FieldTypeCode, 0, mask_)) mask_ = ZeroValue<ValueType>();
  // Item 1 of "val" is the default; without it, an item missing from the Message means no match.
  hasDefault_ = FindItem(archive, fields::kValue, FieldTypeCode, 1, defaultValue_);
  return StatusOK;
}

// These ten instantiations supply the members that the header's extern declarations promise. The
// child-count one uses the same int32 types but carries its own filter code.
template class NumericQueryFilter<bool, TYPE_BOOL, QUERY_FILTER_TYPE_BOOL>;
template class NumericQueryFilter<double, TYPE_DOUBLE, QUERY_FILTER_TYPE_DOUBLE>;
template class NumericQueryFilter<float, TYPE_FLOAT, QUERY_FILTER_TYPE_FLOAT>;
template class NumericQueryFilter<int64_t, TYPE_INT64, QUERY_FILTER_TYPE_INT64>;
template class NumericQueryFilter<int32_t, TYPE_INT32, QUERY_FILTER_TYPE_INT32>;
template class NumericQueryFilter<int16_t, TYPE_INT16, QUERY_FILTER_TYPE_INT16>;
template class NumericQueryFilter<int8_t, TYPE_INT8, QUERY_FILTER_TYPE_INT8>;
template class NumericQueryFilter<Point, TYPE_POINT, QUERY_FILTER_TYPE_POINT>;
template class NumericQueryFilter<Rect, TYPE_RECT, QUERY_FILTER_TYPE_RECT>;
template class NumericQueryFilter<int32_t, TYPE_INT32, QUERY_FILTER_TYPE_CHILDCOUNT>;

}  // namespace kit
