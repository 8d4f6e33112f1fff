#ifndef KIT_REGEX_KITQUERYFILTERFACTORY_H
#define KIT_REGEX_KITQUERYFILTERFACTORY_H

#include <cstdint>

#include "kit/regex/QueryFilterFactory.h"

namespace kit {

// The default factory: knows the kit's 19 filter type codes (QUERY_FILTER_TYPE_*). Any other code
// gives an empty reference carrying "Unimplemented"; a filter that cannot be allocated gives one
// carrying "Out of Memory" after the out-of-memory line.
class KitQueryFilterFactory : public QueryFilterFactory {
 public:
  using QueryFilterFactory::CreateQueryFilter;
  QueryFilterRef CreateQueryFilter(uint32_t typeCode) const override;
};

}  // namespace kit

#endif
