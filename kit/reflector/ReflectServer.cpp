#include "kit/reflector/ReflectServer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <typeinfo>

#include "kit/dataio/TCPSocketDataIO.h"
#include "kit/net/GNIIFlags.h"
#include "kit/net/NetworkInterfaceInfo.h"
#include "kit/net/TCPSockets.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace {

bool HoldsInflationRoom(const AbstractReflectSession& s) {
  const AbstractMessageIOGatewayRef& gateway = s.GetGateway();
  return gateway && gateway->HoldsInflationRoom();
}

// Class names for diagnostics; the object is bound first so typeid sees a plain reference.
template <class T>
const char* TypeNameOf(const T* object) {
  if (object == nullptr) return "(null)";
  const T& reference = *object;
  return typeid(reference).name();
}

constexpr uint32_t kUnlimitedBytes = AbstractReflectSession::kUnlimitedBytes;

constexpr uint32_t kInitialLameDuckRoom = 256;
constexpr uint32_t kInitialRetiredFactoryRoom = 16;
constexpr const char* kUnknownHostName = "_unknown_";
// What the start-up banner says of the kit.
constexpr const char* kKitVersion = "9.23";

// A socket the wait set can watch.
bool IsWatchable(const ConstSocketRef& socket) {
  return GetSocketDescriptor(socket) >= 0 && socket->IsValid();
}

// The host name an address stands for when nothing better is known.
String DefaultHostNameFor(const IPAddress& address) {
  return address.IsValid() ? address.ToString() : String(kUnknownHostName);
}

// Whether a connection waits on the listening socket right now.
bool HasPendingConnection(const ConstSocketRef& listeningSocket) {
  SocketWaitSet waitSet;
  return waitSet.WatchForRead(listeningSocket).IsOK() && waitSet.WaitForEvents(0).IsOK() &&
         waitSet.IsReadable(listeningSocket);
}

std::atomic<ReflectServer::SignalHandlerInstaller>& GetSignalHandlerInstallerSlot() {
  static std::atomic<ReflectServer::SignalHandlerInstaller> installer{nullptr};
  return installer;
}

uint64_t NewServerSessionID() {
  const uint64_t id = static_cast<uint64_t>(std::rand()) + GetWallClockMicros() +
                      GetMonotonicMicros();
  return id != 0 ? id : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The object

ReflectServer::ReflectServer() : serverSessionID_(NewServerSessionID()) {
  (void)lameDucks_.EnsureSize(kInitialLameDuckRoom);
  (void)retiredFactories_.EnsureSize(kInitialRetiredFactoryRoom);
  // A descriptor that had an event in a cycle's wait must not be closed and reused by another
  // socket before the cycle's questions about it are over: the wait set keeps every socket of
  // the wait until the end of the cycle (DropAnswers).
  waitSet_.KeepSocketsWithAnswers(true);
  // Without it (out of memory, logged) the gateways' own bounds still hold.
  inflationBudget_ = KIT_NEW_REF(InflationBudget)();
}

ReflectServer::~ReflectServer() = default;

Status ReflectServer::ReadyToRun() { return StatusOK; }

const char* ReflectServer::GetServerName() const { return "KIT"; }

void ReflectServer::EventLoopCycleBegins() {}

void ReflectServer::EventLoopCycleEnds() {}

void ReflectServer::ComputerIsAboutToSleep() { SetComputerIsAboutToSleep(true); }

void ReflectServer::ComputerJustWokeUp() { SetComputerIsAboutToSleep(false); }

void ReflectServer::SetComputerIsAboutToSleep(bool isAboutToSleep) {
  if (isAboutToSleep == computerIsAboutToSleep_) return;  // several notifiers, one reaction
  computerIsAboutToSleep_ = isAboutToSleep;
  if (isAboutToSleep) {
    DisconnectRemoteSessionsForSleep();
  } else {
    ReconnectSessionsAfterWake();
  }
}

void ReflectServer::DisconnectRemoteSessionsForSleep() {
  uint32_t numDisconnected = 0;
  uint32_t numParked = 0;
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = it.GetValue();
    const DataIORef dataIO = session->GetDataIO();
    const auto* tcpIO = dynamic_cast<const TCPSocketDataIO*>(dataIO.get());
    if (tcpIO == nullptr) continue;
    // Loopback peers (our own wake-up socket pairs among them) do not go away with the network.
    const IPAddress peer = GetPeerIPAddress(tcpIO->GetSocket(), false);
    if (!peer.IsValid() || peer.IsLoopback()) continue;

    ++numDisconnected;
    const IPAddressAndPort& destination = session->GetConnectTo();
    const bool canPark = destination.GetIPAddress() != INVALID_IP_ADDRESS &&
                         destination.GetPort() != 0 &&
                         session->GetAutoReconnectDelay() != TIME_NEVER;
    (void)session->DisconnectSession();
    if (canPark && !lameDucks_.ContainsKey(session->GetSessionIDString()) &&
        reconnectOnWake_.Put(session->GetSessionIDString(), false).IsOK()) {
      session->InvalidatePulseTime();
      ++numParked;
    }
  }
  KIT_LOG(LogLevel::Info, "ReflectServer %p:  This computer is about to go to sleep.\n",
          static_cast<void*>(this));
  if (numDisconnected > 0) {
    KIT_LOG(LogLevel::Info,
            "ReflectServer %p:  Disconnected %u sessions to avoid moribund TCP streams while "
            "sleeping (%u sessions scheduled for auto-reconnect-on-wake).\n",
            static_cast<void*>(this), numDisconnected, numParked);
  }
}

void ReflectServer::ReconnectSessionsAfterWake() {
  uint32_t numReconnected = 0;
  const Hashtable<String, bool> parked = reconnectOnWake_;
  for (auto it = parked.GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = GetSession(it.GetKey());
    if (!session) continue;  // ended while the computer slept
    (void)reconnectOnWake_.Remove(it.GetKey());  // first, so that it is no longer parked
    if (it.GetValue()) {
      (void)session->Reconnect();
    } else {
      // Its planned reconnect time has normally passed: the next cycle reconnects it.
      session->InvalidatePulseTime();
    }
    ++numReconnected;
  }
  KIT_LOG(LogLevel::Info, "ReflectServer %p:  This computer just woke up.\n",
          static_cast<void*>(this));
  if (numReconnected > 0) {
    KIT_LOG(LogLevel::Info, "ReflectServer %p:  Auto-reconnected %u sessions.\n",
            static_cast<void*>(this), numReconnected);
  }
  reconnectOnWake_.Clear();
}

void ReflectServer::SetSignalHandlerInstaller(SignalHandlerInstaller installer) {
  GetSignalHandlerInstallerSlot().store(installer);
}

AbstractReflectSessionRef ReflectServer::GetSession(const String& sessionIDText) const {
  const AbstractReflectSessionRef* session = sessions_.Get(sessionIDText);
  return session != nullptr ? *session : AbstractReflectSessionRef();
}

AbstractReflectSessionRef ReflectServer::GetSession(uint32_t sessionID) const {
  const AbstractReflectSessionRef* session = sessionsByNumber_.Get(sessionID);
  return session != nullptr ? *session : AbstractReflectSessionRef();
}

