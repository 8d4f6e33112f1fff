#ifndef KIT_REFLECTOR_REFLECTSERVER_H
#define KIT_REFLECTOR_REFLECTSERVER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "kit/iogateway/InflationBudget.h"
#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/pulse/PulseNode.h"
#include "kit/pulse/PulseNodeManager.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/AbstractSessionIOPolicy.h"
#include "kit/reflector/InputAdmission.h"
#include "kit/reflector/InputRests.h"
#include "kit/reflector/LoopTurnWatch.h"
#include "kit/reflector/PeerBudget.h"
#include "kit/reflector/QueuedOutputBounds.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/reflector/ServerComponent.h"
#include "kit/support/Clock.h"
#include "kit/support/FreeMemoryReleaser.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Log.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"
#include "kit/support/WorkClock.h"

namespace kit {

// One server: its sessions and accept factories (one listening TCP socket each), the lame ducks
// of the current loop cycle, the central-state Message its components share, and the
// single-threaded event loop that runs them all (ServerProcessLoop).
//
// A server belongs to one thread at a time: the thread that sets it up, then the thread that
// runs its loop, which also cleans it up afterwards (Cleanup, before the last reference goes).
// Nothing in it is locked; other threads reach a running server only through sockets that its
// sessions watch.
//
// Sessions come and go like this: AddNewSession (on a given or the session's default socket),
// AddNewConnectSession (an outgoing TCP connection) or an accept through a factory attach a
// session; a lost connection goes through DisconnectSession, whose session either stays to
// reconnect or becomes a lame duck; EndSession makes one directly. Lame ducks stay attached and
// in the tables until ClearLameDucks at the end of the cycle detaches and releases them, so a
// session may be ended from any callback, by itself or by another, even during a walk of the
// session table.
//
// Peers' input is bounded by the forwarding budget (PeerBudget), kept per peer ADDRESS, so that
// reconnecting or opening more connections buys a peer nothing. Everything a read of a peer
// connection's input makes the server queue for peer connections, the reading one included
// (reflected Messages, replies, dumps), is charged to its peer's address; node reports are
// charged to their subscriber's while its address has room for them, and otherwise the reading
// peer, whose Message made them, pays for them up to one copy of it, the subscriber for the rest
// as it is written (for all of it while the server is over its limit; SetPayingReceiver). Peer
// connections are those accepted through a factory or opened with AddNewConnectSession or
// AddNewDormantConnectSession; the server's own sessions (internal sockets, the transceiver's
// and the engine's sessions, datagram sessions) are neither charged nor counted as receivers.
// Where its session prices its Messages, each costs the address at least its own size,
// whatever it queues. The loop's time spent on a peer's input (its thread's CPU time) is
// charged the same way, at the server's own rate (PeerBudget::GetLoopTimeCost), Message by
// Message where its session prices them, so a walk that finds nothing costs as much as one
// that sends.
// - A connection whose address owes its burst is paused: its socket is watched only for its
//   peer's close, nothing it sent is read (its TCP window closes), its own output still flows.
// - A read delivers only Messages that fit, for every peer connection they may reach, in what
//   is left of its address's burst; a larger one is held, waiting in its gateway, until the
//   address has paid off its debt (see PeerBudget for newcomers). A session that can tell
//   whom a Message reaches once it is parsed (a storage session: the subscribers of what it
//   writes, the owners of the nodes it is addressed to) has its gateway deliver what one copy
//   fits and prices each Message itself (AdmitInputMessage); one that does not fit waits, with
//   what came after it, in the session. A Message costlier
//   than one may be even for one receiver (SetMaxForwardedBytesPerMessage) could never be
//   delivered: it is dropped, with one line a second for all peers, and the Messages behind it
//   go on. What the protocol refuses is refused before anything waits.
// - Resting input is looked at again within kInputRecheckInterval. A frame part way through its
//   inflation is finished before the input rests, so that it gives its inflation room back.
// - Within an address, the connection that has rested longest, for at least
//   InputRests::kTurnWait, has the address's turn and is read for one burst more (within the
//   cap on its debt), so a quiet connection is not kept waiting behind a noisy sibling.
// - A peer that closes while its input waits on its budget (its input rests, or frames it sent
//   wait, read ahead, in its gateway) is let go in the cycle its close reaches the server (a
//   reset at once; a graceful close behind unread input where the wait set sees it, see
//   SocketWaitSet::WatchForHangUp): its session and its descriptor are released and its
//   address keeps its debt. Input it sent that was not delivered yet is dropped with the
//   connection: a flooder that closes leaves no backlog to forward.
// - The half-close choice: a half-close (SHUT_WR) counts as a close for such a peer, so its
//   waiting requests are dropped, while a peer whose input does not wait is read to the end.
//   A request that waits on the budget was not paid for; serving it after its peer has gone
//   would let a peer queue work and leave, and the wait set cannot tell a half-close from a
//   close without reading the stream.
// - One line a second says how many peer connections are paused, and one how many are held,
//   each with one of them and its address as an example.
// - Pacing: output queued for a peer connection that its address had no room for (reports a
//   writer paid for) is paid by that address as its gateway writes it: the gateway writes no
//   more than what is left of the address's burst, and nothing while the address owes its burst
//   (the connection's stall clock does not run meanwhile). So what all subscribers take comes
//   out at their allowances, the server's limit shared out by address, and an address that owes
//   nothing never waits on what others owe. Pacing decides when a gateway writes; its
//   queue stays the one queue of its client, in order, bounded as any other.
class ReflectServer : public RefCountable, public PulseNode, public PulseNodeManager {
 public:
  // Pending connections a listening socket keeps for the server.
  static constexpr int kAcceptBacklog = 20;
  // Accepted and outgoing sessions whose queued output grows beyond this are aborted by
  // DumpBoggedSessions.
  static constexpr uint64_t kMaxBoggedOutputBytes = 5 * 1024 * 1024;
  // The outgoing-queue warning for a session without a writable socket repeats every this many
  // Messages of growth.
  static constexpr uint32_t kQueueGrowthWarningStep = 100;
  // Bytes one session's input may take per loop cycle (a compressed frame counts its inflated
  // size, see MessageIOGateway), so that one busy or hostile peer cannot keep the other
  // sessions waiting. What all sessions together may inflate, per cycle and at once, is bounded
  // by the server's inflation budget (InflationBudget's defaults), which its loop installs.
  static constexpr uint32_t kMaxInputBytesPerCycle = 256 * 1024;
  // What an accepted connection's socket may hold of its output not sent yet (where the system
  // bounds that, LimitUnsentStreamOutput): the rest waits in its one queue, where a superseding
  // update replaces it and a purge drops it, so that a slow reader is not sent seconds of
  // stale reports the system held before the latest. A reader that keeps up is not slowed.
  static constexpr uint32_t kMaxUnsentSocketBytes = 16 * 1024;
  // A paced gateway writes at least this much when it may write at all: its address pays for
  // the rest with its debt, and a write of a few bytes would cost a system call for nothing.
  static constexpr uint32_t kMinPacedOutputBytes = 4 * 1024;
  // A listening socket whose accept failed (out of descriptors, say) stays readable, so the loop
  // would retry at once, forever: it rests this long (microseconds) before it is watched again.
  static constexpr uint64_t kAcceptRetryDelay = 100 * 1000;
  // Failed accepts are logged as errors at most this often (microseconds).
  static constexpr uint64_t kAcceptErrorLogInterval = 1000 * 1000;
  // Once peer connections have been let go, the memory freed with them (stored nodes, queued
  // output, input buffers) is given back to the system: a round of release is asked for at most
  // this often (microseconds), as peers that leave one by one would make it a cost of every
  // connection. It runs in pieces while the loop finds nothing to do, the system's calls on a
  // thread of its own (see FreeMemoryReleaser).
  static constexpr uint64_t kFreeMemoryReleaseInterval = 1000 * 1000;
  // The forwarding limits' defaults, bytes per second per peer address and for the whole server
  // (see PeerBudget for their reasons).
  static constexpr uint64_t kDefaultMaxForwardedBytesPerAddress =
      PeerBudget::kDefaultMaxBytesPerAddress;
  static constexpr uint64_t kDefaultMaxForwardedBytesPerServer =
      PeerBudget::kDefaultMaxBytesPerServer;
  // A forwarding limit that means "no limit".
  static constexpr uint64_t kUnlimitedForwarding = PeerBudget::kUnlimited;
  // What all peer connections together, and the connections of one peer address, may hold
  // queued for output (bytes; see QueuedOutputBounds).
  static constexpr uint64_t kDefaultMaxQueuedOutputBytesPerServer =
      QueuedOutputBounds::kDefaultMaxBytesPerServer;
  static constexpr uint64_t kDefaultMaxQueuedOutputBytesPerAddress =
      QueuedOutputBounds::kDefaultMaxBytesPerAddress;

