#ifndef KIT_REFLECTOR_PEERBUDGET_H
#define KIT_REFLECTOR_PEERBUDGET_H

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "kit/support/IPAddress.h"

namespace kit {

// What peers' input may make a server queue, kept per peer ADDRESS: a peer is its IP address,
// whatever its port and however many connections it opens or reopens, so reconnecting or
// opening more connections buys nothing.
//
// - The ledger: every byte a read of a peer's input makes the server queue (for other peers and
//   for the peer itself: reflected Messages, replies, dumps) is charged to the address, in
//   bytes times receivers, and a Message its session prices costs at least its own size; node
//   reports are charged to their subscriber's address (Charge). A debt stays on its address
//   after its connections have closed, until it is paid.
// - Payment: every owing address is paid continuously, at its allowance: the per-address limit,
//   or the per-server limit shared equally by the addresses that owe, whichever is smaller, and
//   never less than one byte a second. Time the loop slept through is paid too (Settle).
// - The burst: an address may owe up to a quarter of a second's allowance (GetBurstBytes) and
//   still be read; at or above it, it is paused until paid below. A read may deliver only
//   Messages that, queued for every receiver the read may reach, fit in what is left of the
//   burst (the read limit: what is left divided by the receivers; a session that prices each
//   parsed Message for the receivers it really reaches reads for one, and checks each Message's
//   cost against the limit itself): so no read queues more than what is left, and what one
//   address makes the server queue comes out smoothly, at its allowance, in bursts of at most a
//   quarter of a second's worth. The one exception: an address
//   that owes nothing may take its next Message whatever its size (else a Message larger than
//   the burst could never be delivered), up to a cost of its own where one is set
//   (SetMaxBytesPerMessage); the debt it leaves pauses the address until paid.
// - The cap: a debt stops at kMaxDebtSeconds of the address's allowance (GetMaxDebt); beyond
//   it, a charge is forgiven. One large Message or reply pauses its address for a few seconds
//   at most, not for as long as its size at the allowance would take.
// - Turns: a read that has its address's turn (the server gives it to the connection of the
//   address that has waited longest, see InputRests) may take one burst's worth of Messages
//   while its address owes its burst, as long as the debt stays within the cap. So a connection
//   that sends little is not kept waiting behind a sibling that sends much, and the address as
//   a whole still queues no more than its allowance plus the cap.
// - Newcomers (addresses that owe nothing: new ones, or ones that have paid off): while the
//   addresses together owe at least a quarter of a second of the per-server limit
//   (IsOverServerLimit), a newcomer's read draws on one small server-wide allowance instead of
//   its burst: the newcomers' allowance (kNewcomerBytesPerSecond, refilled continuously, a
//   quarter of a second deep). A newcomer's read takes Messages that fit what is left of it; and
//   when it is full, one newcomer's read (the one whose turn it is, see InputRests) may take its
//   next Message whatever its size (up to the cost per Message), putting the allowance into debt
//   (at most a quarter of a second of it); while the allowance owes, no newcomer is read. So
//   many new addresses together cannot make the server queue more than its limit at once, they
//   take turns with their large Messages, and between two of those, for a quarter of a second,
//   small ones (a listener's subscribe, a ping) have the allowance to themselves.
//   What a newcomer's read starts beyond its Messages (a reply) takes only what is left of the
//   allowance (GetReadRoom), and what is continued later takes it only once it is full again
//   (GetRoomBetweenReads): new input comes first, so a listener joining among many new askers
//   of large replies waits a quarter of a second or two, not for each of their first pieces in
//   turn.
//
// The work of a charge or a settlement grows with the logarithm of the owing addresses, never
// with their number: every owing address is paid the same, so the ledger keeps, for each, the
// total payment per address at which its debt is paid off, in order.
//
// Time is the caller's (the kit's monotonic clock, microseconds), passed in. Threads: one, the
// loop's. Kit code; nothing here touches a socket.
class PeerBudget {
 public:
  // A limit that means "no limit".
  static constexpr uint64_t kUnlimited = ~0ULL;
  // A read limit that means "no limit" (see ReadLimit).
  static constexpr uint32_t kNoLimit = ~0u;
  // What one address's input may make the server queue per second, in bytes times receivers.
  // A few hundred bytes of compressed frames, reflected to every listener, would otherwise make
  // the server send hundreds of times as much on the uplink that carries the listeners' audio.
  // A listener's control traffic is a few KB; this is 2 % of a 100 Mbit/s link.
  static constexpr uint64_t kDefaultMaxBytesPerAddress = 256 * 1024;
  // What all addresses together may make the server queue per second: 8 % of a 100 Mbit/s link
  // however many addresses an attacker has, so that the audio keeps the rest.
  static constexpr uint64_t kDefaultMaxBytesPerServer = 1024 * 1024;
  // An address may owe this fraction of a second's allowance and still be read (the burst): a
  // quarter of a second of 256 KiB is 64 KiB, 5 ms of a 100 Mbit/s link.
  static constexpr uint64_t kBurstsPerSecond = 4;
  // The newcomers' allowance: what newcomers' reads may queue per second, all together, while the
  // server is over its limit: room for listeners' control Messages (a few KB each), not for a
  // crowd of new addresses.
  static constexpr uint64_t kNewcomerBytesPerSecond = 64 * 1024;
  static constexpr uint64_t kMicrosPerSecond = 1000 * 1000;
  // A debt stops at this many seconds of its address's allowance: long enough that what an address
  // queues over time is its allowance, short enough that one large reply does not silence the
  // address for minutes.
  static constexpr uint64_t kMaxDebtSeconds = 4;
  // The first Message of a read that may go on at all may be this large whatever the number of
  // its receivers (its debt still counts them all, within the cap): a listener's control
  // Message (a subscribe, a few hundred bytes) is never held because many connections sit
  // idle. The rest of the read takes only what fits what is left.
  static constexpr uint32_t kMinMessageBytes = 4 * 1024;