ReflectSessionFactoryRef ReflectServer::GetFactory(uint16_t port) const {
  const ReflectSessionFactoryRef* factory =
      factories_.Get(IPAddressAndPort(INVALID_IP_ADDRESS, port));
  return factory != nullptr ? *factory : ReflectSessionFactoryRef();
}

void ReflectServer::LogAcceptFailed(LogLevel level, const char* reason, const char* clientText,
                                    const IPAddressAndPort& factoryInfo) const {
  if (!loggingEnabled_ || !IsLogLevelEnabled(level)) return;
  const char* client = clientText != nullptr ? clientText : "???";
  const unsigned port = factoryInfo.GetPort();
  if (factoryInfo.GetIPAddress() == INVALID_IP_ADDRESS) {
    KIT_LOG(level, "%s for [%s] on port %u.\n", reason, client, port);
  } else {
    KIT_LOG(level, "%s for [%s] on port %u on interface [%s].\n", reason, client, port,
            factoryInfo.GetIPAddress().ToString().Cstr());
  }
}

// ---------------------------------------------------------------------------------------------
// Accept factories

Status ReflectServer::PutAcceptFactory(uint16_t port, const ReflectSessionFactoryRef& factory,
                                       const IPAddress& interfaceAddress, uint16_t* optRetPort) {
  if (port != 0) (void)RemoveAcceptFactory(port, interfaceAddress);
  if (!factory) return BadArgument;

  uint16_t chosenPort = port;
  const ConstSocketRef socket =
      CreateAcceptingSocket(port, kAcceptBacklog, &chosenPort, interfaceAddress);
  // The system's reason ("Address already in use") is what a person can act on.
  if (!socket) {
    return socket.GetStatus().IsError() ? socket.GetStatus()
                                        : Status("CreateAcceptingSocket() failed");
  }
  const IPAddressAndPort key(interfaceAddress, chosenPort);

  const Status blockingStatus = SetSocketBlocking(socket, false);
  if (blockingStatus.IsError()) return blockingStatus;

  if (factories_.Put(key, factory).IsError()) return OutOfMemory;
  if (listeningSockets_.Put(key, socket).IsError()) {
    (void)factories_.Remove(key);
    return OutOfMemory;
  }
  factory->SetOwner(this);
  if (optRetPort != nullptr) *optRetPort = chosenPort;

  const Status attachStatus = factory->AttachedToServer();
  if (attachStatus.IsError()) {
    (void)RemoveAcceptFactory(chosenPort, interfaceAddress);
    return attachStatus;
  }
  factory->SetFullyAttached(true);
  return StatusOK;
}

Status ReflectServer::RemoveAcceptFactory(uint16_t port, const IPAddress& interfaceAddress) {
  if (port != 0) return RemoveAcceptFactoryEntry(IPAddressAndPort(interfaceAddress, port));
  for (auto it = factories_.GetIterator(); it.HasData(); ++it) {
    const IPAddressAndPort key = it.GetKey();
    (void)RemoveAcceptFactoryEntry(key);
  }
  return StatusOK;
}

Status ReflectServer::RemoveAcceptFactoryEntry(const IPAddressAndPort& key) {
  const ReflectSessionFactoryRef* found = factories_.Get(key);
  if (found == nullptr) return DataNotFound;
  const ReflectSessionFactoryRef factory = *found;
  factory->SetFullyAttached(false);
  factory->AboutToDetachFromServer();
  // Kept alive until the end of the cycle: the factory may be the caller.
  (void)retiredFactories_.AddTail(factory);
  (void)factories_.Remove(key);
  if (!IsFactoryInstalled(factory.get())) factory->SetOwner(nullptr);
  (void)listeningSockets_.Remove(key);
  (void)acceptResumeTimes_.Remove(key);
  return StatusOK;
}