  ReflectServer();
  // Releases the members; detaches nothing (call Cleanup first).
  ~ReflectServer() override;

  ReflectServer(const ReflectServer&) = delete;
  ReflectServer& operator=(const ReflectServer&) = delete;

  // Runs the event loop on the calling thread until EndServer (success), a failed start-up or a
  // failed wait (that error).
  virtual Status ServerProcessLoop();
  // Listens on port (0: chosen by the system, reported through optRetPort) on the interface
  // address (the invalid address: every interface, IPv6 with IPv4 accepted) for factory,
  // replacing a factory installed under the same address and port. A socket that cannot be
  // opened gives the system's reason ("Address already in use").
  virtual Status PutAcceptFactory(uint16_t port, const ReflectSessionFactoryRef& factory,
                                  const IPAddress& interfaceAddress = INVALID_IP_ADDRESS,
                                  uint16_t* optRetPort = nullptr);
  // Port 0: every factory. Otherwise the factory under (interface address, port); "Data not
  // Found" when there is none. Removed factories live until the next ClearLameDucks.
  virtual Status RemoveAcceptFactory(uint16_t port,
                                     const IPAddress& interfaceAddress = INVALID_IP_ADDRESS);
  // Called once before the loop's first cycle; an error stops the loop. The base succeeds.
  virtual Status ReadyToRun();
  // Attaches session on socket (null: the session's CreateDefaultSocket), creating its gateway
  // and data I/O where missing.
  virtual Status AddNewSession(const AbstractReflectSessionRef& session,
                               const ConstSocketRef& socket = ConstSocketRef());
  // Detaches every session and factory and releases them. Called by the owner after the loop
  // has returned.
  virtual void Cleanup();
  // The server's name in log lines.
  virtual const char* GetServerName() const;
  // Hooks at the start and end of every loop cycle; the base does nothing.
  virtual void EventLoopCycleBegins();
  virtual void EventLoopCycleEnds();
  virtual void ComputerIsAboutToSleep();
  virtual void ComputerJustWokeUp();
  // Puts session into the tables and calls its AttachedToServer (undone on error).
  virtual Status AttachNewSession(const AbstractReflectSessionRef& session);

