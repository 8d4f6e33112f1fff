/*
 * Implements the session base that a ReflectServer drives. Most queries and the byte moves pass
 * straight through to the session's gateway, and they answer false or 0 when there is none.
 * Reconnection runs on one timer: ClientConnectionClosed or a failed Reconnect calls
 * PlanForReconnect, which sets reconnectTime_; GetPulseTime reports it, and Pulse calls Reconnect
 * once it is due. A second timer, asyncConnectDeadline_, is armed by SetConnectingAsync, and Pulse
 * gives up the connect when it passes. Queued output of peer connections is charged to the owner,
 * and reflected Messages are refused while the queue is over its soft limit.
 */
#include "kit/reflector/AbstractReflectSession.h"

#include <algorithm>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/net/TCPSockets.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace {

// Process-wide: every constructed session passes it to GetNextGlobalID to draw its ID.
uint32_t sessionIDCounter = 0;


}  // namespace

// The ID string is formatted once here (ID 42 gives "42"). It keys the server's reconnect-on-wake
// table and appears in GetSessionDescriptionString.
AbstractReflectSession::AbstractReflectSession()
    : sessionID_(GetNextGlobalID(sessionIDCounter)),
      sessionIDString_(String::Format("%u", sessionID_)) {}

// Clearing both policies through the setters makes a policy that still holds this session get
// SessionLeft before the session is gone.
AbstractReflectSession::~AbstractReflectSession() {
  SetInputPolicy(AbstractSessionIOPolicyRef());
  SetOutputPolicy(AbstractSessionIOPolicyRef());
}

void AbstractReflectSession::EndSession() {
  if (ReflectServer* owner = GetOwner()) owner->AddLameDuckSession(this);
}

bool AbstractReflectSession::ClientConnectionClosed() {
  // TIME_NEVER as the delay means no auto-reconnect, so true tells the server to drop the session.
  if (autoReconnectDelay_ == TIME_NEVER) return true;
  // A connect that never succeeded is retried without a word.
  if (wasConnected_) {
    // The delay is in microseconds and is logged in milliseconds: 5000000 logs as 5000mS.
    KIT_LOG(LogLevel::Debug, "%s:  Connection severed, will auto-reconnect in %llumS\n",
            GetSessionDescriptionString().Cstr(),
            static_cast<unsigned long long>(autoReconnectDelay_ / 1000));
  }
  PlanForReconnect();
  return false;
}

void AbstractReflectSession::AsyncConnectCompleted() {
  // connected_ is the current state. wasConnected_ stays set until the next Reconnect clears it,
  // and it decides whether losses and retries get logged.
  connected_ = true;
  wasConnected_ = true;
}

bool AbstractReflectSession::HasBytesToOutput() const {
  // Without a gateway, this query and the three below answer false, so a dormant session never
  // looks writable, readable or held.
  return gateway_ && gateway_->HasBytesToOutput();
}

bool AbstractReflectSession::IsReadyForInput() const {
  return gateway_ && gateway_->IsReadyForInput();
}

bool AbstractReflectSession::HasBufferedInput() const {
  return gateway_ && gateway_->HasBufferedInput();
}

bool AbstractReflectSession::IsInputHeld() const {
  return gateway_ && gateway_->IsInputHeldBySizeLimit();
}

IoResult AbstractReflectSession::DoInput(AbstractGatewayMessageReceiver& receiver,
                                         uint32_t maxBytes) {
  if (!gateway_) return 0;
  // Held for the call: a delivery may replace the session's gateway.
  const AbstractMessageIOGatewayRef gateway = gateway_;
  receiver.IncrementInputNestCount();
  const IoResult result = gateway->DoInputImplementation(receiver, maxBytes);
  receiver.DecrementInputNestCount();  // ends the receiver's batch after the outermost call
  return result;
}

IoResult AbstractReflectSession::DoOutput(uint32_t maxBytes) {
  if (!gateway_) return 0;
  // Held in a local reference for the same reason as in DoInput: a replacement of gateway_ during
  // the write cannot free the gateway in use.
  const AbstractMessageIOGatewayRef gateway = gateway_;
  return gateway->DoOutput(maxBytes);
}

ConstSocketRef AbstractReflectSession::CreateDefaultSocket() { return ConstSocketRef(); }

