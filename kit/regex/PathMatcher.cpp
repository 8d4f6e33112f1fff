/*
 * Keeps a table of slash-separated path patterns. Each is parsed into one string matcher per
 * clause and paired with an optional query filter, and the table answers whether a concrete path
 * matches any of them. The put, remove and filter-setting calls keep filterCount_ equal to the
 * number of entries that hold a filter. MatchesPath compares a path only with patterns of the same
 * depth, clause by clause, and then applies that entry's filter to the given Message. Free helpers
 * adjust a pattern's leading slash and find clauses by depth.
 */
#include "kit/regex/PathMatcher.h"

#include <cstring>

#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/StringMatcherQueue.h"
#include "kit/support/Queue.h"

namespace kit {

namespace {

constexpr char kSeparator = '/';

// Splits the whole pattern at every '/' into clause matchers; "*" becomes an empty entry.
Status ParseClauses(const String& path, StringMatcherQueue& clauses) {
  Queue<StringMatcherRef>& matchers = clauses.GetMatchers();
  uint32_t begin = 0;
  while (true) {
    const int32_t slash = path.IndexOf(kSeparator, begin);
    const uint32_t end = slash >= 0 ? static_cast<uint32_t>(slash) : path.Length();
    const String clause = path.Substring(begin, end);
    StringMatcherRef matcher;
    // ClausesMatch treats an empty entry as matching any clause text.
    if (clause != "*") {
      matcher = ObtainPooledStringMatcher();
      if (!matcher) return OutOfMemory;  // the pool has logged it
      const Status status = matcher->SetPattern(clause, true);
      if (status.IsError()) return status;
    }
    if (matchers.AddTail(matcher).IsError()) return OutOfMemory;
    // The last clause is the text after the final '/', and is empty for a trailing slash.
    if (slash < 0) return StatusOK;
    begin = end + 1;
  }
}

// The path's clauses after one leading '/'; empty clauses between slashes count.
void SplitPath(const char* path, Queue<String>& outClauses) {
  // Strips one leading '/', so "/a/b" and "a/b" both split into "a" and "b", while "a/" gives "a"
  // and an empty clause.
  if (*path == kSeparator) ++path;
  while (true) {
    const char* slash = std::strchr(path, kSeparator);
    if (slash == nullptr) {
      (void)outClauses.AddTail(String(path));
      return;
    }
    (void)outClauses.AddTail(String(path, static_cast<uint32_t>(slash - path)));
    path = slash + 1;
  }
}

bool ClausesMatch(const Queue<StringMatcherRef>& matchers, const Queue<String>& clauses) {
  // Only as many clauses as there are matchers are read. The depth check in MatchesPath keeps the
  // matchers no more numerous than the split clauses.
  for (uint32_t i = 0; i < matchers.GetNumItems(); ++i) {
    const StringMatcherRef& matcher = matchers[i];
    if (matcher && !matcher->Match(clauses[i].Cstr())) return false;
  }
  return true;
}

}  // namespace

Status PathMatcher::PutPathString(const String& path, const ConstQueryFilterRef& filter) {
  // An empty pattern is ignored, and the call still reports success.
  if (path.IsEmpty()) return StatusOK;
  const StringMatcherQueueRef clauses = ObtainPooledStringMatcherQueue();
  if (!clauses) return OutOfMemory;
  const Status status = ParseClauses(path, *clauses);
  if (status.IsError()) return status;
  // The same pattern text replaces the earlier entry together with its filter.
  PutEntry(path, PathPatternEntry(clauses, filter));
  return StatusOK;
}

Status PathMatcher::PutPathString(const String& path, const ConstQueryFilterRef& filter,
                                  const char* optPrependIfNoLeadingSlash) {
  String adjusted = path;
  ApplyPathPrefix(adjusted, optPrependIfNoLeadingSlash);
  return PutPathString(adjusted, filter);
}

void PathMatcher::PutEntry(const String& path, const PathPatternEntry& entry) {
  const PathPatternEntry* replaced = entries_.Get(path);
  // Replacing a filtered entry with an unfiltered one decrements the count and does not increment
  // it, so the count drops by one.
  if (replaced != nullptr && replaced->GetFilter()) --filterCount_;
  if (entry.GetFilter()) ++filterCount_;
  (void)entries_.Put(path, entry);  // the table's allocator never reports a failure
}

Status PathMatcher::PutPathsFromMessage(const char* pathFieldName, const char* optFilterFieldName,
                                        const Message& msg,
                                        const char* optPrependIfNoLeadingSlash) {
  const QueryFilterFactoryRef factory = GetGlobalQueryFilterFactory();
  ConstQueryFilterRef filter;
  Status result;
  const String* path = nullptr;
  for (uint32_t i = 0; msg.FindString(pathFieldName, i, path).IsOK(); ++i) {
    ConstMessageRef archive;
    if (optFilterFieldName != nullptr && msg.FindMessage(optFilterFieldName, i, archive).IsOK()) {
      filter = factory->CreateQueryFilter(*archive);
      if (!filter) filter.Reset();  // an unbuildable archive means no filter, not an error
    }
    const Status status = PutPathString(*path, filter, optPrependIfNoLeadingSlash);
    if (status.IsError()) result = status;
  }
  return result;
}

Status PathMatcher::PutPathsFromMatcher(const PathMatcher& other) {
  // Copying into itself would put entries into the table it is iterating over, so it returns at
  // once.
  if (&other == this) return StatusOK;
  for (auto entry : other.entries_) PutEntry(entry.key, entry.value);
  return StatusOK;
}

Status PathMatcher::RemovePathString(const String& path) {
  PathPatternEntry removed;
  const Status status = entries_.Remove(path, &removed);
  // A missing path returns the table's error and leaves the count alone.
  if (status.IsOK() && removed.GetFilter()) --filterCount_;
  return status;
}

Status PathMatcher::SetFilterForEntry(const String& path, const ConstQueryFilterRef& filter) {
  PathPatternEntry* entry = entries_.Get(path);
  if (entry == nullptr) return DataNotFound;
  // Only a change between having and lacking a filter moves the count; swapping one filter for
  // another leaves it unchanged.
  if (entry->GetFilter() && !filter) --filterCount_;
  if (!entry->GetFilter() && filter) ++filterCount_;
  entry->SetFilter(filter);
  return StatusOK;
}

void PathMatcher::Clear() {
  entries_.Clear();
  filterCount_ = 0;
}

bool PathMatcher::MatchesPath(const char* path, const Message* optMessage,
                              const QueryFilterNode* optNode) const {
  if (path == nullptr) path = "";
  // Depth counts clauses the way SplitPath does, minus a trailing empty one. So "/a/b/" has depth
  // 2 and can match a two-clause pattern.
  const uint32_t depth = GetPathDepth(path);
  Queue<String> clauses;  // split once, when the first entry of this depth needs them
  for (auto entry : entries_) {
    const StringMatcherQueueRef& entryClauses = entry.value.GetClauses();
    if (!entryClauses || entryClauses->GetMatchers().GetNumItems() != depth) continue;
    // SplitPath always adds at least one clause, so the path is split once, and only if some entry
    // has the right depth.
    if (clauses.IsEmpty()) SplitPath(path, clauses);
    if (!ClausesMatch(entryClauses->GetMatchers(), clauses)) continue;
    const ConstQueryFilterRef& filter = entry.value.GetFilter();
    // An entry without a filter matches on the path alone, and so does an entry with a filter when
    // no Message is given.
    if (!filter || optMessage == nullptr) return true;
    // The caller's Message outlives the call, so the reference need not count.
    if (filter->Matches(ConstMessageRef(optMessage, false), optNode)) return true;
  }
  return false;
}

// "/x/y" becomes "x/y", and "x/y" with the prefix "root" becomes "root/x/y". A null or empty
// prefix leaves the path unchanged.
void ApplyPathPrefix(String& path, const char* optPrependIfNoLeadingSlash) {
  if (path.IsEmpty()) return;
  if (path.CharAt(0) == kSeparator) {
    path = path.Substring(1);
  } else if (optPrependIfNoLeadingSlash != nullptr && *optPrependIfNoLeadingSlash != '\0') {
    path = String(optPrependIfNoLeadingSlash) + kSeparator + path;
  }
}

// "a/b" has depth 2, while "/" and "" have depth 0; one leading '/' is skipped first.
uint32_t GetPathDepth(const char* path) {
  if (path == nullptr) return 0;
  if (*path == kSeparator) ++path;
  if (*path == '\0') return 0;
  uint32_t depth = 1;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == kSeparator) ++depth;
  }
  // An empty last clause (a trailing '/') is not counted.
  if (path[std::strlen(path) - 1] == kSeparator) --depth;
  return depth;
}

const char* GetPathClauseStart(int32_t depth, const char* path) {
  // Counts slashes from the very start of the string, so depth 1 of "/a/b" starts at "a/b". It
  // returns nullptr when the path has fewer slashes than depth.
  if (path == nullptr || depth <= 0) return path;
  for (int32_t slashes = 0; slashes < depth; ++slashes) {
    path = std::strchr(path, kSeparator);
    if (path == nullptr) return nullptr;
    ++path;
  }
  return path;
}

// Depth 1 of "a/b/c" gives "b"; a depth past the last clause gives an empty String.
String GetPathClauseText(int32_t depth, const char* path) {
  const char* start = GetPathClauseStart(depth, path);
  if (start == nullptr) return String();
  const char* end = std::strchr(start, kSeparator);
  return end != nullptr ? String(start, static_cast<uint32_t>(end - start)) : String(start);
}

}  // namespace kit