  // Clears the keep-going flag: the loop returns after the current cycle, and cannot run again.
  void EndServer() { keepGoing_ = false; }
  // The server's own informational log lines (banner, sessions opened and closed, connection
  // errors, stalls) are written only while this is set; it is set initially.
  void SetLoggingEnabled(bool enabled) { loggingEnabled_ = enabled; }
  uint64_t GetServerSessionID() const { return serverSessionID_; }
  uint64_t GetServerStartTime() const { return startTime_; }
  Message& GetCentralState() { return centralState_; }
  const ReflectSessionTable& GetSessions() const { return sessions_; }
  AbstractReflectSessionRef GetSession(const String& sessionIDText) const;
  AbstractReflectSessionRef GetSession(uint32_t sessionID) const;
  const ReflectSessionFactoryTable& GetFactories() const { return factories_; }
  ReflectSessionFactoryRef GetFactory(uint16_t port) const;
  uint64_t GetMaxNumBytes() const { return ~0ULL; }
  uint64_t GetNumAvailableBytes() const { return ~0ULL; }
  uint64_t GetNumUsedBytes() const { return 0; }
  // The inflation all sessions of this server share; null only when it could not be allocated.
  const InflationBudget* GetInflationBudget() const { return inflationBudget_.get(); }

  // The forwarding budget (PeerBudget): everything a peer's input makes the server queue, for
  // other peers and for the peer itself, is charged to the peer's address and paid at its
  // allowance; an address that owes its burst is not read until paid below it, and a read
  // delivers only Messages that fit, for every receiver they may reach, in what is left.
  // Limits in bytes per second (kUnlimitedForwarding: none; 0 is taken as 1): per peer
  // address (the session's GetPeerAddress) and for all addresses together.
  void SetMaxForwardedBytesPerAddress(uint64_t bytesPerSecond) {
    peerBudget_.SetMaxBytesPerAddress(bytesPerSecond);
  }
  uint64_t GetMaxForwardedBytesPerAddress() const { return peerBudget_.GetMaxBytesPerAddress(); }
  void SetMaxForwardedBytesPerServer(uint64_t bytesPerSecond) {
    peerBudget_.SetMaxBytesPerServer(bytesPerSecond);
  }
  uint64_t GetMaxForwardedBytesPerServer() const { return peerBudget_.GetMaxBytesPerServer(); }
  // The most one Message of a peer that owes nothing may make the server queue at once, bytes
  // times receivers (kUnlimitedForwarding, the default: any; see PeerBudget).
  void SetMaxForwardedBytesPerMessage(uint64_t numBytes) {
    peerBudget_.SetMaxBytesPerMessage(numBytes);
  }
  uint64_t GetMaxForwardedBytesPerMessage() const { return peerBudget_.GetMaxBytesPerMessage(); }
  const PeerBudget& GetPeerBudget() const { return peerBudget_; }
  // What one owing address is paid per second right now.
  uint64_t GetForwardingAllowance() const { return peerBudget_.GetAllowance(); }
  // What all peer addresses owe together (as of the last settlement, plus what they began to
  // owe since), and what one of them owes.
  uint64_t GetForwardedBytesOwed() const { return peerBudget_.GetTotalDebt(); }
  uint64_t GetForwardedBytesOwedBy(const IPAddress& address) const {
    return peerBudget_.GetDebt(address);
  }
  // Whether the addresses together owe a quarter of a second of the per-server limit, so that
  // newcomers' reads (of addresses that owe nothing) draw on the newcomers' allowance.
  bool IsOverServerForwardingLimit() const { return peerBudget_.IsOverServerLimit(); }
  // Charges numBytes, just queued for receiver, to the address of the peer whose input the loop
  // is reading, when both that session and receiver are peers' connections (IsPeerConnection;
  // receiver may be the reading session itself), and holds the rest of the read to what is
  // left. Called by AbstractReflectSession::AddOutgoingMessage.
  void NoteBytesQueuedFor(AbstractReflectSession& receiver, uint64_t numBytes);
  // While set (null: none), what is queued for receiver is a report of what it subscribed to:
  // charged to receiver's own address while that has room for it (within a read of its own
  // address, to that read); else the peer whose input is read pays for its waiting (up to one
  // copy of the Message being handled) and receiver's address for it as its gateway writes it
  // (see the pacing above). Returns the receiver set before, to be set back.
  const AbstractReflectSession* SetPayingReceiver(const AbstractReflectSession* receiver) {
    return admission_.SetPayingReceiver(receiver);
  }
  // What becomes of a Message that a read of session's input delivered, priced once parsed at
  // cost, what it makes the server queue: its size times the peer connections it reaches (a
  // session that prices its Messages so answers 1 to GetNumReceiversOfInput, and its gateway
  // delivers what one copy of may fit).
  // - kNow: it fits what the read may still queue (see PeerBudget's read limit; an address that
  //   owes nothing takes any Message up to the cost per Message), or session's input is not
  //   being read on a budget: it is handled now, and what it queues is charged as it is queued.
  // - kHeld: it does not fit now. The read delivers nothing more; session keeps it, and what its
  //   peer sends after it, in order, and says so (IsInputHeld): its input rests until its
  //   address has paid, and the Message is priced again at its next read.
  // - kRefused: it could never fit (costlier than the cost per Message, and than the burst): it
  //   is to be dropped, one line a second says so, and the Messages after it go on.
  // A session that prices its Messages asks for every one it handles, one copy too: the loop's
  // time since its last Message (or the read's start) is charged to its address here, after
  // the decision, and the rest of the read at its end (see PeerBudget::GetLoopTimeCost). A
  // Message handled so costs its address at least its own size (ownBytes), whatever it queues.
  // (The decisions are InputAdmission's, which the server owns.)
  InputAdmission::Verdict AdmitInputMessage(AbstractReflectSession& session, uint64_t cost,
                                            uint64_t ownBytes) {
    return admission_.Admit(session, cost, ownBytes);
  }
  // Whether the loop is reading session's input on a budget now: the only time
  // AdmitInputMessage may answer other than kNow, so a session need not price otherwise.
  bool IsPricingInputOf(const AbstractReflectSession& session) const {
    return admission_.IsPricingInputOf(session);
  }
  // The clock the loop's work on a peer's input is measured with, in microseconds: the loop
  // thread's CPU time (WorkClock) when none is given, so that a preemption of the loop's thread
  // or a wait is not charged to the peer being read. A test gives one that moves only with the
  // work it means to charge.
  // The same clock times the loop's turns (LoopTurnWatch): a turn that takes more than
  // LoopTurnWatch::kLongTurnMicros of it is logged, at most a line a second, with the kind of
  // Message and the peer's address that took most of it.
  void SetWorkClock(std::function<uint64_t()> clock) {
    turnClock_ = clock;
    admission_.SetWorkClock(std::move(clock));
  }
  const LoopTurnWatch& GetLoopTurnWatch() const { return turnWatch_; }
  // Peer connections at the last registration: what a read's Messages may reach at most.
  uint32_t GetNumPeerConnections() const { return numPeerSessions_; }
  // Charges numBytes to the peer whose input the loop is reading, as if queued for it: the cost
  // of work its input asked for and the server refused (a write beyond its storage limits), so
  // that a peer that keeps asking for what it may not have is paused like one that floods.
  void NoteRefusedWork(uint64_t numBytes) { admission_.ChargeRead(numBytes); }

