#ifndef KIT_REFLECTOR_ABSTRACTREFLECTSESSION_H
#define KIT_REFLECTOR_ABSTRACTREFLECTSESSION_H

#include <cstdint>

#include "kit/dataio/DataIO.h"
#include "kit/iogateway/AbstractGatewayMessageReceiver.h"
#include "kit/iogateway/AbstractMessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/pulse/PulseArgs.h"
#include "kit/reflector/AbstractSessionIOPolicy.h"
#include "kit/reflector/InputRests.h"
#include "kit/reflector/WriterHolds.h"
#include "kit/reflector/ServerComponent.h"
#include "kit/support/Clock.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

// The base of every session a ReflectServer runs: a TCP connection accepted from a client, an
// outgoing TCP connection the server keeps up (reconnecting after a loss when an auto-reconnect
// delay is set), or a pseudo-connection such as an internal signalling socket. The session owns
// a gateway that carries its Messages over a data I/O; Messages the gateway decodes come back
// to the session as its receiver (MessageReceivedFromGateway, supplied by every concrete
// session). The server's loop moves the bytes (DoInput, DoOutput) and pulses the session for
// its connect deadline and its reconnect time.
//
// How the server adds, attaches, disconnects and retires sessions: see ReflectServer.
class AbstractReflectSession : public ServerComponent, public AbstractGatewayMessageReceiver {
 public:
  // A budget that lets a call move as many bytes as the channel takes.
  static constexpr uint32_t kUnlimitedBytes = 0xFFFFFFFF;
  // Output queued beyond this many bytes (see SetMaxOutgoingBytes) ends the connection: room for
  // two Messages of the largest size a gateway accepts by default.
  static constexpr uint64_t kDefaultMaxOutgoingBytes = 32 * 1024 * 1024;
  // Output queued beyond this many bytes (see SetMaxReflectedOutgoingBytes) refuses Messages
  // reflected from other sessions: a quarter of the hard limit, so that what other peers send
  // (at most this plus one Message of the default maximum size) never takes the room the
  // session's own replies, reports and keep-alives need below the hard limit.
  static constexpr uint64_t kDefaultMaxReflectedOutgoingBytes = 8 * 1024 * 1024;
  // A session that drops reflected Messages logs it at most this often (microseconds).
  static constexpr uint64_t kReflectedDropLogInterval = 1000 * 1000;

  // Draws the session's ID from the process-wide session counter.
  AbstractReflectSession();
  // Drops both I/O policies.
  ~AbstractReflectSession() override;

  // Attached: the server retires the session at the end of the current loop cycle (it stays
  // attached until then). Detached: nothing.
  virtual void EndSession();
  // The connection was lost or could not be made. True: drop the session. The base drops it
  // when it has no auto-reconnect delay, and otherwise plans its reconnect and keeps it.
  virtual bool ClientConnectionClosed();
  // The outgoing connection has been established.
  virtual void AsyncConnectCompleted();
  virtual bool HasBytesToOutput() const;
  virtual bool IsReadyForInput() const;
  // The gateway holds input for the next DoInput call: the server calls it without waiting for
  // the socket.
  virtual bool HasBufferedInput() const;
  // The last read stopped at a Message that waits for its peer address's room (the server lets
  // the input rest until the address has paid). The base: its gateway holds a frame over its
  // size limit.
  virtual bool IsInputHeld() const;
  // Bytes of its queued output that its peer's address pays for as its gateway writes them
  // (reports it had no room for when they were queued, see ReflectServer's pacing).
  uint64_t GetOutputUnpaidBytes() const { return unpaidOutputBytes_; }
  // Reads through the gateway into receiver, bracketing the call for the receiver's batch.
  virtual IoResult DoInput(AbstractGatewayMessageReceiver& receiver, uint32_t maxBytes);
  virtual IoResult DoOutput(uint32_t maxBytes);
  // The socket of a session that brings its own (signalling and datagram sessions); the base
  // has none.
  virtual ConstSocketRef CreateDefaultSocket();
  // A non-blocking TCPSocketDataIO over the socket.
  virtual DataIORef CreateDataIO(const ConstSocketRef& socket);
  // A MessageIOGateway with the default (uncompressed) encoding.
  virtual AbstractMessageIOGatewayRef CreateGateway();
  virtual const String& GetSessionRootPath() const;
  // "Bad Object" without a gateway. Attached sessions only. What the gateway counts for msg is
  // charged to the address of the peer whose input the server is reading, when both that
  // session and this one are peers' connections, this one included (see
  // ReflectServer::NoteBytesQueuedFor).
  virtual Status AddOutgoingMessage(const MessageRef& msg);
  // The name the session reports for a peer; the base returns defaultHostName.
  virtual String GenerateHostName(const IPAddress& address, const String& defaultHostName) const;
  // Adds the session's share of the server statistics; the base adds nothing.
  // How many peer connections (IsPeerConnection) one Message of its input may reach, itself
  // included, of the numPeerConnections attached: the server prices a read's Messages for that
  // many receivers before it reads them (a session that prices each Message itself once it is
  // parsed, see ReflectServer::AdmitInputMessage, answers 1). The base: every one. Asked before
  // every read of a peer connection, so kept cheap (O(sessions) at most, never a scan of stored
  // nodes).
  virtual uint32_t GetNumReceiversOfInput(uint32_t numPeerConnections) const;
  virtual void AccumulateStatistics(uint32_t& numCachedSubscriberTables, uint32_t& numNodes,
                                    uint32_t& numNodeBytes) const;