bool ReflectServer::IsFactoryInstalled(const ReflectSessionFactory* factory) const {
  for (auto it = factories_.GetIterator(); it.HasData(); ++it) {
    if (it.GetValue().get() == factory) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Adding, attaching and retiring sessions

Status ReflectServer::AddNewSession(const AbstractReflectSessionRef& session,
                                    const ConstSocketRef& socket) {
  if (!session) return BadArgument;
  AbstractReflectSession& s = *session;
  s.SetOwner(this);  // the session may use the server from here on

  const ConstSocketRef sessionSocket = socket ? socket : s.CreateDefaultSocket();
  if (sessionSocket) {
    if (!s.GetGateway()) {
      s.SetGateway(s.CreateGateway());
      if (!s.GetGateway()) {
        s.SetOwner(nullptr);
        return Status("CreateGateway() returned NULL");
      }
    }
    const AbstractMessageIOGatewayRef gateway = s.GetGateway();
    if (!gateway->GetDataIO()) {
      const DataIORef dataIO = s.CreateDataIO(sessionSocket);
      if (!dataIO) {
        s.SetOwner(nullptr);
        return Status("CreateDataIO() returned NULL");
      }
      gateway->SetDataIO(dataIO);
      s.SetGateway(gateway);  // reads the data I/O's output-stall limit
    }
  }

  if (s.hostName_.IsEmpty()) {
    const ConstSocketRef readSocket = s.GetSessionReadSelectSocket();
    if (!readSocket) {
      s.hostName_ = s.GenerateHostName(INVALID_IP_ADDRESS, kUnknownHostName);
    } else {
      const IPAddress peer = GetPeerIPAddress(readSocket, true);
      s.hostName_ = s.GenerateHostName(peer, DefaultHostNameFor(peer));
    }
  }

  const Status status = AttachNewSession(session);
  if (status.IsError()) s.SetOwner(nullptr);
  return status;
}

Status ReflectServer::AttachNewSession(const AbstractReflectSessionRef& session) {
  if (!session) return BadArgument;
  AbstractReflectSession& s = *session;
  const String idText = s.GetSessionIDString();
  if (sessions_.Put(idText, session).IsError() ||
      sessionsByNumber_.Put(s.GetSessionID(), session).IsError()) {
    (void)sessions_.Remove(idText);
    (void)sessionsByNumber_.Remove(s.GetSessionID());
    return OutOfMemory;
  }

  // In the tables already: the session finds itself there while it attaches.
  s.SetOwner(this);
  const Status status = s.AttachedToServer();
  if (status.IsOK()) {
    s.SetFullyAttached(true);
    if (loggingEnabled_) {
      KIT_LOG(LogLevel::Debug, "New %s (%u total)\n", s.GetSessionDescriptionString().Cstr(),
              sessions_.GetNumItems());
    }
    return StatusOK;
  }

  s.AboutToDetachFromServer();
  (void)s.DoOutput(kUnlimitedBytes);  // sends what it queued, if the socket takes it at once
  LowerUnpaidOutput(s, 0);
  if (loggingEnabled_) {
    KIT_LOG(LogLevel::Debug, "%s aborted startup [%s] (%u left)\n",
            s.GetSessionDescriptionString().Cstr(), status.GetText(),
            sessions_.GetNumItems() - 1);
  }
  s.SetOwner(nullptr);
  (void)sessions_.Remove(idText);
  (void)sessionsByNumber_.Remove(s.GetSessionID());
  return status;
}

Status ReflectServer::AddNewConnectSession(const AbstractReflectSessionRef& session,
                                           const IPAddressAndPort& destination,
                                           uint64_t autoReconnectDelay,
                                           uint64_t maxAsyncConnectPeriod) {
  if (!session) return BadArgument;
  if (computerIsAboutToSleep_) {
    const Status status = AddNewDormantConnectSession(session, destination, autoReconnectDelay,
                                                      maxAsyncConnectPeriod);
    if (status.IsOK()) (void)reconnectOnWake_.Put(session->GetSessionIDString(), true);
    return status;
  }

  AbstractReflectSession& s = *session;
  bool isReady = false;
  ConstSocketRef socket = StartAsyncConnect(destination, isReady);
  const bool connectStarted = static_cast<bool>(socket);
  if (!connectStarted) {
    // The connect failed at once. The session still gets a channel, already closed at the far
    // end: its first read fails and DisconnectSession plans its reconnect.
    ConstSocketRef farEnd;
    const Status pairStatus = CreateSocketPair(socket, farEnd);
    if (pairStatus.IsError()) return pairStatus;
    isReady = false;
  }
  s.connected_ = isReady;

  s.connectTo_ = destination;
  s.reconnectViaTCP_ = true;
  s.peerConnection_ = true;
  s.peerAddress_ = destination.GetIPAddress();
  s.maxAsyncConnectPeriod_ = maxAsyncConnectPeriod;
  s.InvalidatePulseTime(true);
  s.SetConnectingAsync(connectStarted && !isReady);
  s.hostName_ = s.GenerateHostName(destination.GetIPAddress(),
                                   DefaultHostNameFor(destination.GetIPAddress()));

  const Status status = AddNewSession(session, socket);
  if (status.IsError()) {
    s.peerConnection_ = false;
    s.peerAddress_ = IPAddress();
    s.connectTo_ = IPAddressAndPort();
    s.hostName_.Clear();
    s.connected_ = false;
    s.SetConnectingAsync(false);
    return status;
  }

  if (autoReconnectDelay != TIME_NEVER) {
    s.autoReconnectDelay_ = autoReconnectDelay;
    s.InvalidatePulseTime(true);
  }
  if (isReady) {
    s.wasConnected_ = true;
    s.AsyncConnectCompleted();
  }
  s.expendable_ = true;
  return StatusOK;
}

Status ReflectServer::AddNewDormantConnectSession(const AbstractReflectSessionRef& session,
                                                  const IPAddressAndPort& destination,
                                                  uint64_t autoReconnectDelay,
                                                  uint64_t maxAsyncConnectPeriod) {
  if (!session) return BadArgument;
  AbstractReflectSession& s = *session;
  s.connectTo_ = destination;
  s.reconnectViaTCP_ = true;
  s.peerConnection_ = true;
  s.peerAddress_ = destination.GetIPAddress();
  s.hostName_ = s.GenerateHostName(destination.GetIPAddress(),
                                   DefaultHostNameFor(destination.GetIPAddress()));

  const Status status = AddNewSession(session, ConstSocketRef());
  if (status.IsError()) {
    s.peerConnection_ = false;
    s.peerAddress_ = IPAddress();
    s.connectTo_ = IPAddressAndPort();
    s.hostName_.Clear();
    return status;
  }

  if (autoReconnectDelay != TIME_NEVER) {
    s.autoReconnectDelay_ = autoReconnectDelay;
    s.InvalidatePulseTime(true);
  }
  s.maxAsyncConnectPeriod_ = maxAsyncConnectPeriod;
  s.InvalidatePulseTime(true);
  return StatusOK;
}

Status ReflectServer::DoAccept(const IPAddressAndPort& factoryInfo,
                               const ConstSocketRef& listeningSocket,
                               ReflectSessionFactory* factory) {
  IPAddress localInterface;
  const ConstSocketRef socket = AcceptConnection(listeningSocket, &localInterface);
  if (!socket) {
    LogAcceptFailed(LogLevel::Debug, "Accept() failed", nullptr, factoryInfo);
    if (HasPendingConnection(listeningSocket)) RestListeningSocket(factoryInfo, socket.GetStatus());
    return Status("Accept() failed");
  }
  const IPAddressAndPort acceptedOn(localInterface, factoryInfo.GetPort());

  const IPAddress peer = GetPeerIPAddress(socket, true);
  if (!peer.IsValid()) {
    LogAcceptFailed(LogLevel::Debug, "GetPeerIPAddress() failed", nullptr, acceptedOn);
    return Status("GetPeerIPAddress() failed");
  }

  (void)LimitUnsentStreamOutput(socket, kMaxUnsentSocketBytes);
  const String peerText = peer.ToString();
  const AbstractReflectSessionRef session =
      factory != nullptr ? factory->CreateSession(peerText, acceptedOn) : AbstractReflectSessionRef();
  if (!session) {
    LogAcceptFailed(LogLevel::Debug, "Session creation denied", peerText.Cstr(), acceptedOn);
    return factory != nullptr ? AccessDenied : GenericError;
  }

  AbstractReflectSession& s = *session;
  s.expendable_ = true;
  s.acceptedAt_ = factoryInfo;
  s.connected_ = true;
  s.peerConnection_ = true;
  // The budget's key: the address as the socket gives it, so that loopback peers are not all
  // taken for the machine's own address.
  s.peerAddress_ = GetPeerIPAddress(socket, false);
  const Status status = AddNewSession(session, socket);
  if (status.IsError()) {
    s.connected_ = false;
    s.acceptedAt_ = IPAddressAndPort();
    s.peerConnection_ = false;
    s.peerAddress_ = IPAddress();
    return status;  // the connection closes with the session
  }
  s.wasConnected_ = true;
  return StatusOK;
}

// A connection still waits after the failed accept (no descriptors left, say): retrying at once
// would only fail again.
void ReflectServer::RestListeningSocket(const IPAddressAndPort& factoryInfo, const Status& error) {
  const uint64_t now = GetMonotonicMicros();
  (void)acceptResumeTimes_.Put(factoryInfo, SaturatingTimeAdd(now, kAcceptRetryDelay));
  uint64_t numFailed = 0;
  if (!acceptErrorLog_.Count(now, &numFailed)) return;
  const String reason = String::Format(
      "Accept() failed [%s] (%llu times since the last such line), retrying in %llu ms",
      error.GetText(), static_cast<unsigned long long>(numFailed),
      static_cast<unsigned long long>(kAcceptRetryDelay / 1000));
  LogAcceptFailed(LogLevel::Error, reason.Cstr(), nullptr, factoryInfo);
}

bool ReflectServer::DisconnectSession(AbstractReflectSession& session) {
  // Held for the call: ClientConnectionClosed may end the session.
  const AbstractReflectSessionRef keepAlive(&session);
  session.SetConnectingAsync(false);
  session.connected_ = false;
  session.reconnected_ = false;
  // Stall timing starts afresh with the next connection.
  session.outputPendingSince_ = 0;

  const AbstractMessageIOGatewayRef oldGateway = session.GetGateway();
  const DataIORef oldDataIO = oldGateway ? oldGateway->GetDataIO() : DataIORef();

  const bool dropSession = session.ClientConnectionClosed();
  if (dropSession) {
    if (const DataIORef dataIO = session.GetDataIO()) dataIO->Shutdown();
    AddLameDuckSession(&session);
  } else if (!session.reconnected_ && session.GetGateway() == oldGateway &&
             session.GetDataIO() == oldDataIO && oldDataIO) {
    // The session waits for its reconnect time without a socket.
    oldDataIO->Shutdown();
  }
  return dropSession;
}

void ReflectServer::AddLameDuckSession(const AbstractReflectSessionRef& session) {
  if (!session) return;
  if (lameDucks_.Put(session->GetSessionIDString(), session).IsError() && loggingEnabled_) {
    KIT_LOG(LogLevel::CriticalError,
            "Server:  AddLameDuckSession() failed [%s], I'm REALLY in trouble!  Aggh!\n",
            OutOfMemory.GetText());
  }
}

void ReflectServer::AddLameDuckSession(AbstractReflectSession* session) {
  if (session == nullptr) return;
  const AbstractReflectSessionRef* inTable = sessions_.Get(session->GetSessionIDString());
  if (inTable != nullptr && inTable->get() == session) AddLameDuckSession(*inTable);
}

void ReflectServer::DetachSession(const AbstractReflectSessionRef& session) {
  AbstractReflectSession& s = *session;
  s.SetFullyAttached(false);
  s.AboutToDetachFromServer();
  (void)s.DoOutput(kUnlimitedBytes);  // a last chance to send what is queued
  LowerUnpaidOutput(s, 0);  // what waited for it no longer holds its writers
}

Status ReflectServer::ClearLameDucks() {
  retiredFactories_.Clear();
  // Sessions that become lame ducks meanwhile (ended by a detaching session) are cleared too.
  while (lameDucks_.HasItems()) {
    const String idText = *lameDucks_.GetFirstKey();
    const AbstractReflectSessionRef session = *lameDucks_.GetFirstValue();
    const AbstractReflectSessionRef* inTable = sessions_.Get(idText);
    if (inTable != nullptr && *inTable == session) {
      DetachSession(session);
      if (loggingEnabled_) {
        KIT_LOG(LogLevel::Debug, "Closed %s (%u left)\n",
                session->GetSessionDescriptionString().Cstr(), sessions_.GetNumItems() - 1);
      }
      session->SetOwner(nullptr);
      (void)sessions_.Remove(idText);
      (void)sessionsByNumber_.Remove(session->GetSessionID());
      if (session->peerConnection_) ++numPeersLetGoSinceRelease_;
    }
    (void)lameDucks_.Remove(idText);
  }
  ReleaseFreedMemoryIfDue(GetMonotonicMicros());
  return keepGoing_ ? StatusOK : GenericError;
}

void ReflectServer::ReleaseFreedMemoryIfDue(uint64_t now) {
  if (numPeersLetGoSinceRelease_ == 0) return;
  if (numFreeMemoryReleases_ > 0 && now < lastFreeMemoryRelease_ + kFreeMemoryReleaseInterval) {
    return;  // the loop wakes for it (RunEventLoopCycle)
  }
  // Given back while the loop is idle, in pieces, its slow part on the releaser's own thread.
  memoryReleaser_.Request();
  numPeersLetGoSinceRelease_ = 0;
  lastFreeMemoryRelease_ = now;
  ++numFreeMemoryReleases_;
}

uint32_t ReflectServer::DumpBoggedSessions() {
  uint32_t numAborted = 0;
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = it.GetValue();
    if (!session || !session->IsExpendable() || !session->GetGateway()) continue;
    const Queue<MessageRef>& queue = session->GetGateway()->GetOutgoingMessageQueue();
    uint64_t queuedBytes = 0;
    for (uint32_t i = 0; i < queue.GetNumItems(); ++i) {
      if (queue[i]) queuedBytes += queue[i]->FlattenedSize();
    }
    if (queuedBytes <= kMaxBoggedOutputBytes) continue;
    if (loggingEnabled_) {
      KIT_LOG(LogLevel::CriticalError, "Low Memory!  Aborting %s to get some back!\n",
              session->GetSessionDescriptionString().Cstr());
    }
    AddLameDuckSession(session);
    ++numAborted;
  }
  return numAborted;
}

Status ReflectServer::ReplaceSession(const AbstractReflectSessionRef& newSession,
                                     AbstractReflectSession* oldSession) {
  if (!newSession || oldSession == nullptr) return BadArgument;
  AbstractReflectSession& s = *newSession;
  s.SetGateway(oldSession->GetGateway());
  s.hostName_ = oldSession->hostName_;
  s.acceptedAt_ = oldSession->acceptedAt_;
  // The connection stays its peer's: what it owes stays on the peer's address.
  s.peerConnection_ = oldSession->peerConnection_;
  s.peerAddress_ = oldSession->peerAddress_;

  const Status status = AttachNewSession(newSession);
  if (status.IsError()) {
    s.SetGateway(AbstractMessageIOGatewayRef());
    s.hostName_.Clear();
    s.acceptedAt_ = IPAddressAndPort();
    s.peerConnection_ = false;
    s.peerAddress_ = IPAddress();
    return status;
  }
  oldSession->SetGateway(AbstractMessageIOGatewayRef());
  AddLameDuckSession(oldSession);
  return StatusOK;
}

void ReflectServer::Cleanup() {
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    const String idText = it.GetKey();
    const AbstractReflectSessionRef session = it.GetValue();
    if (session) {
      DetachSession(session);
      session->SetOwner(nullptr);
    }
    (void)lameDucks_.Put(idText, session);
    (void)sessions_.Remove(idText);
    if (session) (void)sessionsByNumber_.Remove(session->GetSessionID());
  }
  (void)RemoveAcceptFactory(0, INVALID_IP_ADDRESS);
  watchedListeners_.clear();
  lameDucks_.Clear();
  retiredFactories_.Clear();
}