  // Bounds on the output queued over peer connections, looked at once per cycle (after every
  // session's input): while all of them, or those of one address, have more queued, each of
  // them with more than a quarter of the bound queued has what others' Messages would add
  // dropped (as its own reflected-output limit does); at twice the bound the one with the most
  // queued is closed and its queue dropped (as its own outgoing limit does). One line a second
  // says so. kUnlimitedForwarding: no bound.
  void SetMaxQueuedOutputBytesPerServer(uint64_t numBytes) {
    outputBounds_.SetMaxBytesPerServer(numBytes);
  }
  uint64_t GetMaxQueuedOutputBytesPerServer() const { return outputBounds_.GetMaxBytesPerServer(); }
  void SetMaxQueuedOutputBytesPerAddress(uint64_t numBytes) {
    outputBounds_.SetMaxBytesPerAddress(numBytes);
  }
  uint64_t GetMaxQueuedOutputBytesPerAddress() const {
    return outputBounds_.GetMaxBytesPerAddress();
  }
  // What peer connections had queued at the last check.
  uint64_t GetQueuedOutputBytes() const { return outputBounds_.GetQueuedBytes(); }
  // What waits for receivers because the server paces them (their address owes; their socket
  // would take more) is held against the address of the writer whose Message made it, until it
  // goes out: a writer's address may hold its share (the bound per address, or the bound for
  // the server shared by the addresses holding any, whichever is smaller), and beyond it its
  // input waits for its readers (see WriterHolds).
  void SetMaxHeldForReadersPerAddress(uint64_t numBytes) {
    writerHolds_.SetMaxBytesPerAddress(numBytes);
  }
  void SetMaxHeldForReadersPerServer(uint64_t numBytes) {
    writerHolds_.SetMaxBytesPerServer(numBytes);
  }
  const WriterHolds& GetWriterHolds() const { return writerHolds_; }
  // How often the memory freed with peer connections let go was asked to go back to the system,
  // and what gives it back (on a thread of its own).
  uint32_t GetNumFreeMemoryReleases() const { return numFreeMemoryReleases_; }
  FreeMemoryReleaser& GetFreeMemoryReleaser() { return memoryReleaser_; }

