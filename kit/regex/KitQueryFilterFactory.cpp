#include "kit/regex/KitQueryFilterFactory.h"

#include <new>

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
#include "kit/support/Log.h"

namespace kit {

namespace {

template <class FilterClass>
QueryFilterRef NewFilter() {
  FilterClass* filter = new (std::nothrow) FilterClass();
  if (filter == nullptr) {
    KIT_WARN_OUT_OF_MEMORY();
    return QueryFilterRef(OutOfMemory);
  }
  return QueryFilterRef(filter);
}

}  // namespace

QueryFilterRef KitQueryFilterFactory::CreateQueryFilter(uint32_t typeCode) const {
  switch (typeCode) {
    case QUERY_FILTER_TYPE_WHATCODE: return NewFilter<WhatCodeQueryFilter>();
    case QUERY_FILTER_TYPE_VALUEEXISTS: return NewFilter<ValueExistsQueryFilter>();
    case QUERY_FILTER_TYPE_BOOL: return NewFilter<BoolQueryFilter>();
    case QUERY_FILTER_TYPE_DOUBLE: return NewFilter<DoubleQueryFilter>();
    case QUERY_FILTER_TYPE_FLOAT: return NewFilter<FloatQueryFilter>();
    case QUERY_FILTER_TYPE_INT64: return NewFilter<Int64QueryFilter>();
    case QUERY_FILTER_TYPE_INT32: return NewFilter<Int32QueryFilter>();
    case QUERY_FILTER_TYPE_INT16: return NewFilter<Int16QueryFilter>();
    case QUERY_FILTER_TYPE_INT8: return NewFilter<Int8QueryFilter>();
    case QUERY_FILTER_TYPE_POINT: return NewFilter<PointQueryFilter>();
    case QUERY_FILTER_TYPE_RECT: return NewFilter<RectQueryFilter>();
    case QUERY_FILTER_TYPE_STRING: return NewFilter<StringQueryFilter>();
    case QUERY_FILTER_TYPE_MESSAGE: return NewFilter<MessageQueryFilter>();
    case QUERY_FILTER_TYPE_RAWDATA: return NewFilter<RawDataQueryFilter>();
    case QUERY_FILTER_TYPE_MAXMATCH: return NewFilter<MaximumThresholdQueryFilter>();
    case QUERY_FILTER_TYPE_MINMATCH: return NewFilter<MinimumThresholdQueryFilter>();
    case QUERY_FILTER_TYPE_XOR: return NewFilter<XorQueryFilter>();
    case QUERY_FILTER_TYPE_CHILDCOUNT: return NewFilter<ChildCountQueryFilter>();
    case QUERY_FILTER_TYPE_NODENAME: return NewFilter<NodeNameQueryFilter>();
    default: return QueryFilterRef(Unimplemented);
  }
}

}  // namespace kit
