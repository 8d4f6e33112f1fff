#ifndef KIT_REGEX_QUERYFILTERARCHIVEFIELDS_H
#define KIT_REGEX_QUERYFILTERARCHIVEFIELDS_H

// The field names of filter archives. Peers look the fields up by these names, so they never
// change.
namespace kit::query_filter_fields {

inline constexpr const char* kItemIndex = "idx";      // TYPE_INT32: item index of a value filter
inline constexpr const char* kFieldName = "fn";       // TYPE_STRING: field a value filter reads
inline constexpr const char* kTypeCode = "type";      // TYPE_INT32: field type code
inline constexpr const char* kMinimum = "min";        // TYPE_INT32: lowest code, or threshold
inline constexpr const char* kMaximum = "max";        // TYPE_INT32: highest code, or threshold
inline constexpr const char* kChild = "kid";          // TYPE_MESSAGE: archives of child filters
inline constexpr const char* kOperator = "op";        // TYPE_INT8: comparison operator
inline constexpr const char* kMaskOperator = "mop";   // TYPE_INT8: mask operator
inline constexpr const char* kValue = "val";          // value (item 0) and default value (item 1)
inline constexpr const char* kMask = "msk";           // mask of a numeric filter
inline constexpr const char* kDefault = "def";        // TYPE_RAW_DATA: default bytes

}  // namespace kit::query_filter_fields

#endif