  // Replies continued later: a reply too large for what its peer's address may queue now is
  // sent in pieces that each fit, the rest queued when there is room again.
  // What session's address may still make the server queue now, bytes (kUnlimitedForwarding
  // when the budget is off or session is not a peer connection); within a read of session's
  // input, what is left of that read.
  uint64_t GetQueueRoomFor(const AbstractReflectSession& session) const {
    return admission_.GetQueueRoomFor(session);
  }
  // Whether session's input is being read on the newcomers' allowance, so that the room is
  // what is left of it: a reply's first piece then fits it or waits (see PeerBudget).
  bool IsNewcomerReadOf(const AbstractReflectSession& session) const {
    return admission_.IsNewcomerReadOf(session);
  }
  // Charges numBytes queued for session outside a read of its input (a reply continued later)
  // to session's address, as if its read had queued them.
  void ChargeQueuedFor(const AbstractReflectSession& session, uint64_t numBytes) {
    admission_.ChargeQueuedFor(session, numBytes);
  }
  // Microseconds until GetQueueRoomFor(session) is above 0 at today's allowance (0 when it is
  // now, or when the budget is off).
  uint64_t GetMicrosUntilRoomFor(const AbstractReflectSession& session) const {
    return admission_.GetMicrosUntilRoomFor(session);
  }

