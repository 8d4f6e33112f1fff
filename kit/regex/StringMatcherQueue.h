#ifndef KIT_REGEX_STRINGMATCHERQUEUE_H
#define KIT_REGEX_STRINGMATCHERQUEUE_H

#include "kit/regex/StringMatcher.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/String.h"

namespace kit {

// The clause matchers of one path pattern, in path order. An empty entry stands for the clause
// "*" and matches any clause text. Lists come from a process-wide pool
// (ObtainPooledStringMatcherQueue) and return to it emptied.
class StringMatcherQueue : public RefCountable {
 public:
  Queue<StringMatcherRef>& GetMatchers() { return matchers_; }
  const Queue<StringMatcherRef>& GetMatchers() const { return matchers_; }

  // The matchers' texts joined with one space, "(null)" for a "*" clause (diagnostics only).
  String ToString() const;

  // Called by the pool when the last reference goes.
  void ResetForPool() { matchers_.Clear(); }

 private:
  Queue<StringMatcherRef> matchers_;
};

using StringMatcherQueueRef = Ref<StringMatcherQueue>;
using ConstStringMatcherQueueRef = ConstRef<StringMatcherQueue>;

// An empty list from the process-wide pool; empty (with "Out of Memory", after the
// out-of-memory line) when none can be had.
StringMatcherQueueRef ObtainPooledStringMatcherQueue(const char* sourceFile = __builtin_FILE(),
                                                     int sourceLine = __builtin_LINE());

}  // namespace kit

#endif
