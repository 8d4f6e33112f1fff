#ifndef KIT_REFLECTOR_IDATANODELISTENER_H
#define KIT_REFLECTOR_IDATANODELISTENER_H

#include <bitset>
#include <cstdint>

#include "kit/message/Message.h"
#include "kit/support/String.h"

namespace kit {

class DataNode;

// Bit indices of the flags that come with a node-change report.
enum {
  NODE_CHANGE_FLAG_REMOVED = 0,  // the node is being removed from the tree
  NODE_CHANGE_FLAG_SUPERSEDE,    // the report replaces earlier unsent reports of the same node
  NUM_NODE_CHANGE_FLAGS
};

using NodeChangeFlags = std::bitset<NUM_NODE_CHANGE_FLAGS>;

// What happened to an ordered index, as the tree reports it.
enum : char {
  INDEX_OP_INSERT = 'i',  // a child was inserted at a position
  INDEX_OP_REMOVE = 'r',  // the child at a position was taken out
};

// The party on whose behalf the data node tree is changed (in the server: the storage session
// that made the change). Every changing DataNode operation takes one, optionally, and tells it
// what it changed, in the order the changes happen, so that it can turn them into reports for
// its subscribers. A null listener makes the change quietly. All calls come from the thread that
// owns the tree.
class IDataNodeListener {
 public:
  virtual ~IDataNodeListener() = default;

  // node was added (oldData null, or the payload of the same-named node it replaced), got a new
  // payload (oldData the previous one, null for a node created by this change), or is being
  // removed (NODE_CHANGE_FLAG_REMOVED; oldData its payload). node is still attached during the
  // call.
  virtual void NotifySubscribersThatNodeChanged(DataNode& node, const MessageRef& oldData,
                                                NodeChangeFlags flags) = 0;

  // The ordered index of node changed: operation INDEX_OP_INSERT or INDEX_OP_REMOVE of the child
  // named childName at position.
  virtual void NotifySubscribersThatNodeIndexChanged(DataNode& node, char operation,
                                                     uint32_t position,
                                                     const String& childName) = 0;

  // node has just been given a parent (its depth and path are final): the moment to count the
  // subscriptions that match it.
  virtual void NodeAttachedToParent(DataNode& node) = 0;
};

}  // namespace kit

#endif