  // Logs a failed accept (when logging and the level admits it); clientText may be null.
  void LogAcceptFailed(LogLevel level, const char* reason, const char* clientText,
                       const IPAddressAndPort& factoryInfo) const;
  // Gives oldSession's connection (gateway, host name, accepted-at address) to newSession,
  // attaches it and retires oldSession.
  Status ReplaceSession(const AbstractReflectSessionRef& newSession,
                        AbstractReflectSession* oldSession);

  // Starts a non-blocking connect to destination and attaches session on it. A connect that
  // fails at once still adds the session (on a closed channel), so that it goes through the
  // normal disconnection path and its reconnect plan. While the computer is about to sleep the
  // session is added dormant and connects when it wakes up.
  Status AddNewConnectSession(const AbstractReflectSessionRef& session,
                              const IPAddressAndPort& destination,
                              uint64_t autoReconnectDelay = TIME_NEVER,
                              uint64_t maxAsyncConnectPeriod = TIME_NEVER);
  // Attaches session without a connection; it connects on its first reconnect.
  Status AddNewDormantConnectSession(const AbstractReflectSessionRef& session,
                                     const IPAddressAndPort& destination,
                                     uint64_t autoReconnectDelay = TIME_NEVER,
                                     uint64_t maxAsyncConnectPeriod = TIME_NEVER);
  // Accepts one connection from factory's listening socket and attaches the session the
  // factory makes for it. "Accept() failed", "GetPeerIPAddress() failed", "Access Denied"
  // (the factory refused) or the attachment's error. An accept that fails while a connection
  // still waits leaves the listening socket under factoryInfo unwatched for kAcceptRetryDelay,
  // and is logged as an error (at most once per kAcceptErrorLogInterval, with the number of such
  // failures since the last line).
  Status DoAccept(const IPAddressAndPort& factoryInfo, const ConstSocketRef& listeningSocket,
                  ReflectSessionFactory* factory);
  // The session's connection was lost or failed. True when the session was dropped (it is a
  // lame duck now); false when it stays, waiting for its reconnect.
  bool DisconnectSession(AbstractReflectSession& session);
  // Marks a session for release at the end of the cycle; each at most once. The pointer form
  // ignores a session that is not in the session table.
  void AddLameDuckSession(const AbstractReflectSessionRef& session);
  void AddLameDuckSession(AbstractReflectSession* session);
  // Detaches and releases the lame ducks (also those made meanwhile) and the retired factories.
  // "Error" once EndServer has been called, which ends the loop.
  Status ClearLameDucks();
  // Aborts every expendable session whose queued output is beyond kMaxBoggedOutputBytes;
  // returns how many.
  uint32_t DumpBoggedSessions();

