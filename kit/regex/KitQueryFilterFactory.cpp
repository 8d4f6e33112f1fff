/*
 * Maps each of the kit's filter type codes to a new, empty filter of the matching class, which
 * holds only its defaults until it is set. The nine plain numeric types all come from one
 * template. The child-count and node-name filters reuse the int32 numeric filter and the string
 * filter under their own codes.
 */
#include "kit/regex/KitQueryFilterFactory.h"

#include "kit/regex/ChildCountQueryFilter.h"
#include "kit/regex/MaximumThresholdQueryFilter.h"
#include "kit/regex/MessageQueryFilter.h"
#include "kit/regex/MinimumThresholdQueryFilter.h"
#include "kit/regex/NodeNameQueryFilter.h"
#include "kit/regex/NumericQueryFilter.h"
#include "kit/regex/RawDataQueryFilter.h"
#include "kit/regex/StringQueryFilter.h"
#include "kit/regex/ValueExistsQueryFilter.h"
#include "kit/regex/WhatCodeQueryFilter.h"
#include "kit/regex/XorQueryFilter.h"
#include "kit/support/NewObject.h"

namespace kit {

// There is one case per code, each returning a new reference. A new filter type needs its own case
// here, with a code that no other case already uses.
QueryFilterRef KitQueryFilterFactory::CreateQueryFilter(uint32_t typeCode) const {
  switch (typeCode) {
    case QUERY_FILTER_TYPE_WHATCODE: return KIT_NEW_REF(WhatCodeQueryFilter)();
    case QUERY_FILTER_TYPE_VALUEEXISTS: return KIT_NEW_REF(ValueExistsQueryFilter)();
    case QUERY_FILTER_TYPE_BOOL: return KIT_NEW_REF(BoolQueryFilter)();
    case QUERY_FILTER_TYPE_DOUBLE: return KIT_NEW_REF(DoubleQueryFilter)();
    case QUERY_FILTER_TYPE_FLOAT: return KIT_NEW_REF(FloatQueryFilter)();
    case QUERY_FILTER_TYPE_INT64: return KIT_NEW_REF(Int64QueryFilter)();
    case QUERY_FILTER_TYPE_INT32: return KIT_NEW_REF(Int32QueryFilter)();
    case QUERY_FILTER_TYPE_INT16: return KIT_NEW_REF(Int16QueryFilter)();
    case QUERY_FILTER_TYPE_INT8: return KIT_NEW_REF(Int8QueryFilter)();
    case QUERY_FILTER_TYPE_POINT: return KIT_NEW_REF(PointQueryFilter)();
    case QUERY_FILTER_TYPE_RECT: return KIT_NEW_REF(RectQueryFilter)();
    case QUERY_FILTER_TYPE_STRING: return KIT_NEW_REF(StringQueryFilter)();
    case QUERY_FILTER_TYPE_MESSAGE: return KIT_NEW_REF(MessageQueryFilter)();
    case QUERY_FILTER_TYPE_RAWDATA: return KIT_NEW_REF(RawDataQueryFilter)();
    case QUERY_FILTER_TYPE_MAXMATCH: return KIT_NEW_REF(MaximumThresholdQueryFilter)();
    case QUERY_FILTER_TYPE_MINMATCH: return KIT_NEW_REF(MinimumThresholdQueryFilter)();
    case QUERY_FILTER_TYPE_XOR: return KIT_NEW_REF(XorQueryFilter)();
    // The child-count filter is the int32 numeric filter under its own code, so an archive with
    // that code is rebuilt as a child counter rather than as an Int32QueryFilter.
    case QUERY_FILTER_TYPE_CHILDCOUNT: return KIT_NEW_REF(ChildCountQueryFilter)();
    case QUERY_FILTER_TYPE_NODENAME: return KIT_NEW_REF(NodeNameQueryFilter)();
    // The status travels inside the empty reference, so callers test the reference itself, as
    // MessageQueryFilter and MultiQueryFilter do with !child.
    default: return QueryFilterRef(Unimplemented);
  }
}

}  // namespace kit