// ---------------------------------------------------------------------------------------------
// The event loop

Status ReflectServer::ServerProcessLoop() {
  startTime_ = GetMonotonicMicros();
  if (loggingEnabled_) LogStartupBanner();

  const SignalHandlerInstaller installer = GetSignalHandlerInstallerSlot().load();
  if (installer != nullptr && GetMainThreadCatchSignals() && IsCurrentThreadMainThread()) {
    const Status installStatus = installer(*this);
    if (installStatus.IsError()) return installStatus;
  }

  const Status readyStatus = ReadyToRun();
  if (readyStatus.IsError()) {
    if (loggingEnabled_) {
      KIT_LOG(LogLevel::CriticalError, "Server:  ReadyToRun() failed [%s], aborting.\n",
              readyStatus.GetText());
    }
    return readyStatus;
  }
  if (loggingEnabled_ && IsLogLevelEnabled(LogLevel::Debug)) LogListeningPorts();

  policies_.Clear();
  // Every gateway this loop serves inflates within the server's budget.
  const InflationBudget::Scope inflationScope(inflationBudget_.get());
  if (ClearLameDucks().IsOK()) {
    while (true) {
      const Status waitStatus = RunEventLoopCycle();
      if (waitStatus.IsError()) {
        if (loggingEnabled_) {
          KIT_LOG(LogLevel::CriticalError, "WaitForEvents() failed, aborting! [%s]\n",
                  waitStatus.GetText());
        }
        (void)ClearLameDucks();
        policies_.Clear(true);
        return waitStatus;
      }
      if (ClearLameDucks().IsError()) break;  // EndServer was called
    }
  }
  (void)ClearLameDucks();
  policies_.Clear(true);
  return StatusOK;
}