  // Where a read draws from.
  enum class Draw : uint8_t {
    kBurst,          // what is left of its address's burst (owing nothing: any one Message)
    kTurn,           // its address's turn: one burst more while the address owes its burst
    kNewcomers,      // what is left of the newcomers' allowance
    kNewcomersTurn,  // the full newcomers' allowance at its turn: any one Message, into its debt
  };
  static bool DrawsOnNewcomers(Draw draw) {
    return draw == Draw::kNewcomers || draw == Draw::kNewcomersTurn;
  }
  // The turns a read has (InputRests gives them): its address's (see Draw::kTurn), and the
  // newcomers' (see Draw::kNewcomersTurn), which is anyone's unless another connection's
  // comes first.
  struct Turns {
    bool address;
    bool newcomers;
  };
  // The turns of a read without its address's turn: the newcomers' is anyone's.
  static constexpr Turns kNoAddressTurn{false, true};
  // What one read of an address's input may take. maxReadBytes: raw bytes read from its socket
  // (0: the address may not be read now); maxMessageBytes: the largest Message the read may
  // deliver (kNoLimit: any).
  struct ReadLimit {
    uint32_t maxReadBytes = kNoLimit;
    uint32_t maxMessageBytes = kNoLimit;
    Draw draw = Draw::kBurst;
  };
  // The read in progress (BeginRead to EndRead).
  struct Read {
    IPAddress address;
    uint32_t numReceivers = 1;
    Draw draw = Draw::kBurst;
    Turns turns = kNoAddressTurn;      // the turns it was given
    uint32_t messageLimit = kNoLimit;  // the largest Message the rest of it may deliver
    uint64_t queued = 0;               // what it has queued so far, charged at EndRead
    uint64_t turnLeft = 0;             // what is left of its turn's burst (Draw::kTurn)
  };

