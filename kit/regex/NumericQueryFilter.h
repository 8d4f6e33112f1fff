#ifndef KIT_REGEX_NUMERICQUERYFILTER_H
#define KIT_REGEX_NUMERICQUERYFILTER_H

#include <cstdint>

#include "kit/message/Point.h"
#include "kit/message/Rect.h"
#include "kit/message/TypeCodes.h"
#include "kit/regex/ValueQueryFilter.h"

namespace kit {

// Compares one item of a field of type FieldTypeCode with a value: the item (or, when the Message
// has none at the filter's field name and index, the default value if one is set) is optionally
// masked and then compared by the operator:
//   0 =, 1 <, 2 >, 3 <=, 4 >=, 5 !=; any other operator never matches.
// Mask operators (m = mask): 0 none, 1 AND, 2 OR, 3 XOR, 4 NOT AND, 5 NOT OR, 6 NOT XOR, computed
// in the value's width for integers and logically for bool; other codes leave integers and bools
// unchanged. For float, double, Point and Rect any mask operator but 0 makes every component 0.
// Floats compare as IEEE numbers (a NaN is unequal to everything and unordered); Point and Rect
// compare component by component, the first ordered, unequal pair deciding < <= > >=.
//
// Archive, after the value filter's fields: "op" and "mop" (TYPE_INT8, each when not 0), "val"
// (FieldTypeCode: item 0 the value, item 1 the default when one is set; required) and "msk"
// (FieldTypeCode, always written; 0 when absent).
template <class ValueType, uint32_t FieldTypeCode, uint32_t FilterTypeCode>
class NumericQueryFilter : public ValueQueryFilter {
 public:
  uint32_t TypeCode() const override { return FilterTypeCode; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  // The first failing add ends the save with its error.
  Status SaveToArchive(Message& archive) const override;
  // Fails with the lookup's error when "val" has no item 0 of FieldTypeCode.
  Status SetFromArchive(const Message& archive) override;

 protected:
  // The mask and comparison applied to the found item, or to the default (when one is set) when
  // optItem is null.
  bool MatchesItem(const ValueType* optItem) const;

 private:
  ValueType value_{};
  ValueType mask_{};
  uint8_t operator_ = 0;
  uint8_t maskOperator_ = 0;
  bool hasDefault_ = false;
  ValueType defaultValue_{};
};

using BoolQueryFilter = NumericQueryFilter<bool, TYPE_BOOL, QUERY_FILTER_TYPE_BOOL>;
using DoubleQueryFilter = NumericQueryFilter<double, TYPE_DOUBLE, QUERY_FILTER_TYPE_DOUBLE>;
using FloatQueryFilter = NumericQueryFilter<float, TYPE_FLOAT, QUERY_FILTER_TYPE_FLOAT>;
using Int64QueryFilter = NumericQueryFilter<int64_t, TYPE_INT64, QUERY_FILTER_TYPE_INT64>;
using Int32QueryFilter = NumericQueryFilter<int32_t, TYPE_INT32, QUERY_FILTER_TYPE_INT32>;
using Int16QueryFilter = NumericQueryFilter<int16_t, TYPE_INT16, QUERY_FILTER_TYPE_INT16>;
using Int8QueryFilter = NumericQueryFilter<int8_t, TYPE_INT8, QUERY_FILTER_TYPE_INT8>;
using PointQueryFilter = NumericQueryFilter<Point, TYPE_POINT, QUERY_FILTER_TYPE_POINT>;
using RectQueryFilter = NumericQueryFilter<Rect, TYPE_RECT, QUERY_FILTER_TYPE_RECT>;
// The base of ChildCountQueryFilter.
using ChildCountNumericQueryFilter =
    NumericQueryFilter<int32_t, TYPE_INT32, QUERY_FILTER_TYPE_CHILDCOUNT>;

// The members are defined in NumericQueryFilter.cpp for exactly these instances.
extern template class NumericQueryFilter<bool, TYPE_BOOL, QUERY_FILTER_TYPE_BOOL>;
extern template class NumericQueryFilter<double, TYPE_DOUBLE, QUERY_FILTER_TYPE_DOUBLE>;
extern template class NumericQueryFilter<float, TYPE_FLOAT, QUERY_FILTER_TYPE_FLOAT>;
extern template class NumericQueryFilter<int64_t, TYPE_INT64, QUERY_FILTER_TYPE_INT64>;
extern template class NumericQueryFilter<int32_t, TYPE_INT32, QUERY_FILTER_TYPE_INT32>;
extern template class NumericQueryFilter<int16_t, TYPE_INT16, QUERY_FILTER_TYPE_INT16>;
extern template class NumericQueryFilter<int8_t, TYPE_INT8, QUERY_FILTER_TYPE_INT8>;
extern template class NumericQueryFilter<Point, TYPE_POINT, QUERY_FILTER_TYPE_POINT>;
extern template class NumericQueryFilter<Rect, TYPE_RECT, QUERY_FILTER_TYPE_RECT>;
extern template class NumericQueryFilter<int32_t, TYPE_INT32, QUERY_FILTER_TYPE_CHILDCOUNT>;

}  // namespace kit

#endif