void ReflectServer::LogStartupBanner() const {
  KIT_LOG(LogLevel::Debug, "This %s server was compiled on %s %s\n", GetServerName(), __DATE__,
          __TIME__);
  KIT_LOG(LogLevel::Debug, "The server was compiled with KIT version %s.  IPv6 support is %s.\n",
          kKitVersion, "enabled");
  KIT_LOG(LogLevel::Debug, "This server's session ID is %llu.\n",
          static_cast<unsigned long long>(serverSessionID_));
}

void ReflectServer::LogListeningPorts() const {
  if (factories_.IsEmpty()) {
    KIT_LOG(LogLevel::Debug, "Server is not listening on any ports.\n");
    return;
  }
  bool listensOnAllInterfaces = false;
  for (auto it = factories_.GetIterator(); it.HasData(); ++it) {
    const IPAddressAndPort& key = it.GetKey();
    if (key.GetIPAddress() == INVALID_IP_ADDRESS) {
      listensOnAllInterfaces = true;
      KIT_LOG(LogLevel::Debug, "%s is listening on port %u on all network interfaces.\n",
              GetServerName(), static_cast<unsigned>(key.GetPort()));
    } else {
      KIT_LOG(LogLevel::Debug, "%s is listening on port %u on network interface %s\n",
              GetServerName(), static_cast<unsigned>(key.GetPort()),
              key.GetIPAddress().ToString().Cstr());
    }
  }
  if (!listensOnAllInterfaces) return;

  // IPv4 and IPv6, loopback or not, enabled.
  constexpr GNIIFlags kListedInterfaces(0x1F);
  Queue<NetworkInterfaceInfo> interfaces;
  const Status status = GetNetworkInterfaces(interfaces, kListedInterfaces);
  if (status.IsError() || interfaces.IsEmpty()) {
    KIT_LOG(LogLevel::Error,
            "Could not retrieve this server's network interface addresses list. [%s]\n",
            status.GetText());
    return;
  }
  KIT_LOG(LogLevel::Debug, "This host's network interface addresses are as follows:\n");
  for (uint32_t i = 0; i < interfaces.GetNumItems(); ++i) {
    KIT_LOG(LogLevel::Debug, "- %s (%s)\n", interfaces[i].GetLocalAddress().ToString().Cstr(),
            interfaces[i].GetName().Cstr());
  }
}

Status ReflectServer::RunEventLoopCycle() {
  if (inflationBudget_) inflationBudget_->BeginCycle();
  EventLoopCycleBegins();
  uint64_t wakeUpTime = TIME_NEVER;
  const uint64_t cycleTime = GetMonotonicMicros();
  peerBudget_.Settle(cycleTime);

  // Registration: every socket that wants attention, every pulse node's time.
  RegisterFactories(cycleTime, wakeUpTime);
  uint32_t numPeerSessions = 0;
  inputRests_.BeginCycle();
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = it.GetValue();
    if (!session) continue;
    RegisterSession(*session, cycleTime, wakeUpTime);
    if (session->peerConnection_) ++numPeerSessions;
  }
  numPeerSessions_ = numPeerSessions;
  if (numPeersLetGoSinceRelease_ > 0) {
    wakeUpTime = std::min(wakeUpTime,
                          SaturatingTimeAdd(lastFreeMemoryRelease_, kFreeMemoryReleaseInterval));
  }
  inputRests_.Log(cycleTime, peerBudget_, writerHolds_, numPeerSessions_);
  // Dropped Messages not told yet are told by the end of their second, also in a quiet spell.
  admission_.LogPendingRefused(cycleTime);
  wakeUpTime = std::min(wakeUpTime, admission_.GetPendingRefusedTime());
  AskPulseTime(*this, cycleTime, wakeUpTime);
  if (policies_.HasItems()) ApplyPolicyBudgets(cycleTime, wakeUpTime);
  wakeUpTime = std::min(wakeUpTime, memoryReleaser_.GetStepTime());

  const uint64_t waitStart = GetMonotonicMicros();
  const Status waitStatus = waitSet_.WaitForEvents(wakeUpTime);
  if (waitStatus.IsError()) {
    waitSet_.DropAnswers();
    watchedListeners_.clear();
    return waitStatus;
  }
  SetCycleStartTime(GetMonotonicMicros());
  // Freed memory goes back in pieces while the loop finds nothing to do (FreeMemoryReleaser).
  memoryReleaser_.LoopWaited(waitStart, GetCycleStartTime());
  turnWatch_.BeginTurn(ReadTurnClock());

  // Service, in table order.
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = it.GetValue();
    if (!session) continue;
    turnWatch_.MarkLoop(ReadTurnClock());
    ServeSession(session);
    LoopTurnWatch::Cause cause;
    cause.isSession = true;
    cause.what = session->GetWorkWhatCode();
    cause.peer = session->GetPeerAddress();
    turnWatch_.Mark(ReadTurnClock(), cause);
  }
  inputRests_.EndService();
  // After every session's input: what they queued for each other is known now.
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    // Held only for a session over its limit, whose disconnection runs its callbacks.
    if (IsOverOutgoingQueueLimit(it.GetValue())) {
      const AbstractReflectSessionRef session = it.GetValue();
      CheckOutgoingQueueLimit(*session);
    }
  }
  for (AbstractReflectSession* s : outputBounds_.Check(sessions_, lameDucks_)) {
    s->GetGateway()->ClearOutgoingMessages();
    (void)DisconnectSession(*s);
  }
  if (policies_.HasItems()) EndPolicyCycles();
  const uint64_t now = GetMonotonicMicros();
  if (now >= GetAggregatePulseTime()) PulseAux(now);
  policies_.Clear();
  ServeFactories();
  EndTurn();
  EventLoopCycleEnds();
  // Only now may the sockets of this cycle's wait close (see the constructor).
  waitSet_.DropAnswers();
  return StatusOK;
}

namespace {

// A what code as its four characters when they are all printable, else as a number.
String WhatCodeText(uint32_t what) {
  char text[5] = {};
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((what >> (24 - 8 * i)) & 0xFF);
    if (c < 0x20 || c > 0x7E) return String::Format("%u", what);
    text[i] = c;
  }
  return String::Format("'%s'", text);
}

}  // namespace

