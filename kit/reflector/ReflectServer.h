#ifndef KIT_REFLECTOR_REFLECTSERVER_H
#define KIT_REFLECTOR_REFLECTSERVER_H

#include <cstdint>
#include <vector>

#include "kit/iogateway/InflationBudget.h"
#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/net/SocketWaitSet.h"
#include "kit/pulse/PulseNode.h"
#include "kit/pulse/PulseNodeManager.h"
#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/AbstractSessionIOPolicy.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/reflector/ServerComponent.h"
#include "kit/support/Clock.h"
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
  // A listening socket whose accept failed (out of descriptors, say) stays readable, so the loop
  // would retry at once, forever: it rests this long (microseconds) before it is watched again.
  static constexpr uint64_t kAcceptRetryDelay = 100 * 1000;
  // Failed accepts are logged as errors at most this often (microseconds).
  static constexpr uint64_t kAcceptErrorLogInterval = 1000 * 1000;
  // What one peer's input may make the server queue for other peers per second, in bytes times
  // receivers (a reflected Message counts once for every connection it is queued to, and so do
  // the node reports its writes cause). A few hundred bytes of compressed frames, reflected to
  // every listener, would otherwise make the server send hundreds of times as much on the
  // uplink that carries the listeners' audio. A listener's control traffic is a few KB; this
  // is 2 % of a 100 Mbit/s link.
  static constexpr uint64_t kDefaultMaxForwardedBytesPerSession = 256 * 1024;
  // What all peers together may make the server queue for other peers per second, shared
  // equally by the peers that owe forwarding: 8 % of a 100 Mbit/s link however many connections
  // an attacker opens, so that the audio keeps the rest.
  static constexpr uint64_t kDefaultMaxForwardedBytesPerServer = 1024 * 1024;
  // While the peers together owe at least the per-server limit, a peer that owes nothing reads
  // at most this much per call and is delivered no Message larger (a frame over it waits, unread,
  // until they owe less). A read is charged only after its Messages were forwarded, so without
  // this every connection that owes nothing yet could make the server queue one large Message
  // for every receiver at once, and many fresh connections together far more than the server's
  // limit. A listener's control Messages are a few KB, so they are still read at once; a peer
  // that owes something is bounded by its allowance already.
  static constexpr uint32_t kMaxPeerInputWhileServerOwes = 16 * 1024;
  // A forwarding limit that means "no limit".
  static constexpr uint64_t kUnlimitedForwarding = ~0ULL;
  // The accounting period of the forwarding limits (microseconds): a peer paused for owing
  // resumes at a period's end at the earliest.
  static constexpr uint64_t kForwardingPeriod = 1000 * 1000;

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

  // The forwarding limits, bytes per second (kUnlimitedForwarding: none). While a peer owes at
  // least its allowance (what the server queued for other peers on its behalf and its
  // allowance has not yet paid for), the server does not read its input: nothing it sent is
  // lost, its TCP window closes, and its own replies still go out. Every period pays each
  // owing peer its allowance: the per-session limit, or the per-server limit shared equally by
  // the peers that owe, whichever is smaller.
  void SetMaxForwardedBytesPerSession(uint64_t bytesPerSecond) {
    maxForwardedPerSession_ = bytesPerSecond;
  }
  uint64_t GetMaxForwardedBytesPerSession() const { return maxForwardedPerSession_; }
  void SetMaxForwardedBytesPerServer(uint64_t bytesPerSecond) {
    maxForwardedPerServer_ = bytesPerSecond;
  }
  uint64_t GetMaxForwardedBytesPerServer() const { return maxForwardedPerServer_; }
  // What one owing peer is paid per period right now.
  uint64_t GetForwardingAllowance() const;
  // What the peers together owe (as of the last settlement, plus what they began to owe since).
  uint64_t GetForwardedBytesOwed() const { return forwardedBytesOwed_; }
  // Whether the peers together owe at least the per-server limit, so that a peer that owes
  // nothing reads only small Messages (see kMaxPeerInputWhileServerOwes).
  bool IsOverServerForwardingLimit() const {
    return maxForwardedPerServer_ != kUnlimitedForwarding &&
           forwardedBytesOwed_ >= maxForwardedPerServer_;
  }
  // Charges numBytes, just queued for receiver, to the peer whose input the loop is reading,
  // when that is another session and both are peers' connections (IsPeerConnection). Called
  // by AbstractReflectSession::AddOutgoingMessage.
  void NoteBytesQueuedFor(const AbstractReflectSession& receiver, uint64_t numBytes);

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
  // Pays the owing peers their allowance for every period that has ended by now.
  void SettleForwarding(uint64_t now);
  // True (and the wake-up time lowered to the period's end) while s owes at least its
  // allowance, or while s owes nothing, the peers together owe the server's limit and s's next
  // frame waits for them to owe less; logs the pause at most once a second.
  bool IsInputPausedForForwarding(AbstractReflectSession& s, uint64_t now, uint64_t& wakeUpTime);
  // Lowers the wake-up time to the forwarding period's end, when s's input may be read again;
  // true when the line saying why it rests is due (at most once a second).
  bool RestInputUntilSettlement(AbstractReflectSession& s, uint64_t now, uint64_t& wakeUpTime);
  // The second case of IsInputPausedForForwarding, for s that owes nothing.
  bool IsInputHeldForServerLimit(AbstractReflectSession& s, uint64_t now, uint64_t& wakeUpTime);
  void ServeSession(const AbstractReflectSessionRef& session);
  // True when the input ended the session's connection.
  bool ServeSessionInput(AbstractReflectSession& session);
  void ServeSessionOutput(const AbstractReflectSessionRef& session);
  static bool IsGatewayHosed(const AbstractReflectSession& session);
  void CheckOutputStall(AbstractReflectSession& session, int32_t numBytesWritten);
  void RestListeningSocket(const IPAddressAndPort& factoryInfo, const Status& error);
  static bool IsOverOutgoingQueueLimit(const AbstractReflectSessionRef& session);
  void CheckOutgoingQueueLimit(AbstractReflectSession& session);
  void WarnAboutQueueWithoutSocket(AbstractReflectSession& session);
  void EndPolicyCycles();
  void ServeFactories();
  uint32_t CheckPolicy(const AbstractSessionIOPolicyRef& policy, const PolicyClient& client,
                       uint64_t now);
  // Registers socket with the wait set, which keeps it open until the end of the cycle.
  enum class WatchKind { Read, Write, Exception };
  void Watch(const ConstSocketRef& socket, WatchKind kind);
  Status RemoveAcceptFactoryEntry(const IPAddressAndPort& key);
  bool IsFactoryInstalled(const ReflectSessionFactory* factory) const;
  void DetachSession(const AbstractReflectSessionRef& session);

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
  uint64_t maxForwardedPerSession_ = kDefaultMaxForwardedBytesPerSession;
  uint64_t maxForwardedPerServer_ = kDefaultMaxForwardedBytesPerServer;
  // The session whose input the loop is reading (null otherwise): what it makes the server
  // queue for other peers is charged to it.
  AbstractReflectSession* inputSource_ = nullptr;
  // Sessions that owed forwarding at the last settlement or began to owe since.
  uint32_t numOwingSessions_ = 0;
  // What they owe together (what detached sessions owed counts until the next settlement).
  uint64_t forwardedBytesOwed_ = 0;
  // The end of the current forwarding period (0: none has begun).
  uint64_t forwardingPeriodEnd_ = 0;
};

using ReflectServerRef = Ref<ReflectServer>;

}  // namespace kit

#endif
