#ifndef KIT_REFLECTOR_PENDINGREPORTS_H
#define KIT_REFLECTOR_PENDINGREPORTS_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// The change reports a storage session gathers for its client while a command runs: one pending
// '!Pr2' (node updates and removals) and one pending '!Pr4' (ordered-index changes), sent when
// the command is done (the owner's flush of every session sharing the tree, which calls Send),
// or earlier as follows.
//
// What holds:
// - Early sends. A pending '!Pr2' goes once it has GetMaxItems fields ("!MxUp";
//   kDefaultMaxItems otherwise). A pending report goes before it would grow beyond
//   kMaxReportBytes, however many fields "!MxUp" allows, so that a burst of large node writes
//   in one command reaches a subscriber as several Messages, each far below a client's 16 MiB
//   input limit; only a single report larger than that goes alone in a Message of its own. The
//   size counts each report's path and payload's flattened size (kReportOverheadBytes more), as
//   added.
// - Order. An early send is the owner's flush of every session's pending reports, updates before
//   index changes; what is added while it sends goes into a new Message. A removal of a node
//   whose update is pending sends that update first, so that the client never reads the removal
//   before it, and takes the node's unsent update out of the client's queue's index, so that a
//   later update does not take the place of one the client reads before the removal.
// - Supersede. A superseding update takes the place of the node's update pending here, or else
//   of its unsent update wherever that waits in the client's queue (then nothing is added here).
// - Nothing is gathered while the owner has nowhere to send it (detached); out of memory a report
//   is lost (logged).
//
// Threads: the server's event-loop thread.
class PendingReports {
 public:
  // A pending report Message is sent before it would grow beyond this many bytes.
  static constexpr uint64_t kMaxReportBytes = 1024 * 1024;
  // Fields after which a pending '!Pr2' is sent unless "!MxUp" says otherwise.
  static constexpr uint32_t kDefaultMaxItems = 50;
  // What a report adds to its Message beyond its path and payload, at most: the field's entry,
  // the item's length and (for a Message's first report) the Message's header.
  static constexpr uint64_t kReportOverheadBytes = 32;

  // What the reports ask of the session that gathers them.
  class Owner {
   public:
    // Whether the session can send what it gathers (attached to a shared tree).
    virtual bool CanGatherReports() const = 0;
    // A report is pending: the flush after the command will send it.
    virtual void ReportsPending() = 0;
    // Sends the pending reports of every session that shares the tree, this one's included.
    virtual void SendAllPendingReports() = 0;
    // Hands a report Message to the client's queue.
    virtual void SendReport(const MessageRef& report) = 0;
    // The client's queue's index of unsent updates: payload takes the place of path's unsent
    // update wherever it waits (false when it has none), or path's entry is forgotten.
    virtual bool ReplaceUnsentUpdate(const String& path, const MessageRef& payload) = 0;
    virtual void ForgetUnsentUpdate(const String& path) = 0;
    // The report format: adds payload under path (a removal when null), takes path's update
    // out, adds an index change.
    virtual Status AddNodeUpdateToMessage(Message& msg, const String& path,
                                          const MessageRef& optPayload) const = 0;
    virtual Status PruneSupersededUpdate(Message& msg, const String& path) const = 0;
    virtual Status AddIndexUpdateToMessage(Message& msg, const String& path, char operation,
                                           uint32_t position, const String& childName) const = 0;

   protected:
    ~Owner() = default;
  };

  explicit PendingReports(Owner& owner) : owner_(owner) {}
  PendingReports(const PendingReports&) = delete;
  PendingReports& operator=(const PendingReports&) = delete;

  uint32_t GetMaxItems() const { return maxItems_; }
  void SetMaxItems(uint32_t maxItems) { maxItems_ = maxItems; }

  // Adds the report of the node at path: its new payload, or a removal when null. supersede
  // lets it take the place of the node's earlier unsent update.
  void AddNodeUpdate(const String& path, const MessageRef& optPayload, bool supersede);
  // Adds the report of a change of the ordered index of the node at path.
  void AddIndexUpdate(const String& path, char operation, uint32_t position,
                      const String& childName);
  // Hands the pending '!Pr2', then the pending '!Pr4', to the client's queue; each slot is empty
  // before its Message goes.
  void Send();
  // Drops what is pending.
  void Clear();

  // The slots ('!Pr2', '!Pr4'), null while nothing is pending, and what their reports add up to.
  MessageRef& GetUpdateSlot() { return update_; }
  MessageRef& GetIndexSlot() { return index_; }
  uint64_t GetUpdateBytes() const { return updateBytes_; }
  uint64_t GetIndexBytes() const { return indexBytes_; }

 private:
  // The pending '!Pr2' exists (made when missing) and is marked pending; false when the owner
  // cannot gather or out of memory.
  bool PrepareUpdate();
  // Sends every pending report first when adding numBytes to a slot that holds pendingBytes
  // would take it beyond kMaxReportBytes.
  void MakeRoom(uint64_t pendingBytes, uint64_t numBytes);

  Owner& owner_;
  uint32_t maxItems_ = kDefaultMaxItems;
  MessageRef update_;
  MessageRef index_;
  uint64_t updateBytes_ = 0;
  uint64_t indexBytes_ = 0;
};

}  // namespace kit

#endif