DataIORef AbstractReflectSession::CreateDataIO(const ConstSocketRef& socket) {
  return KIT_NEW_REF(TCPSocketDataIO)(socket, false);
}

AbstractMessageIOGatewayRef AbstractReflectSession::CreateGateway() {
  return KIT_NEW_REF(MessageIOGateway)(MESSAGE_ENCODING_DEFAULT);
}

const String& AbstractReflectSession::GetSessionRootPath() const { return sessionRootPath_; }

Status AbstractReflectSession::AddOutgoingMessage(const MessageRef& msg) {
  KIT_ASSERT(IsAttachedToServer(),
             "Can not call AddOutgoingMessage() while not attached to the server");
  if (!gateway_) return BadObject;
  // Only growth of the queue is charged: 1000 bytes before and 1400 after charges 400. A failed
  // add, or a queue that did not grow, charges nothing.
  const uint64_t queuedBefore = gateway_->GetNumOutgoingBytes();
  const Status status = gateway_->AddOutgoingMessage(msg);
  ReflectServer* owner = GetOwner();
  if (status.IsOK() && peerConnection_ && owner != nullptr) {
    const uint64_t queuedAfter = gateway_->GetNumOutgoingBytes();
    if (queuedAfter > queuedBefore) owner->NoteBytesQueuedFor(*this, queuedAfter - queuedBefore);
  }
  return status;
}

uint64_t AbstractReflectSession::GetForwardedBytesOwed() const {
  const ReflectServer* owner = GetOwner();
  // A detached session, or one that is not a peer connection, owes nothing.
  return owner != nullptr && peerConnection_ ? owner->GetForwardedBytesOwedBy(peerAddress_) : 0;
}

String AbstractReflectSession::GenerateHostName(const IPAddress& /*address*/,
                                                const String& defaultHostName) const {
  return defaultHostName;
}

void AbstractReflectSession::AccumulateStatistics(uint32_t& /*numCachedSubscriberTables*/,
                                                  uint32_t& /*numNodes*/,
                                                  uint32_t& /*numNodeBytes*/) const {}

uint64_t AbstractReflectSession::GetPulseTime(const PulseArgs& /*args*/) {
  // A session parked until wake reports no reconnect time, so the server is not woken for it. The
  // min picks the earlier timer: reconnect at 900 and deadline at 500 gives 500.
  const uint64_t reconnectTime = IsScheduledForReconnectOnWake() ? TIME_NEVER : reconnectTime_;
  return std::min(reconnectTime, asyncConnectDeadline_);
}

void AbstractReflectSession::Pulse(const PulseArgs& args) {
  ServerComponent::Pulse(args);
  const uint64_t now = args.GetCallbackTime();
  // The reconnect branch always returns, so on the pulse that handles it the async-connect
  // deadline is not checked.
  if (now >= reconnectTime_ && !IsScheduledForReconnectOnWake()) {
    if (autoReconnectDelay_ == TIME_NEVER) {
      // Clearing the time stops further pulses for a session that has no delay.
      reconnectTime_ = TIME_NEVER;
      return;
    }
    if (wasConnected_) {
      KIT_LOG(LogLevel::Debug, "%s is attempting to auto-reconnect...\n",
              GetSessionDescriptionString().Cstr());
    }
    // Cleared before the attempt, so a success leaves no pending time; a failure sets a new one
    // through PlanForReconnect.
    reconnectTime_ = TIME_NEVER;
    const Status status = Reconnect();
    if (status.IsError()) {
      KIT_LOG(LogLevel::Debug, "%s: Could not auto-reconnect [%s], will try again later...\n",
              GetSessionDescriptionString().Cstr(), status.GetText());
      PlanForReconnect();
    }
    return;
  }
  // A connect still pending at its deadline is abandoned through the server's DisconnectSession;
  // its result is ignored here.
  if (connectingAsync_ && now >= asyncConnectDeadline_) (void)DisconnectSession();
}

const String& AbstractReflectSession::GetHostName() const {
  KIT_ASSERT(IsAttachedToServer(), "Can not call GetHostName() while not attached to the server");
  return hostName_;
}

uint16_t AbstractReflectSession::GetPort() const {
  KIT_ASSERT(IsAttachedToServer(), "Can not call GetPort() while not attached to the server");
  return acceptedAt_.GetPort();
}