  // The earlier of the reconnect time (unless parked until the computer wakes up) and the
  // asynchronous-connect deadline.
  uint64_t GetPulseTime(const PulseArgs& args) override;
  // Reconnects when the reconnect time has come; gives up a connect whose deadline has passed.
  void Pulse(const PulseArgs& args) override;

  uint32_t GetSessionID() const { return sessionID_; }
  const String& GetSessionIDString() const { return sessionIDString_; }
  // Attached sessions only.
  const String& GetHostName() const;
  uint16_t GetPort() const;
  // "<type name> <id> at [<host>:<port>]" for an accepted session, "... to [<host>:<port>]"
  // (the destination port) otherwise.
  String GetSessionDescriptionString() const;

  const AbstractMessageIOGatewayRef& GetGateway() const { return gateway_; }
  // Also takes over the gateway's output-stall limit.
  void SetGateway(const AbstractMessageIOGatewayRef& gateway);
  // The gateway's data I/O; null without one.
  DataIORef GetDataIO() const;
  // The data I/O's sockets; null references without a data I/O.
  const ConstSocketRef& GetSessionReadSelectSocket() const;
  const ConstSocketRef& GetSessionWriteSelectSocket() const;

  bool IsConnected() const { return connected_; }
  bool IsConnectingAsync() const { return connectingAsync_; }
  bool WasConnected() const { return wasConnected_; }
  bool IsExpendable() const { return expendable_; }
  // A connection to a peer (accepted by a factory, or an outgoing connection): what its input
  // makes the server queue is charged to its peer's address and bounded per second. The
  // server's own sessions (internal sockets, datagram sessions, signalling) are not.
  bool IsPeerConnection() const { return peerConnection_; }
  // The address its input is charged to: the peer's IP address as the socket gives it (not
  // expanded), or the destination's for an outgoing connection; invalid for the server's own.
  const IPAddress& GetPeerAddress() const { return peerAddress_; }
  // The what code of the Message whose work the session is doing: the last one its gateway
  // delivered, unless a subclass continues older work (the server's long-turn line names it).
  virtual uint32_t GetWorkWhatCode() const { return GetLastReceivedWhatCode(); }
  // What its peer's address owes: bytes queued on that address's behalf that its allowance has
  // not paid for yet (see ReflectServer::SetMaxForwardedBytesPerAddress); 0 when detached.
  uint64_t GetForwardedBytesOwed() const;
  // The accepting factory's interface address and port; port 0 for a session not accepted.
  const IPAddressAndPort& GetAcceptedAt() const { return acceptedAt_; }
  // The destination of an outgoing session.
  const IPAddressAndPort& GetConnectTo() const { return connectTo_; }
  uint64_t GetAutoReconnectDelay() const { return autoReconnectDelay_; }
  uint64_t GetReconnectTime() const { return reconnectTime_; }
  uint64_t GetAsyncConnectDeadline() const { return asyncConnectDeadline_; }
  uint64_t GetOutputStallLimit() const { return outputStallLimit_; }
  // The most output (the gateway's GetNumOutgoingBytes) the server keeps queued for this
  // session: beyond it, at the end of a loop cycle, the server logs a warning, drops the queue
  // and disconnects the session, so that a peer that does not read cannot make the server's
  // memory grow without bound; ~0 for no limit.
  void SetMaxOutgoingBytes(uint64_t maxBytes) { maxOutgoingBytes_ = maxBytes; }
  uint64_t GetMaxOutgoingBytes() const { return maxOutgoingBytes_; }
  // What the session keeps for its client that has not entered its gateway's queue yet (what
  // waits behind a paged reply): part of its one outgoing queue, which the server's bounds on
  // queued output count. The base keeps nothing.
  virtual uint64_t GetNumPendingOutputBytes() const { return 0; }
  // The soft limit below the hard one: while more output than this is queued, Messages that
  // other sessions hand to this one for its client are dropped and counted (see
  // DropReflectedMessage), so that a slow reader pays for other peers' traffic with those
  // Messages, not with its connection; ~0 for no limit.
  void SetMaxReflectedOutgoingBytes(uint64_t maxBytes) { maxReflectedOutgoingBytes_ = maxBytes; }
  uint64_t GetMaxReflectedOutgoingBytes() const { return maxReflectedOutgoingBytes_; }

