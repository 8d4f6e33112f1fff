#ifndef KIT_REFLECTOR_MESSAGEPRICING_H
#define KIT_REFLECTOR_MESSAGEPRICING_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/reflector/DataNode.h"
#include "kit/reflector/NodePathMatcher.h"
#include "kit/support/Hashtable.h"

namespace kit {

class StorageReflectSession;

// Whom one parsed Message of a storage session's client reaches, counted up to a ceiling (the
// most the Message may cost, which the session knows from the shared receiver counts), so that
// its address pays for the copies it makes before it is handled.
//
// What holds (Count):
// - A command that answers only its asker (parameters, ping, data and tree requests, purges,
//   no-op, reserved codes) reaches 1, and so does anything when the ceiling is 1 or less.
// - A node write ('!Pc4'), ordered insertion ('!Pc8') or removal ('!Pc6') reaches one copy,
//   however many subscribe (each subscriber's address pays for what it receives), and one more
//   when the writer gets its own report (its own subscriptions and subscriber tables only); a
//   quiet one reaches 1. A '!Pc8' counts 2 while the writer subscribes to anything.
// - A kick by a session with the privilege, a reorder, a factory command and a batch reach the
//   ceiling.
// - A user Message routed by "!SnKy" (patterns relative to the whole tree) or by the default
//   route reaches the peer connections owning matching nodes (this session with
//   kReflectToSelf), at least 1; without a route it reaches the ceiling.
// - Bounded work. A walk takes at most kMaxPricingSteps steps (a node or path level visited,
//   judged by every pattern, whether it matches or not); beyond them the Message costs what it
//   would if the walk had found what it looks for (2 for a write or removal, the ceiling for a
//   routed Message), so that pricing costs about what handling does.
// - The result is never above the ceiling, unless the ceiling is 0: it is never below 1.
//
// Threads: the server's event-loop thread.
class MessagePricing {
 public:
  // The most steps pricing one Message takes: far more than a listener's Messages need, few
  // enough that pricing a Message that names a large tree costs a fraction of a millisecond.
  static constexpr uint32_t kMaxPricingSteps = 4096;

  // What pricing asks of the session whose client's Messages it prices.
  class Owner {
   public:
    // The session's own node (null while detached) and the root of the shared tree (null
    // without one).
    virtual DataNode* GetPricedSessionNode() const = 0;
    virtual DataNode* GetPricedTreeRoot() const = 0;
    // The session's subscriptions' patterns.
    virtual const NodePathMatcher& GetPricedSubscriptions() const = 0;
    // Whether the session receives reports of its own writes (kReflectToSelf).
    virtual bool IsReflectedToSelf() const = 0;
    // Whether the session may kick others (else a kick is bounced to it alone).
    virtual bool MayKick() const = 0;
    // The default route of user Messages without "!SnKy"; null while none is set.
    virtual const NodePathMatcher* FindDefaultRoute() const = 0;
    // The peer connection that owns node (its storage session), by session ID; false when none.
    virtual bool FindPeerOwnerOf(const DataNode& node, uint32_t& sessionID) const = 0;

   protected:
    ~Owner() = default;
  };

  MessagePricing(Owner& owner, uint32_t sessionID) : owner_(owner), sessionID_(sessionID) {}
  MessagePricing(const MessagePricing&) = delete;
  MessagePricing& operator=(const MessagePricing&) = delete;

  // The receivers msg reaches, from 1 to ceiling. walker is whom the walks' callbacks are
  // called for.
  uint32_t Count(const Message& msg, uint32_t ceiling, StorageReflectSession& walker) const;

 private:
  // Whether a write (toIndex: an ordered insertion) or a removal reports to the session itself;
  // beyond kMaxPricingSteps steps, true.
  bool WriteReportsToWriter(const Message& request, bool toIndex) const;
  bool RemovalReportsToAsker(const Message& request, StorageReflectSession& walker) const;
  static int FindOwnRemovalReportCallback(StorageReflectSession& walker, DataNode& node,
                                          void* userData);
  // Whether node's subscriber table has the session.
  bool IsSubscriberOf(const DataNode& node) const;
  // The owners of the nodes a routed Message reaches, gathered in receivers (session IDs) up to
  // ceiling; false when the walk ran out of steps (kMaxPricingSteps) first.
  bool AddRouteReceivers(const NodePathMatcher& matcher, Hashtable<uint32_t, bool>& receivers,
                         uint32_t ceiling, StorageReflectSession& walker) const;
  static int CountOwnersCallback(StorageReflectSession& walker, DataNode& node, void* userData);

  Owner& owner_;
  const uint32_t sessionID_;
};

}  // namespace kit

#endif
