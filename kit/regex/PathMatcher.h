#ifndef KIT_REGEX_PATHMATCHER_H
#define KIT_REGEX_PATHMATCHER_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/regex/PathPatternEntry.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterNode.h"
#include "kit/support/Hashtable.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// A set of node-path patterns, each optionally paired with a query filter. A pattern is a
// sequence of clauses separated by '/', each a simple StringMatcher pattern tested against the
// node name at the same depth ("*" costs no matcher), so a pattern matches only paths of exactly
// its own number of clauses: "a/*" matches "a/b" and "/a/b" but not "a" or "a/b/c". Entries are
// keyed by the pattern text as put and kept in insertion order. Used by one thread at a time.
class PathMatcher : public RefCountable {
 public:
  PathMatcher() = default;
  ~PathMatcher() override = default;

  // Parses path into clauses and stores it with filter, replacing an entry of the same text. An
  // empty path changes nothing. "Bad Argument" for a clause that is no valid simple pattern,
  // "Out of Memory"; the matcher is unchanged after a failure.
  Status PutPathString(const String& path, const ConstQueryFilterRef& filter);
  // The same on the path as ApplyPathPrefix(optPrependIfNoLeadingSlash) adjusts it.
  Status PutPathString(const String& path, const ConstQueryFilterRef& filter,
                       const char* optPrependIfNoLeadingSlash);

  // Puts every string item of the field pathFieldName. The filter of path i is built from the
  // archive in item i of the TYPE_MESSAGE field optFilterFieldName (null when it cannot be
  // built); a path without an archive of its own takes the filter of the nearest earlier path
  // that had one. Every path is tried; the result is the last failure, or success.
  Status PutPathsFromMessage(const char* pathFieldName, const char* optFilterFieldName,
                             const Message& msg, const char* optPrependIfNoLeadingSlash);

  // Puts every entry of other, in its order, sharing its clause lists and filters.
  Status PutPathsFromMatcher(const PathMatcher& other);

  // Removes the entry stored under exactly that text; "Data not Found" when there is none.
  Status RemovePathString(const String& path);

  // Replaces the filter of an existing entry; "Data not Found" when there is none.
  Status SetFilterForEntry(const String& path, const ConstQueryFilterRef& filter);

  void Clear();

  // The number of entries that have a filter; callers skip all filter work when it is 0.
  uint32_t GetFilterCount() const { return filterCount_; }
  const Hashtable<String, PathPatternEntry>& GetEntries() const { return entries_; }

  // Whether an entry of the path's depth matches every clause of path and, when it has a filter
  // and optMessage is given, that filter passes optMessage (with optNode).
  bool MatchesPath(const char* path, const Message* optMessage,
                   const QueryFilterNode* optNode) const;

 private:
  // Stores entry under path, keeping filterCount_ equal to the number of entries with a filter.
  void PutEntry(const String& path, const PathPatternEntry& entry);

  Hashtable<String, PathPatternEntry> entries_;
  uint32_t filterCount_ = 0;
};

using PathMatcherRef = Ref<PathMatcher>;
using ConstPathMatcherRef = ConstRef<PathMatcher>;

// Makes a pattern relative to optPrependIfNoLeadingSlash: an empty path stays as it is, a path
// that begins with '/' is absolute and loses that one '/', and any other path becomes prefix +
// '/' + path when a (non-empty) prefix is given.
void ApplyPathPrefix(String& path, const char* optPrependIfNoLeadingSlash);

// The number of clauses in path, after one leading '/' is skipped; an empty last clause is not
// counted. "" and "/" have depth 0, "a", "/a" and "a/" 1, "a/b" 2, "a//b" 3.
uint32_t GetPathDepth(const char* path);

// Where clause depth begins: path itself for depth 0 (or less), else the character after the
// depth-th '/'; null when path has fewer slashes.
const char* GetPathClauseStart(int32_t depth, const char* path);

// The text of clause depth up to the next '/'; empty when there is no such clause.
String GetPathClauseText(int32_t depth, const char* path);

}  // namespace kit

#endif