String AbstractReflectSession::GetSessionDescriptionString() const {
  // A nonzero accept port marks an accepted session. Other sessions show connectTo_'s port, as in
  // "Foo 7 to [host:2960]".
  const bool accepted = acceptedAt_.GetPort() != 0;
  String description(GetTypeName());
  description += " ";
  description += sessionIDString_;
  description += accepted ? " at [" : " to [";
  description += hostName_;
  description += String::Format(":%u]", static_cast<unsigned>(accepted ? acceptedAt_.GetPort()
                                                                        : connectTo_.GetPort()));
  return description;
}

void AbstractReflectSession::SetGateway(const AbstractMessageIOGatewayRef& gateway) {
  gateway_ = gateway;
  // Without a gateway the session has no stall limit.
  outputStallLimit_ = gateway_ ? gateway_->GetOutputStallLimit() : TIME_NEVER;
}

DataIORef AbstractReflectSession::GetDataIO() const {
  return gateway_ ? gateway_->GetDataIO() : DataIORef();
}

const ConstSocketRef& AbstractReflectSession::GetSessionReadSelectSocket() const {
  // Both the gateway and its data I/O are checked, so a missing one yields the shared null-socket
  // reference instead of a dereference.
  if (!gateway_ || !gateway_->GetDataIO()) return GetNullSocket();
  return gateway_->GetDataIO()->GetReadSelectSocket();
}

const ConstSocketRef& AbstractReflectSession::GetSessionWriteSelectSocket() const {
  if (!gateway_ || !gateway_->GetDataIO()) return GetNullSocket();
  return gateway_->GetDataIO()->GetWriteSelectSocket();
}

void AbstractReflectSession::SetInputPolicy(const AbstractSessionIOPolicyRef& policy) {
  SetPolicy(inputPolicy_, inputBudget_, policy, true);
}

void AbstractReflectSession::SetOutputPolicy(const AbstractSessionIOPolicyRef& policy) {
  SetPolicy(outputPolicy_, outputBudget_, policy, false);
}

void AbstractReflectSession::SetPolicy(AbstractSessionIOPolicyRef& slot, uint32_t& budget,
                                       const AbstractSessionIOPolicyRef& policy, bool isInput) {
  // Setting the policy the session already has does nothing, so SessionJoined is never repeated
  // for the same policy.
  if (policy == slot) return;
  const PolicyClient client{this, isInput};
  // The old policy is told the session left before the new one is told it joined. The budget
  // starts at 0 under a policy and is unlimited without one.
  if (slot) slot->SessionLeft(client);
  slot = policy;
  budget = slot ? 0 : kUnlimitedBytes;
  if (slot) slot->SessionJoined(client);
}

void AbstractReflectSession::SetConnectingAsync(bool connecting) {
  connectingAsync_ = connecting;
  asyncConnectDeadline_ =
      connecting ? SaturatingDeadline(GetMonotonicMicros(), maxAsyncConnectPeriod_) : TIME_NEVER;
  InvalidatePulseTime(true);
}

void AbstractReflectSession::PlanForReconnect() {
  reconnectTime_ = SaturatingDeadline(GetMonotonicMicros(), autoReconnectDelay_);
  InvalidatePulseTime(true);
}

bool AbstractReflectSession::IsScheduledForReconnectOnWake() const {
  const ReflectServer* owner = GetOwner();
  // Parked means the session's ID string is in the owner's reconnect-on-wake table; a detached
  // session is never parked.
  return owner != nullptr && owner->GetReconnectOnWakeTable().ContainsKey(sessionIDString_);
}

