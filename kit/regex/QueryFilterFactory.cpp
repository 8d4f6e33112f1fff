#include "kit/regex/QueryFilterFactory.h"

#include "kit/regex/KitQueryFilterFactory.h"
#include "kit/support/Log.h"
#include "kit/support/Mutex.h"

namespace kit {

namespace {

// Filters being loaded on this thread, one inside another. Loading a child happens inside its
// parent's SetFromArchive, which has no room for a depth argument, so the depth is kept here.
thread_local uint32_t tArchiveNestingDepth = 0;

class NestingLevel {
 public:
  NestingLevel() { ++tArchiveNestingDepth; }
  ~NestingLevel() { --tArchiveNestingDepth; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
};

Mutex& GlobalFactoryMutex() {
  static Mutex mutex;
  return mutex;
}

QueryFilterFactoryRef& InstalledFactory() {
  static QueryFilterFactoryRef installed;
  return installed;
}

}  // namespace

QueryFilterRef QueryFilterFactory::CreateQueryFilter(const Message& archive) const {
  if (tArchiveNestingDepth >= kMaxArchiveNestingDepth) {
    KIT_LOG(LogLevel::Debug,
            "CreateQueryFilter():  filter archive nested more than %u levels deep, refused\n",
            kMaxArchiveNestingDepth);
    return QueryFilterRef(BadData);
  }
  QueryFilterRef filter = CreateQueryFilter(archive.what);
  if (!filter) return filter;

  NestingLevel level;
  if (filter->SetFromArchive(archive).IsError()) return QueryFilterRef();
  return filter;
}

QueryFilterFactoryRef GetGlobalQueryFilterFactory() {
  {
    MutexGuard guard(GlobalFactoryMutex());
    const QueryFilterFactoryRef& installed = InstalledFactory();
    if (installed) return installed;
  }
  // Never destroyed: filters may be built by other statics' destructors at process exit.
  static KitQueryFilterFactory* const defaultFactory = new KitQueryFilterFactory();
  return QueryFilterFactoryRef(defaultFactory, false);
}

void SetGlobalQueryFilterFactory(const QueryFilterFactoryRef& factory) {
  QueryFilterFactoryRef previous;
  {
    MutexGuard guard(GlobalFactoryMutex());
    previous = InstalledFactory();
    InstalledFactory() = factory;
  }
  // The old factory (maybe its last reference) goes outside the lock.
}

}  // namespace kit
