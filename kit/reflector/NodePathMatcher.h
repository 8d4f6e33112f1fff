#ifndef KIT_REFLECTOR_NODEPATHMATCHER_H
#define KIT_REFLECTOR_NODEPATHMATCHER_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/regex/PathMatcher.h"
#include "kit/support/String.h"

namespace kit {

class DataNode;
class StorageReflectSession;

// What a traversal callback returns for each matched node: its depth (or one less) continues
// the walk; a smaller value v abandons what is left below the node's ancestor at depth v + 1;
// -1 ends the walk.
using PathMatchCallback = int (*)(StorageReflectSession& session, DataNode& node,
                                  void* userData);

// A path matcher that walks a storage session's database tree. Its matching and its walk are
// in StorageReflectSessionTraversal.cpp (NodePathWalk). Threads: the server's event-loop thread.
class NodePathMatcher : public PathMatcher {
 public:
  NodePathMatcher() = default;
  ~NodePathMatcher() override = default;

  // Calls callback for every node below start that some entry's path matches (clause 0 judged
  // against start's children) and, when useFilters is set, whose payload the entry's filter
  // accepts. Levels where every entry's clause is a literal or a comma list of literals are
  // looked up by name; other levels are scanned. A node reached through several entries is
  // visited and reported once. Returns the number of callback calls.
  uint32_t DoTraversal(PathMatchCallback callback, StorageReflectSession& session,
                       DataNode& start, bool useFilters, void* userData) const;

  // Whether some entry matches node's names below startDepth (clause 0 against the name at
  // startDepth + 1) and, when optPayload is given, the entry's filter (if any) accepts it.
  bool MatchesNode(const DataNode& node, const Message* optPayload, uint32_t startDepth) const;

  // The number of entries that match node (paths only), as MatchesNode counts them.
  uint32_t CountMatchingEntries(const DataNode& node, uint32_t startDepth) const;
  // Whether some entry matches a node of these names (paths only), from the level below the
  // root down: a node not made yet, as CountMatchingEntries(node, 0) will count it.
  bool MatchesNames(const String* const* names, uint32_t numNames) const;
};

}  // namespace kit

#endif
