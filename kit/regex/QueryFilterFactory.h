#ifndef KIT_REGEX_QUERYFILTERFACTORY_H
#define KIT_REGEX_QUERYFILTERFACTORY_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// The load error of a filter whose child archive could not be built.
inline constexpr Status CreateQueryFilterFailed{"CreateQueryFilter() failed"};

// Makes filters from their type codes and, through them, from archives. Every filter that
// arrives from a peer is built by the process-wide factory (GetGlobalQueryFilterFactory), and so
// are the children that multi-filters and message filters rebuild from their archives.
class QueryFilterFactory : public RefCountable {
 public:
  // How many filters an archive may nest one inside another, the outermost included. Archives
  // come from peers, and each level costs a level of recursion while the filter is built and
  // again whenever it is evaluated; deeper archives build no filter.
  static constexpr uint32_t kMaxArchiveNestingDepth = 32;

  ~QueryFilterFactory() override = default;

  // A new filter of the class that typeCode names, in its default settings; an empty reference
  // carrying the reason when there is none.
  virtual QueryFilterRef CreateQueryFilter(uint32_t typeCode) const = 0;

  // A filter of the archive's what code, loaded from the archive. When the factory makes none,
  // its empty result comes back unchanged; when the load fails (or the archive nests too deeply)
  // the result is empty and carries no load error.
  QueryFilterRef CreateQueryFilter(const Message& archive) const;
};

using QueryFilterFactoryRef = Ref<QueryFilterFactory>;

// The installed factory or, when none is installed, a default KitQueryFilterFactory that lives
// as long as the process. Never empty.
QueryFilterFactoryRef GetGlobalQueryFilterFactory();

// Installs factory for the whole process; an empty reference uninstalls it, so that the default
// applies again. Meant to be called before threads build filters.
void SetGlobalQueryFilterFactory(const QueryFilterFactoryRef& factory);

}  // namespace kit

#endif