  PeerBudget() = default;
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;

  // Bytes per second; kUnlimited turns a limit off. 0 is taken as 1: an allowance of nothing
  // would stop every peer for good.
  void SetMaxBytesPerAddress(uint64_t bytesPerSecond);
  uint64_t GetMaxBytesPerAddress() const { return maxPerAddress_; }
  void SetMaxBytesPerServer(uint64_t bytesPerSecond);
  uint64_t GetMaxBytesPerServer() const { return maxPerServer_; }
  // What one Message of an address that owes nothing may cost at most, in bytes times the
  // receivers it may reach (kUnlimited, the default: any; never less than the burst). The debt
  // such a Message leaves pauses its address, so over time it queues no more than its allowance,
  // but its cost goes out at once: a large Message for many receivers puts seconds of the
  // allowance on the link in one go. A costlier Message waits, held, until fewer receivers make
  // it fit, or its peer goes.
  void SetMaxBytesPerMessage(uint64_t numBytes);
  uint64_t GetMaxBytesPerMessage() const { return maxPerMessage_; }
  // Both limits are off: nothing is charged, nothing paused.
  bool IsUnlimited() const { return maxPerAddress_ == kUnlimited && maxPerServer_ == kUnlimited; }
  // What micros of the loop's time, spent on an address's input, cost that address, bytes: a
  // second of the loop is worth the server's whole limit of a second (the per-address limit
  // when the server has none; nothing when both are off). Whatever a peer makes the loop
  // compute, found or not, it pays for like output, and waits like a peer that floods.
  uint64_t GetLoopTimeCost(uint64_t micros) const;

  // Pays every owing address for the time since the last settlement (the first one only starts
  // the clock) and refills the newcomers' allowance. A `now` earlier than the last one pays
  // nothing.
  void Settle(uint64_t now);
  // Adds numBytes to address's debt, which stops at GetMaxDebt.
  void Charge(const IPAddress& address, uint64_t numBytes);

  // The limits of a read of address's input whose Messages may reach numReceivers receivers
  // (at least 1 is assumed), with the turns it has; also starts the read that ChargeRead
  // charges.
  ReadLimit BeginRead(const IPAddress& address, uint32_t numReceivers,
                      Turns turns = kNoAddressTurn);
  // Charges numBytes to the address being read (to the newcomers' allowance too, when the read
  // draws on it) and returns the largest Message the rest of the read may deliver (no floor).
  uint32_t ChargeRead(uint64_t numBytes);
  // Ends the read, charging what it queued to its address in one update.
  void EndRead();
  // The read in progress, or null.
  const Read* GetRead() const { return read_ ? &*read_ : nullptr; }

  // The limits BeginRead would give now, without starting a read.
  ReadLimit GetReadLimit(const IPAddress& address, uint32_t numReceivers,
                         Turns turns = kNoAddressTurn) const;
  // The address owes at least its burst: it is not read until paid below.
  bool IsPaused(const IPAddress& address) const;
  // Microseconds until a paused address owes less than its burst at today's allowance (0 when
  // it is not paused); the allowance may rise meanwhile.
  uint64_t GetMicrosUntilResumed(const IPAddress& address) const;
  // Microseconds until address's debt is paid at today's allowance.
  uint64_t GetMicrosUntilPaid(const IPAddress& address) const;
  // Microseconds until address owes at most numBytes at today's allowance (0 when it does).
  uint64_t GetMicrosUntilOwingAtMost(const IPAddress& address, uint64_t numBytes) const;
  // Microseconds until the addresses together owe less than IsOverServerLimit's bound, at what
  // they are paid together today (0 when they do).
  uint64_t GetMicrosUntilUnderServerLimit() const;
  // What the read in progress may still make the server queue, bytes (kUnlimited when both
  // limits are off): what is left of its address's burst, and of the newcomers' allowance too
  // when it draws on it; 0 when no read is in progress.
  uint64_t GetReadRoom() const;
  // What address may make the server queue outside a read of its input (a reply continued
  // later), bytes (kUnlimited when both limits are off): what is left of its burst; for a
  // newcomer while the server is over its limit, the newcomers' allowance once it is full, and
  // nothing before: newcomers' reads, a listener joining say, take the allowance first, and
  // work already begun waits until they have had it.
  uint64_t GetRoomBetweenReads(const IPAddress& address) const;
  // Microseconds until GetRoomBetweenReads(address) is above 0 at today's allowance (0 when it
  // is now).
  uint64_t GetMicrosUntilRoomBetweenReads(const IPAddress& address) const;
  // Microseconds until a newcomer may be read again while the server is over its limit (the
  // newcomers' allowance owes nothing more): 0 when it may be now.
  uint64_t GetMicrosUntilNewcomerRead() const;
  // Microseconds until the newcomers' allowance is full again (0 when it is).
  uint64_t GetMicrosUntilNewcomerAllowanceFull() const;

