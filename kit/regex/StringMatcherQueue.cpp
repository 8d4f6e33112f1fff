/*
 * Renders a clause-matcher list as text for diagnostics, and hands out lists from one process-wide
 * pool.
 */
#include "kit/regex/StringMatcherQueue.h"

#include "kit/support/ObjectPool.h"

namespace kit {

String StringMatcherQueue::ToString() const {
  String text;
  for (uint32_t i = 0; i < matchers_.GetNumItems(); ++i) {
    if (i > 0) text += ' ';
    const StringMatcherRef& matcher = matchers_[i];
    text += matcher ? matcher->ToString() : String("(null)");
  }
  return text;
}

StringMatcherQueueRef ObtainPooledStringMatcherQueue(const char* sourceFile, int sourceLine) {
  // Function-local, so the pool is built by the first call and shared by every later one.
  static ObjectPool<StringMatcherQueue> pool;
  return pool.ObtainRef(sourceFile, sourceLine);
}

}  // namespace kit