  const AbstractSessionIOPolicyRef& GetInputPolicy() const { return inputPolicy_; }
  const AbstractSessionIOPolicyRef& GetOutputPolicy() const { return outputPolicy_; }
  void SetInputPolicy(const AbstractSessionIOPolicyRef& policy);
  void SetOutputPolicy(const AbstractSessionIOPolicyRef& policy);

  // Arms the asynchronous-connect deadline (now + the maximum period) while connecting.
  void SetConnectingAsync(bool connecting);
  // Plans the next reconnect for now + the auto-reconnect delay (never without a delay).
  void PlanForReconnect();
  // Parked by the server until the computer wakes up.
  bool IsScheduledForReconnectOnWake() const;

  // Drops the current connection and starts a new one to the connect-to address (or on the
  // session's default socket). Attached sessions only. "I/O Error" when no socket can be had,
  // "CreateDataIO() failed" or "CreateGateway() failed".
  Status Reconnect();
  // The server's DisconnectSession for this session; true when the session was dropped.
  bool DisconnectSession();
  // Hands this session's connection over to newSession (see ReflectServer::ReplaceSession).
  Status ReplaceSession(const AbstractReflectSessionRef& newSession);
  // Hands msg to every session of the server (this one only with includeSelf), in table order.
  void BroadcastToAllSessions(const MessageRef& msg, void* userData = nullptr,
                              bool includeSelf = false);

 protected:
  // The node database stores its session node's path here.
  void SetSessionRootPath(const String& path) { sessionRootPath_ = path; }
  // Whether the queued output is over the soft limit (SetMaxReflectedOutgoingBytes).
  bool IsOverReflectedOutgoingLimit() const;
  // For a Message from another session than this one: true (the Message is to be dropped) while
  // the queued output is over the soft limit. Drops are counted and logged as a warning at most
  // once per kReflectedDropLogInterval, with the number dropped since the last line.
  bool DropReflectedMessage(const AbstractReflectSession& from);

 private:
  friend class ReflectServer;
  friend class InputRests;
  friend class QueuedOutputBounds;

  void SetPolicy(AbstractSessionIOPolicyRef& slot, uint32_t& budget,
                 const AbstractSessionIOPolicyRef& policy, bool isInput);

  const uint32_t sessionID_;
  const String sessionIDString_;
  IPAddressAndPort acceptedAt_;
  bool connectingAsync_ = false;
  bool connected_ = false;
  uint64_t maxAsyncConnectPeriod_ = TIME_NEVER;
  uint64_t asyncConnectDeadline_ = TIME_NEVER;
  String hostName_;
  IPAddressAndPort connectTo_;
  bool reconnectViaTCP_ = true;
  AbstractMessageIOGatewayRef gateway_;
  // Kept by the server's loop: when output began to wait without progress (0: not waiting).
  uint64_t outputPendingSince_ = 0;
  // Kept by the server's loop for its warning about a growing queue without a socket.
  uint32_t outgoingCountAtLastWarning_ = 0;
  AbstractSessionIOPolicyRef inputPolicy_;
  AbstractSessionIOPolicyRef outputPolicy_;
  uint32_t inputBudget_ = kUnlimitedBytes;
  uint32_t outputBudget_ = kUnlimitedBytes;
  uint64_t outputStallLimit_ = TIME_NEVER;
  uint64_t maxOutgoingBytes_ = kDefaultMaxOutgoingBytes;
  uint64_t maxReflectedOutgoingBytes_ = kDefaultMaxReflectedOutgoingBytes;
  LogRateLimiter reflectedDropLog_{kReflectedDropLogInterval};
  bool reconnected_ = false;
  String sessionRootPath_;
  uint64_t autoReconnectDelay_ = TIME_NEVER;
  uint64_t reconnectTime_ = TIME_NEVER;
  bool wasConnected_ = false;
  bool expendable_ = false;
  bool peerConnection_ = false;
  IPAddress peerAddress_;
  // Kept by the server's loop (InputRests): whether its input rests on its address's budget,
  // why, until when and since when.
  InputRests::State inputRest_;
  // Set by the server's loop for the cycle: it holds the most output of its address or of all
  // peer connections while they hold more than the server allows, so what others' Messages
  // would add to its queue is dropped (IsOverReflectedOutgoingLimit).
  bool outputOverSharedBound_ = false;
  // Kept by the server (NoteBytesQueuedFor, its pacing): see GetOutputUnpaidBytes.
  uint64_t unpaidOutputBytes_ = 0;
  // What of it its writers' addresses hold until it has gone out (the server's WriterHolds).
  WriterHolds::ReceiverHolds heldForWriters_;
};

}  // namespace kit

#endif