  uint64_t GetDebt(const IPAddress& address) const;
  // Both count what the read in progress has queued so far.
  uint64_t GetTotalDebt() const;
  uint32_t GetNumOwingAddresses() const { return static_cast<uint32_t>(marks_.size()); }
  // Bytes per second each owing address is paid now (kUnlimited when both limits are off).
  uint64_t GetAllowance() const;
  // How much an address may owe and still be read: its allowance / kBurstsPerSecond, at least 1.
  uint64_t GetBurstBytes() const;
  // The addresses together owe at least a quarter of a second of the per-server limit.
  bool IsOverServerLimit() const;
  // The most an address may owe: kMaxDebtSeconds of its allowance.
  uint64_t GetMaxDebt() const;
  // What is left of the newcomers' allowance now, and what it owes.
  uint64_t GetNewcomerBytesLeft() const {
    return newcomerMicroBytes_ > 0 ? static_cast<uint64_t>(newcomerMicroBytes_) / kMicrosPerSecond
                                   : 0;
  }
  uint64_t GetNewcomerDebt() const {
    return newcomerMicroBytes_ < 0 ? static_cast<uint64_t>(-newcomerMicroBytes_) / kMicrosPerSecond
                                   : 0;
  }
  // The time of the last settlement: what the budget says holds as of then.
  uint64_t GetSettlementTime() const { return lastSettlement_; }

 private:
  void PayEveryOwingAddress(uint64_t elapsedMicros);
  void Pay(uint64_t bytesPerAddress);
  void RefillNewcomerAllowance(uint64_t elapsedMicros);
  static uint64_t MicrosToPay(uint64_t numBytes, uint64_t bytesPerSecond);

  uint64_t maxPerAddress_ = kDefaultMaxBytesPerAddress;
  uint64_t maxPerServer_ = kDefaultMaxBytesPerServer;
  uint64_t maxPerMessage_ = kUnlimited;
  // The total paid to every owing address so far: an address's debt is its mark minus this.
  uint64_t paidPerAddress_ = 0;
  // The part of a byte paid beyond paidPerAddress_, in millionths.
  uint64_t paidFraction_ = 0;
  // Owing address -> its mark; and the marks in order, the first one paid off first.
  std::map<IPAddress, uint64_t> marks_;
  std::set<std::pair<uint64_t, IPAddress>> byMark_;
  uint64_t totalDebt_ = 0;
  bool settled_ = false;
  uint64_t lastSettlement_ = 0;
  // What is left of the newcomers' allowance, in millionths of a byte (it starts full; below 0
  // it owes).
  int64_t newcomerMicroBytes_ =
      static_cast<int64_t>(kNewcomerBytesPerSecond / kBurstsPerSecond * kMicrosPerSecond);
  std::optional<Read> read_;  // the read in progress
};

}  // namespace kit

#endif
