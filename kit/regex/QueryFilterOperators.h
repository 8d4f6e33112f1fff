#ifndef KIT_REGEX_QUERYFILTEROPERATORS_H
#define KIT_REGEX_QUERYFILTEROPERATORS_H

#include <cstdint>

// The operator codes of the value filters, as kept in their archives' "op" and "mop" fields.
// Peers send these numbers, so they never change. The filters share one numbering and each knows
// a leading part of it: the numeric filters 0-5, the raw-data filter 0-11, the string filter all.
namespace kit::query_filter_operators {

enum : uint8_t {
  OP_EQUAL = 0,
  OP_LESS,
  OP_GREATER,
  OP_LESS_OR_EQUAL,
  OP_GREATER_OR_EQUAL,
  OP_NOT_EQUAL,
  OP_STARTS_WITH,
  OP_ENDS_WITH,
  OP_CONTAINS,
  OP_IS_START_OF,
  OP_IS_END_OF,
  OP_IS_PART_OF,
  OP_EQUAL_FOLDED,
  OP_LESS_FOLDED,
  OP_GREATER_FOLDED,
  OP_LESS_OR_EQUAL_FOLDED,
  OP_GREATER_OR_EQUAL_FOLDED,
  OP_NOT_EQUAL_FOLDED,
  OP_STARTS_WITH_FOLDED,
  OP_ENDS_WITH_FOLDED,
  OP_CONTAINS_FOLDED,
  OP_IS_START_OF_CASE_SENSITIVE,
  OP_IS_END_OF_CASE_SENSITIVE,
  OP_IS_PART_OF_CASE_SENSITIVE,
  OP_SIMPLE_PATTERN,
  OP_REGULAR_EXPRESSION,
};

// The numeric filters' mask operators ("mop").
enum : uint8_t {
  MASK_OP_NONE = 0,
  MASK_OP_AND,
  MASK_OP_OR,
  MASK_OP_XOR,
  MASK_OP_NAND,
  MASK_OP_NOR,
  MASK_OP_XNOR,
};

}  // namespace kit::query_filter_operators

#endif