void ReflectServer::EndTurn() {
  if (!turnWatch_.EndTurn(ReadTurnClock(), GetMonotonicMicros()) || !turnWatch_.ShouldLog() ||
      !loggingEnabled_) {
    return;
  }
  const LoopTurnWatch::Cause& cause = turnWatch_.GetCause();
  const String by = cause.isSession ? String::Format("a %s Message from %s",
                                                     WhatCodeText(cause.what).Cstr(),
                                                     cause.peer.ToString().Cstr())
                                    : String("the loop's own work");
  KIT_LOG(LogLevel::Warning,
          "Long loop turn: %llu ms of the loop's CPU time, %llu ms of it for %s "
          "(%u long turns since the last such line).\n",
          static_cast<unsigned long long>(turnWatch_.GetTurnMicros() / 1000),
          static_cast<unsigned long long>(turnWatch_.GetCauseMicros() / 1000), by.Cstr(),
          turnWatch_.GetNumLongTurnsToTell());
}

void ReflectServer::Watch(const ConstSocketRef& socket, WatchKind kind) {
  Status status;
  switch (kind) {
    case WatchKind::Read:
      status = waitSet_.WatchForRead(socket);
      break;
    case WatchKind::Write:
      status = waitSet_.WatchForWrite(socket);
      break;
    case WatchKind::Exception:
      status = waitSet_.WatchForException(socket);
      break;
    case WatchKind::HangUp:
      status = waitSet_.WatchForHangUp(socket);
      break;
  }
  (void)status;  // an unwatchable socket simply shows no events
}

void ReflectServer::RegisterFactories(uint64_t cycleTime, uint64_t& wakeUpTime) {
  watchedListeners_.clear();
  for (auto it = factories_.GetIterator(); it.HasData(); ++it) {
    const ReflectSessionFactoryRef factory = it.GetValue();
    // Nearly always empty: a key is hashed only while some listening socket rests.
    const uint64_t* resumeTime =
        acceptResumeTimes_.HasItems() ? acceptResumeTimes_.Get(it.GetKey()) : nullptr;
    if (resumeTime != nullptr && cycleTime < *resumeTime) {
      if (*resumeTime < wakeUpTime) wakeUpTime = *resumeTime;
    } else if (factory->IsReadyToAcceptSessions()) {
      if (resumeTime != nullptr) (void)acceptResumeTimes_.Remove(it.GetKey());
      const ConstSocketRef* socket = listeningSockets_.Get(it.GetKey());
      if (socket != nullptr && IsWatchable(*socket)) {
        Watch(*socket, WatchKind::Read);
        watchedListeners_.push_back(*socket);
      }
    }
    AskPulseTime(*factory, cycleTime, wakeUpTime);
  }
}

void ReflectServer::RegisterSession(AbstractReflectSession& s, uint64_t cycleTime,
                                    uint64_t& wakeUpTime) {
  s.inputBudget_ = 0;
  s.outputBudget_ = 0;
  // The gateway and the sockets are the session's own members, looked up again after every
  // callback (instead of held by extra references, a cost every cycle pays for every session).
  if (s.GetGateway()) {
    if (IsWatchable(s.GetSessionReadSelectSocket()) && !s.IsConnectingAsync()) {
      s.inputBudget_ = CheckPolicy(
          s.inputPolicy_, PolicyClient{s.IsReadyForInput() ? &s : nullptr, true}, cycleTime);
      if (s.inputBudget_ != 0 && s.peerConnection_ &&
          inputRests_.IsResting(s, peerBudget_.IsUnlimited(), HoldsInflationRoom(s), cycleTime,
                                wakeUpTime)) {
        s.inputBudget_ = 0;
        // Its close is still seen (within the cycle), and it is let go at once.
        Watch(s.GetSessionReadSelectSocket(), WatchKind::HangUp);
      }
      if (s.inputBudget_ != 0) Watch(s.GetSessionReadSelectSocket(), WatchKind::Read);
      // Input in hand is served this cycle whether or not the socket shows more; a peer's that
      // waits on its budget goes with its peer's close, not forwarded after it.
      if (s.inputBudget_ != 0 && s.HasBufferedInput()) {
        wakeUpTime = cycleTime;
        if (s.peerConnection_ && !peerBudget_.IsUnlimited()) {
          Watch(s.GetSessionReadSelectSocket(), WatchKind::HangUp);
        }
      }
    }

    if (IsWatchable(s.GetSessionWriteSelectSocket())) {
      bool timeTheStall = true;
      if (s.IsConnectingAsync()) {
        // A failed connect shows as an exception on some platforms, as writability on others.
        const ConstSocketRef& writeSocket = s.GetSessionWriteSelectSocket();
        Watch(writeSocket, WatchKind::Exception);
        Watch(writeSocket, WatchKind::Write);
      } else {
        s.outputBudget_ = CheckPolicy(
            s.outputPolicy_, PolicyClient{s.HasBytesToOutput() ? &s : nullptr, false}, cycleTime);
        s.outputBudget_ = PacedOutputBudget(s, s.outputBudget_, &wakeUpTime);
        if (s.outputBudget_ == 0) {
          s.outputPendingSince_ = 0;
          timeTheStall = false;
        } else {
          Watch(s.GetSessionWriteSelectSocket(), WatchKind::Write);
        }
      }
      if (timeTheStall) {
        if (s.outputPendingSince_ == 0) s.outputPendingSince_ = cycleTime;
        if (s.outputStallLimit_ != TIME_NEVER) {
          const uint64_t stallTime = SaturatingTimeAdd(s.outputPendingSince_, s.outputStallLimit_);
          if (stallTime < wakeUpTime) wakeUpTime = stallTime;
        }
      }
    }
    if (const AbstractMessageIOGatewayRef& gateway = s.GetGateway()) {
      AskPulseTime(*gateway, cycleTime, wakeUpTime);
    }
  }
  AskPulseTime(s, cycleTime, wakeUpTime);
}

void ReflectServer::ApplyPolicyBudgets(uint64_t cycleTime, uint64_t& wakeUpTime) {
  for (auto it = sessions_.GetIterator(); it.HasData(); ++it) {
    const AbstractReflectSessionRef session = it.GetValue();
    if (!session) continue;
    AbstractReflectSession& s = *session;
    if (s.inputPolicy_ && s.inputBudget_ != 0) {
      s.inputBudget_ = s.inputPolicy_->GetTransferBudget(PolicyClient{&s, true});
    }
    if (s.outputPolicy_ && s.outputBudget_ != 0) {
      s.outputBudget_ = s.outputPolicy_->GetTransferBudget(PolicyClient{&s, false});
    }
  }
  for (auto it = policies_.GetIterator(); it.HasData(); ++it) {
    AskPulseTime(*it.GetValue(), cycleTime, wakeUpTime);
  }
}

uint32_t ReflectServer::CheckPolicy(const AbstractSessionIOPolicyRef& policy,
                                    const PolicyClient& client, uint64_t now) {
  if (policy) {
    (void)policies_.Put(policy.get(), policy);
    if (client.session == nullptr) return 0;
    if (!policy->cycleBegun_) {
      policy->SetCycleStartTime(now);
      policy->BeginCycle(now);
      policy->cycleBegun_ = true;
    }
  }
  if (client.session == nullptr) return 0;
  if (policy && !policy->MayTransfer(client)) return 0;
  return kUnlimitedBytes;
}