  // How a loop that runs on the process's main thread installs its console-signal session at
  // its start (while the catch-signals setting is on). The layer that owns the console-signal
  // dispatcher sets it; while it is null nothing is installed.
  using SignalHandlerInstaller = Status (*)(ReflectServer& server);
  static void SetSignalHandlerInstaller(SignalHandlerInstaller installer);

  // The reaction to the computer going to sleep (true) or waking up (false); a repeated state
  // does nothing. Sleep disconnects every TCP session with a remote (not loopback) peer and
  // parks the outgoing ones that can reconnect; wake-up reconnects the parked ones. While the
  // computer sleeps, AddNewConnectSession adds its sessions dormant and parks them too.
  void SetComputerIsAboutToSleep(bool isAboutToSleep);
  bool IsComputerAboutToSleep() const { return computerIsAboutToSleep_; }
  // Outgoing sessions parked until the computer wakes up (ID text -> reconnect at once).
  const Hashtable<String, bool>& GetReconnectOnWakeTable() const { return reconnectOnWake_; }

  // Completes session's asynchronous connect; the kit's error when it failed.
  Status FinalizeAsyncConnect(const AbstractReflectSessionRef& session);

 private:
  // One loop cycle (without the final ClearLameDucks); an error only when the wait failed.
  Status RunEventLoopCycle();
  // The two halves of SetComputerIsAboutToSleep.
  void DisconnectRemoteSessionsForSleep();
  void ReconnectSessionsAfterWake();
  void LogStartupBanner() const;
  void LogListeningPorts() const;
  void RegisterFactories(uint64_t cycleTime, uint64_t& wakeUpTime);
  void RegisterSession(AbstractReflectSession& session, uint64_t cycleTime,
                       uint64_t& wakeUpTime);
  void ApplyPolicyBudgets(uint64_t cycleTime, uint64_t& wakeUpTime);
  void ServeSession(const AbstractReflectSessionRef& session);
  // True when the input ended the session's connection.
  bool ServeSessionInput(AbstractReflectSession& session);
  void ServeSessionOutput(const AbstractReflectSessionRef& session);
  static bool IsGatewayHosed(const AbstractReflectSession& session);
  void CheckOutputStall(AbstractReflectSession& session, int32_t numBytesWritten);
  // What s's gateway may write of budget now (see the pacing in the class comment): 0 while
  // its address owes its burst for output it has still to pay as written (the time it is due
  // again goes into optWakeUpTime).
  uint32_t PacedOutputBudget(AbstractReflectSession& s, uint32_t budget,
                             uint64_t* optWakeUpTime);
  // s's gateway wrote numBytes: its address pays for what of them it had still to pay.
  void ChargeWrittenOutput(AbstractReflectSession& s, uint64_t numBytes);
  // Lowers what s's address is to pay as its gateway writes to unpaid (what was written, taken
  // away, or all at its end), giving what its writers held for it back.
  void LowerUnpaidOutput(AbstractReflectSession& s, uint64_t unpaid);
  void RestListeningSocket(const IPAddressAndPort& factoryInfo, const Status& error);
  static bool IsOverOutgoingQueueLimit(const AbstractReflectSessionRef& session);
  void CheckOutgoingQueueLimit(AbstractReflectSession& session);
  void WarnAboutQueueWithoutSocket(AbstractReflectSession& session);
  void EndPolicyCycles();
  void ServeFactories();
  uint32_t CheckPolicy(const AbstractSessionIOPolicyRef& policy, const PolicyClient& client,
                       uint64_t now);
  // Registers socket with the wait set, which keeps it open until the end of the cycle.
  enum class WatchKind { Read, Write, Exception, HangUp };
  void Watch(const ConstSocketRef& socket, WatchKind kind);
  Status RemoveAcceptFactoryEntry(const IPAddressAndPort& key);
  bool IsFactoryInstalled(const ReflectSessionFactory* factory) const;
  void DetachSession(const AbstractReflectSessionRef& session);
  // Gives the memory freed with peer connections let go back to the system, when it is due.
  void ReleaseFreedMemoryIfDue(uint64_t now);

