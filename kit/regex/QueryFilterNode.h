#ifndef KIT_REGEX_QUERYFILTERNODE_H
#define KIT_REGEX_QUERYFILTERNODE_H

#include <cstdint>

#include "kit/support/String.h"

namespace kit {

// What query filters and path matchers read of a database node besides its payload. The node
// tree lives in a module above this one, so its DataNode implements this view rather than the
// filters naming DataNode itself.
class QueryFilterNode {
 public:
  virtual const String& GetNodeName() const = 0;
  virtual uint32_t GetNumChildren() const = 0;

 protected:
  // Nodes are never deleted through this view.
  virtual ~QueryFilterNode() = default;
};

}  // namespace kit

#endif