Status AbstractReflectSession::Reconnect() {
  KIT_ASSERT(IsAttachedToServer(), "Can not call Reconnect() while not attached to the server");
  if (gateway_) {
    gateway_->SetDataIO(DataIORef());  // closes the old channel
    gateway_->Reset();
  }
  // State is cleared before the attempt, so a failed attempt leaves the session unconnected with
  // no connect deadline.
  wasConnected_ = false;
  connected_ = false;
  SetConnectingAsync(false);

  // TCP is used only with reconnectViaTCP_ and a valid connect-to address. Otherwise
  // CreateDefaultSocket is used, which is null in the base, so a base session without a valid
  // address gets IOError.
  bool viaTCP = reconnectViaTCP_ && connectTo_.GetIPAddress().IsValid();
  bool isReady = false;
  ConstSocketRef socket = viaTCP ? StartAsyncConnect(connectTo_, isReady) : CreateDefaultSocket();
  if (viaTCP && !socket) {
    // A connect that fails at once still gives the session a channel, already closed at the
    // far end: its first read fails and the normal disconnection path plans the next attempt.
    ConstSocketRef farEnd;
    // viaTCP becomes false so that no connect deadline is armed for the pair's socket.
    if (CreateSocketPair(socket, farEnd).IsOK()) viaTCP = false;
  }
  if (!socket) return IOError;

  const DataIORef dataIO = CreateDataIO(socket);
  if (!dataIO) return Status("CreateDataIO() failed");
  // An existing gateway is kept and only gets the new data I/O. Its stall limit was already taken
  // over by SetGateway.
  const bool newGateway = !gateway_;
  if (newGateway) {
    gateway_ = CreateGateway();
    if (!gateway_) return Status("CreateGateway() failed");
  }
  gateway_->SetDataIO(dataIO);
  // A session that had no gateway (added dormant) takes its stall limit from the new one, so
  // that its output is watched for stalls like any other session's.
  if (newGateway) outputStallLimit_ = gateway_->GetOutputStallLimit();

  // A connect that succeeded at once still calls AsyncConnectCompleted, so overrides see every
  // completed connect.
  if (isReady) {
    wasConnected_ = true;
    connected_ = true;
    AsyncConnectCompleted();
  } else {
    connected_ = false;
    // The deadline is armed only for a pending TCP connect, never for a default socket or a socket
    // pair.
    SetConnectingAsync(viaTCP);
  }
  // Set only on success; the failure paths above return before it.
  reconnected_ = true;
  return StatusOK;
}

bool AbstractReflectSession::DisconnectSession() {
  return CheckedOwner("Can not call DisconnectSession() while not attached to the server")
      .DisconnectSession(*this);
}

Status AbstractReflectSession::ReplaceSession(const AbstractReflectSessionRef& newSession) {
  return CheckedOwner("Can not call ReplaceSession() while not attached to the server")
      .ReplaceSession(newSession, this);
}

void AbstractReflectSession::BroadcastToAllSessions(const MessageRef& msg, void* userData,
                                                    bool includeSelf) {
  // The walk survives sessions that are added or end during a callback.
  for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = it.GetValue();
    // Null entries are skipped, and so is this session unless includeSelf is set.
    if (!session || (session.get() == this && !includeSelf)) continue;
    session->MessageReceivedFromSession(*this, msg, userData);
  }
}

bool AbstractReflectSession::IsOverReflectedOutgoingLimit() const {
  // No gateway means never over. Otherwise either bound trips it: with the default 8 MiB limit,
  // 8388609 queued bytes is over, and so is any amount while the server's shared bound is set.
  return gateway_ && (outputOverSharedBound_ ||
                      gateway_->GetNumOutgoingBytes() > maxReflectedOutgoingBytes_);
}

bool AbstractReflectSession::DropReflectedMessage(const AbstractReflectSession& from) {
  // The session's own Messages are never dropped, and no Message is dropped while the queue is
  // under the soft limit.
  if (&from == this || !IsOverReflectedOutgoingLimit()) return false;
  uint64_t numDropped = 0;
  if (reflectedDropLog_.Count(GetMonotonicMicros(), &numDropped)) {
    KIT_LOG(LogLevel::Warning,
            "%s has more than %llu bytes of output queued%s: dropped %llu Messages from other "
            "sessions.\n",
            GetSessionDescriptionString().Cstr(),
            static_cast<unsigned long long>(
                maxReflectedOutgoingBytes_),
            outputOverSharedBound_ ? " or its share of what the server's peers may hold" : "",
            static_cast<unsigned long long>(numDropped));
  }
  return true;
}

uint32_t AbstractReflectSession::GetNumReceiversOfInput(uint32_t numPeerConnections) const {
  // The base assumes one Message of its input may reach every attached peer connection.
  return numPeerConnections;
}

}  // namespace kit