void ReflectServer::ServeSession(const AbstractReflectSessionRef& session) {
  AbstractReflectSession& s = *session;
  PulseIfDue(s);
  // Looked up after the session's pulse, which may have given it a gateway; held only while it
  // pulses (which may take it from the session).
  if (const AbstractMessageIOGatewayRef& gateway = s.GetGateway()) {
    gateway->SetCycleStartTime(GetMonotonicMicros());
    const uint64_t now = gateway->GetCycleStartTime();
    if (now >= gateway->GetAggregatePulseTime()) {
      const AbstractMessageIOGatewayRef pulsed = gateway;
      pulsed->PulseAux(now);
    }
  }

  // A connection its input ended gets no output call: its stream is gone, and a second
  // disconnection would report the loss twice.
  if (ServeSessionInput(s)) return;
  if (IsWatchable(s.GetSessionWriteSelectSocket())) {
    ServeSessionOutput(session);
  } else {
    WarnAboutQueueWithoutSocket(s);
  }
}

bool ReflectServer::ServeSessionInput(AbstractReflectSession& s) {
  {
    const ConstSocketRef& readSocket = s.GetSessionReadSelectSocket();
    if (!IsWatchable(readSocket)) return false;
    if (waitSet_.HasHungUp(readSocket)) {
      // Input it sent and the loop never read goes with it; what it owes stays on its address.
      if (!DisconnectSession(s) && loggingEnabled_) {
        KIT_LOG(LogLevel::Debug,
                "Connection for %s was closed by its peer while its input waited on its budget.\n",
                s.GetSessionDescriptionString().Cstr());
      }
      return true;
    }
    if (!waitSet_.IsReadable(readSocket) && (s.inputBudget_ == 0 || !s.HasBufferedInput())) {
      return false;
    }
  }

  uint32_t maxBytes = std::min(s.inputBudget_, kMaxInputBytesPerCycle);
  if (!admission_.BeginRead(s, numPeerSessions_, maxBytes)) return false;
  const IoResult result = s.DoInput(s, maxBytes);
  admission_.EndRead();
  Status status = result.GetStatus();
  if (result.IsOK()) {
    if (s.inputPolicy_) {
      s.inputPolicy_->RecordTransfer(PolicyClient{&s, true},
                                     static_cast<uint32_t>(result.GetByteCount()));
    }
    // A call that read bytes and then lost the stream (a frame that cannot be trusted) succeeds;
    // the connection still ends now, not at the peer's next input, which may never come.
    if (!IsGatewayHosed(s)) return false;
    status = IOError;
  }
  const bool wasConnecting = s.IsConnectingAsync();
  if (!DisconnectSession(s) && loggingEnabled_) {
    KIT_LOG(LogLevel::Debug, "Connection for %s %s (read error: %s).\n",
            s.GetSessionDescriptionString().Cstr(), wasConnecting ? "failed" : "was severed",
            status.GetText());
  }
  return true;
}

bool ReflectServer::IsGatewayHosed(const AbstractReflectSession& session) {
  const AbstractMessageIOGatewayRef& gateway = session.GetGateway();
  return gateway && gateway->IsHosed();
}

void ReflectServer::ServeSessionOutput(const AbstractReflectSessionRef& session) {
  AbstractReflectSession& s = *session;
  // The wait's answers, taken before anything runs that could replace the session's socket.
  const ConstSocketRef& writeSocket = s.GetSessionWriteSelectSocket();
  const bool writable = waitSet_.IsWritable(writeSocket);
  const bool exception = waitSet_.HasException(writeSocket);
  Status status;
  int32_t numBytes = 0;
  // A session that had nothing to send when the cycle began (so its socket was not watched for
  // writing) but queued output during this cycle's input, typically a reply, sends it now: the
  // socket nearly always has room, and waiting for the next wait would cost a whole cycle per
  // round trip. A policy's budget is granted only at registration, so policed sessions wait.
  const bool gainedOutput = s.outputBudget_ == 0 && !s.outputPolicy_ && !s.IsConnectingAsync() &&
                            !writable && s.HasBytesToOutput();
  if (writable || gainedOutput) {
    if (s.IsConnectingAsync()) {
      status = FinalizeAsyncConnect(session);
      if (status.IsError()) numBytes = -1;
    } else if (const uint32_t budget =
                   PacedOutputBudget(s, gainedOutput ? kUnlimitedBytes : s.outputBudget_, nullptr);
               budget == 0) {
      // Its address has still to pay for what it was given (since the cycle began): not a stall.
      s.outputPendingSince_ = 0;
    } else {
      const IoResult result = s.DoOutput(budget);
      status = result.GetStatus();
      numBytes = result.GetByteCount();
      if (numBytes > 0) ChargeWrittenOutput(s, static_cast<uint64_t>(numBytes));
      if (status.IsOK() && s.outputPolicy_) {
        s.outputPolicy_->RecordTransfer(PolicyClient{&s, false}, static_cast<uint32_t>(numBytes));
      }
      // Bytes went out, then a frame could not be built: nothing more can follow on this stream.
      if (status.IsOK() && IsGatewayHosed(s)) status = BadObject;
    }
  }
  if (exception) status = Status("asynchronous TCP connection failed");

  if (status.IsError()) {
    const bool wasConnecting = s.IsConnectingAsync();
    if (!DisconnectSession(s) && loggingEnabled_) {
      KIT_LOG(LogLevel::Debug, "Connection for %s %s (write error: %s).\n",
              s.GetSessionDescriptionString().Cstr(), wasConnecting ? "failed" : "was severed",
              status.GetText());
    }
    return;
  }
  if (s.outputPendingSince_ != 0) CheckOutputStall(s, numBytes);
}

void ReflectServer::NoteBytesQueuedFor(AbstractReflectSession& receiver, uint64_t numBytes) {
  uint64_t heldForReader = 0;
  receiver.unpaidOutputBytes_ += admission_.NoteBytesQueuedFor(
      receiver, numBytes, receiver.unpaidOutputBytes_, heldForReader);
  const IPAddress* writer = admission_.GetReadingAddress();
  if (heldForReader > 0 && writer != nullptr) {
    writerHolds_.Hold(receiver.heldForWriters_, *writer, heldForReader);
  }
}

void ReflectServer::LowerUnpaidOutput(AbstractReflectSession& s, uint64_t unpaid) {
  // What left gives its writers' room back, the oldest first.
  if (unpaid == 0) {
    s.unpaidOutputBytes_ = 0;
    writerHolds_.ReleaseAll(s.heldForWriters_);
  } else if (unpaid < s.unpaidOutputBytes_) {
    writerHolds_.Release(s.heldForWriters_, s.unpaidOutputBytes_ - unpaid);
    s.unpaidOutputBytes_ = unpaid;
  }
}

