#ifndef KIT_REFLECTOR_WRITERHOLDS_H
#define KIT_REFLECTOR_WRITERHOLDS_H

#include <cstdint>

#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"

namespace kit {

// What peers' writes make the server hold for receivers that the server's own pacing keeps
// waiting: reports queued for a subscriber whose address owes its burst (its socket would take
// more; the server's limit is why they wait). Such a backlog is its writer's, not its reader's:
// it is kept here per writer address, and per receiver in the order it was queued, so that what
// the receiver's gateway writes, a purge takes away, or the receiver's end gives its writers'
// room back, the oldest first.
//
// A writer's address may hold its share: kDefaultMaxBytesPerAddress, or kDefaultMaxBytesPerServer
// shared by the addresses that hold any, whichever is smaller. Beyond it, its input waits
// (IsOverShare) until its readers have taken enough, so that writers go at the pace their
// readers are sent at, and no subscriber that reads falls behind without end until a bound on
// queued output closes it. What a receiver that takes nothing has waiting is not held here (its
// address owes nothing then): that backlog is its own, bounded by its output limit and the
// stall time-out.
//
// The work of each call is constant (a hash lookup and the ends of one receiver's queue), apart
// from a receiver's end, which walks what it held. Threads: the loop's.
class WriterHolds {
 public:
  // One writer's bytes held for a receiver, consecutive ones of a writer merged.
  struct Entry {
    IPAddress writer;
    uint64_t numBytes = 0;
  };
  // What one receiver holds for its writers, oldest first; kept by the receiving session.
  using ReceiverHolds = Queue<Entry>;

  // Enough for each of a few hundred paced subscribers to have a few of a writer's reports
  // waiting: a writer goes on before its readers run dry, so what they are sent comes out as
  // smoothly as the server's pacing of them, and no more than that waits for them.
  static constexpr uint64_t kDefaultMaxBytesPerAddress = 4 * 1024 * 1024;
  // Half the bound on what peer connections may have queued for output (QueuedOutputBounds), so
  // that writers waiting for their readers never bring it near.
  static constexpr uint64_t kDefaultMaxBytesPerServer = 32 * 1024 * 1024;

  WriterHolds() = default;
  WriterHolds(const WriterHolds&) = delete;
  WriterHolds& operator=(const WriterHolds&) = delete;

  void SetMaxBytesPerAddress(uint64_t numBytes) { maxPerAddress_ = numBytes; }
  void SetMaxBytesPerServer(uint64_t numBytes) { maxPerServer_ = numBytes; }

  // numBytes queued for receiver were made by writer's Message and wait for the server's pacing.
  void Hold(ReceiverHolds& receiver, const IPAddress& writer, uint64_t numBytes);
  // numBytes of what receiver waits for left it (written, or taken away), its oldest first.
  void Release(ReceiverHolds& receiver, uint64_t numBytes);
  // The receiver ended, or nothing of its waits any longer.
  void ReleaseAll(ReceiverHolds& receiver);

  uint64_t GetHeldFor(const IPAddress& writer) const;
  // What one address may hold now.
  uint64_t GetShare() const;
  // Whether writer holds more than its share: its input waits.
  bool IsOverShare(const IPAddress& writer) const { return GetHeldFor(writer) > GetShare(); }
  uint64_t GetTotal() const { return total_; }
  uint32_t GetNumAddresses() const { return byWriter_.GetNumItems(); }

 private:
  void Take(const IPAddress& writer, uint64_t numBytes);

  uint64_t maxPerAddress_ = kDefaultMaxBytesPerAddress;
  uint64_t maxPerServer_ = kDefaultMaxBytesPerServer;
  uint64_t total_ = 0;
  Hashtable<IPAddress, uint64_t> byWriter_;
};

}  // namespace kit

#endif
