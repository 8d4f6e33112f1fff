#ifndef KIT_REFLECTOR_PENDINGREPLY_H
#define KIT_REFLECTOR_PENDINGREPLY_H

#include <cstdint>
#include <memory>

#include "kit/message/Message.h"
#include "kit/reflector/DataNode.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace kit {

// One change report of a filter change: the node's path and its payload as the change found it
// (null: a removal).
struct NodeReport {
  String path;
  MessageRef payload;
};

// The walks behind a reply (a subscription's counts, the nodes a reply is of, a filter change's
// reports), continued a slice at a time (ContinuedWalk.h).
class ContinuedWalk;

// A '!PcC' reply's subtree built so far, continued a slice at a time (ContinuedWalk.h).
class SubtreeBuild;

// What still waits to be sent to a storage session's client, in order, one entry per reply: the
// part of the client's one outgoing queue that is not its gateway's yet. An entry makes its
// pieces when it reaches the front and its address has room; everything made after it waits
// behind it.
// - kData, kDataTrees: a '!Pc5' or '!PcC' reply: the nodes its walk matched (references, in
//   walk order: their payloads are read as each piece is built), and what a '!PcC' reply
//   carries besides;
// - kFilterChange: the reports of a subscription's filter change ('!Pr2' pieces), as the
//   change found the nodes, so that the reports that wait behind them tell what came after;
// - kReportBehindReply: a report Message made while an entry waits, kept behind it (its
//   updates are in the unsent-update index too, and replaced there when superseded);
// - kMessageBehindReply: another session's Message routed to this client while an entry waits;
// - kSubscription: a '!Pc1' that subscribes: its walk sets the session's counts on the nodes
//   the new subscriptions match, then finds the nodes of its initial data (sent as kData's);
//   reports wait behind it, so that those of later writes follow the initial data. A '!Pc3'
//   that removes subscriptions is one too, its walk a recount of the nodes they matched.
// A walk still under way (kData, kDataTrees, kSubscription), and a kDataTrees subtree's build,
// go on a slice at a time. The session's reports and routed Messages wait behind every kind
// (ClientOutgoingQueue keeps the entries in order).
struct PendingReply {
  enum class Kind {
    kData,
    kDataTrees,
    kFilterChange,
    kReportBehindReply,
    kMessageBehindReply,
    kSubscription
  };
  // The depth limit of a '!PcC' reply that means "all levels".
  static constexpr int32_t kAllLevels = -1;

  Kind kind = Kind::kData;
  // The what code of the Message whose work this is.
  uint32_t what = 0;
  std::shared_ptr<ContinuedWalk> walk;
  // kDataTrees: the subtree of nodes' head being built (or built, waiting for room).
  std::shared_ptr<SubtreeBuild> build;
  Queue<DataNodeRef> nodes;
  Queue<NodeReport> reports;
  MessageRef report;
  bool hasRequestID = false;
  String requestID;
  int32_t maxDepth = kAllLevels;
  bool sentAny = false;
  // A kSubscription that recounts the nodes of subscriptions a '!Pc3' removed.
  bool recountsRemoval = false;
};

}  // namespace kit

#endif