uint32_t ReflectServer::PacedOutputBudget(AbstractReflectSession& s, uint32_t budget,
                                          uint64_t* optWakeUpTime) {
  if (budget == 0 || s.unpaidOutputBytes_ == 0) return budget;
  // A purge or a cleared queue took some of it away: nothing is owed for what is not sent.
  const AbstractMessageIOGatewayRef& gateway = s.GetGateway();
  const uint64_t queued = gateway ? gateway->GetNumOutgoingBytes() : 0;
  LowerUnpaidOutput(s, queued);
  if (s.unpaidOutputBytes_ == 0 || !s.peerConnection_ || peerBudget_.IsUnlimited()) {
    LowerUnpaidOutput(s, 0);
    return budget;
  }
  const IPAddress& address = s.peerAddress_;
  if (peerBudget_.IsPaused(address)) {
    if (optWakeUpTime != nullptr) {
      const uint64_t due = SaturatingTimeAdd(peerBudget_.GetSettlementTime(),
                                             peerBudget_.GetMicrosUntilResumed(address));
      *optWakeUpTime = std::min(*optWakeUpTime, due);
    }
    return 0;
  }
  const uint64_t room = peerBudget_.GetBurstBytes() - peerBudget_.GetDebt(address);
  return static_cast<uint32_t>(
      std::min<uint64_t>(budget, std::max<uint64_t>(room, kMinPacedOutputBytes)));
}

void ReflectServer::ChargeWrittenOutput(AbstractReflectSession& s, uint64_t numBytes) {
  if (s.unpaidOutputBytes_ == 0) return;
  const uint64_t paid = std::min(numBytes, s.unpaidOutputBytes_);
  LowerUnpaidOutput(s, s.unpaidOutputBytes_ - paid);
  if (s.peerConnection_ && !peerBudget_.IsUnlimited()) peerBudget_.Charge(s.peerAddress_, paid);
}

void ReflectServer::CheckOutputStall(AbstractReflectSession& s, int32_t numBytesWritten) {
  const uint64_t now = GetMonotonicMicros();
  if (numBytesWritten > 0 || s.outputBudget_ == 0) {
    s.outputPendingSince_ = now;
    return;
  }
  if (now <= s.outputPendingSince_ || now - s.outputPendingSince_ <= s.outputStallLimit_) return;
  // Written whether or not the server's own logging is on: a slow reader closed by the output
  // rules must be able to learn which closed it.
  KIT_LOG(LogLevel::Warning,
          "Connection for %s timed out (output stall, no data movement for %llu seconds).\n",
          s.GetSessionDescriptionString().Cstr(),
          static_cast<unsigned long long>(s.outputStallLimit_ / 1000000));
  (void)DisconnectSession(s);
}

bool ReflectServer::IsOverOutgoingQueueLimit(const AbstractReflectSessionRef& session) {
  if (!session) return false;
  const AbstractMessageIOGatewayRef& gateway = session->GetGateway();
  return gateway && gateway->GetNumOutgoingBytes() > session->GetMaxOutgoingBytes();
}

// A peer that does not read would otherwise make us hold everything sent its way.
void ReflectServer::CheckOutgoingQueueLimit(AbstractReflectSession& s) {
  const AbstractMessageIOGatewayRef gateway = s.GetGateway();
  if (!gateway || gateway->GetNumOutgoingBytes() <= s.GetMaxOutgoingBytes()) return;
  if (lameDucks_.ContainsKey(s.GetSessionIDString())) return;
  // Written whether or not the server's own logging is on: a peer that loses its connection
  // this way must be able to learn why.
  KIT_LOG(LogLevel::Warning,
          "Connection for %s closed: %llu bytes of output queued, more than its limit of %llu.\n",
          s.GetSessionDescriptionString().Cstr(),
          static_cast<unsigned long long>(gateway->GetNumOutgoingBytes()),
          static_cast<unsigned long long>(s.GetMaxOutgoingBytes()));
  // What was queued for this connection goes with it, also when the session stays to reconnect.
  gateway->ClearOutgoingMessages();
  (void)DisconnectSession(s);
}

void ReflectServer::WarnAboutQueueWithoutSocket(AbstractReflectSession& s) {
  const AbstractMessageIOGatewayRef gateway = s.GetGateway();
  if (!gateway || lameDucks_.ContainsKey(s.GetSessionIDString())) return;
  const uint32_t queued = gateway->GetOutgoingMessageQueue().GetNumItems();
  if (static_cast<uint64_t>(queued) <=
      static_cast<uint64_t>(s.outgoingCountAtLastWarning_) + kQueueGrowthWarningStep) {
    return;
  }
  if (IsLogLevelEnabled(LogLevel::Warning)) {
    const DataIORef dataIO = gateway->GetDataIO();
    const void* socketObject = dataIO ? dataIO->GetWriteSelectSocket().get() : nullptr;
    KIT_LOG(LogLevel::Warning,
            "Session [%s] has %u Messages in its outgoing-Message-Queue, but no writeable socket "
            "(gw=[%s] dio=[%s] sock=%p).  Possible resource leak?\n",
            s.GetSessionDescriptionString().Cstr(), queued, TypeNameOf(gateway.get()),
            TypeNameOf(dataIO.get()), socketObject);
  }
  s.outgoingCountAtLastWarning_ = queued;
}

void ReflectServer::EndPolicyCycles() {
  for (auto it = policies_.GetIterator(); it.HasData(); ++it) {
    AbstractSessionIOPolicy& policy = *it.GetValue();
    if (!policy.cycleBegun_) continue;
    policy.EndCycle(GetMonotonicMicros());
    policy.cycleBegun_ = false;
  }
  for (auto it = policies_.GetIterator(); it.HasData(); ++it) {
    const AbstractSessionIOPolicyRef policy = it.GetValue();
    const uint64_t now = GetMonotonicMicros();
    if (now >= policy->GetAggregatePulseTime()) policy->PulseAux(now);
  }
}

void ReflectServer::ServeFactories() {
  // Only a listening socket watched in this cycle's wait can be readable now: when none is, no
  // factory's socket needs looking up (most cycles serve sessions only).
  bool anyListenerReadable = false;
  for (const ConstSocketRef& socket : watchedListeners_) {
    anyListenerReadable = anyListenerReadable || waitSet_.IsReadable(socket);
  }
  watchedListeners_.clear();
  for (auto it = factories_.GetIterator(); it.HasData(); ++it) {
    const IPAddressAndPort key = it.GetKey();
    const ReflectSessionFactoryRef factory = it.GetValue();
    PulseIfDue(*factory);
    if (!factory->IsReadyToAcceptSessions() || !anyListenerReadable) continue;
    const ConstSocketRef* found = listeningSockets_.Get(key);
    if (found == nullptr) continue;  // removed by its own pulse
    const ConstSocketRef socket = *found;
    // One connection per cycle: the factory and its socket stay whatever happens.
    if (IsWatchable(socket) && waitSet_.IsReadable(socket)) {
      (void)DoAccept(key, socket, factory.get());
    }
  }
}

Status ReflectServer::FinalizeAsyncConnect(const AbstractReflectSessionRef& session) {
  if (!session) return BadArgument;
  AbstractReflectSession& s = *session;
  const Status status = kit::FinalizeAsyncConnect(s.GetSessionWriteSelectSocket());
  if (status.IsError()) return status;
  s.SetConnectingAsync(false);
  s.wasConnected_ = true;
  s.connected_ = true;
  s.AsyncConnectCompleted();
  return StatusOK;
}

}  // namespace kit