  ReflectSessionFactoryTable factories_;
  Hashtable<IPAddressAndPort, ConstSocketRef> listeningSockets_;
  Queue<ReflectSessionFactoryRef> retiredFactories_;
  Message centralState_;
  ReflectSessionTable sessions_;
  Hashtable<uint32_t, AbstractReflectSessionRef> sessionsByNumber_;
  ReflectSessionTable lameDucks_;
  bool keepGoing_ = true;
  uint64_t startTime_ = 0;
  bool loggingEnabled_ = true;
  uint64_t serverSessionID_;
  SocketWaitSet waitSet_;
  bool computerIsAboutToSleep_ = false;
  Hashtable<String, bool> reconnectOnWake_;
  // The policies met in the current cycle, by address; its storage is kept across cycles.
  Hashtable<AbstractSessionIOPolicy*, AbstractSessionIOPolicyRef> policies_;
  // The listening sockets watched in the current cycle's wait; its storage is kept across cycles.
  std::vector<ConstSocketRef> watchedListeners_;
  // Listening sockets resting after a failed accept (factory key -> time to watch again).
  Hashtable<IPAddressAndPort, uint64_t> acceptResumeTimes_;
  LogRateLimiter acceptErrorLog_{kAcceptErrorLogInterval};
  InflationBudgetRef inflationBudget_;
  PeerBudget peerBudget_;
  // Peer connections at the last registration: the receivers a peer's read may reach.
  uint32_t numPeerSessions_ = 0;
  // The peer connections whose input rests on the budget, and the log line about them.
  InputRests inputRests_;
  // What peers' writes hold for receivers the server paces, by writer address.
  WriterHolds writerHolds_;
  // What a peer's read may take, what it pays, and what becomes of its Messages.
  InputAdmission admission_{peerBudget_, inputRests_, writerHolds_};
  // The loop's turns, timed on turnClock_ (or the loop thread's CPU time, turnWorkClock_).
  uint64_t ReadTurnClock() { return turnClock_ ? turnClock_() : turnWorkClock_.Read(); }
  void EndTurn();
  LoopTurnWatch turnWatch_;
  std::function<uint64_t()> turnClock_;
  WorkClock turnWorkClock_;
  QueuedOutputBounds outputBounds_;
  // Peer connections let go since the memory was last given back, and when that was.
  uint32_t numPeersLetGoSinceRelease_ = 0;
  uint64_t lastFreeMemoryRelease_ = 0;
  uint32_t numFreeMemoryReleases_ = 0;
  FreeMemoryReleaser memoryReleaser_;
};

using ReflectServerRef = Ref<ReflectServer>;

}  // namespace kit

#endif
