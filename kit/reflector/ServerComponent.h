#ifndef KIT_REFLECTOR_SERVERCOMPONENT_H
#define KIT_REFLECTOR_SERVERCOMPONENT_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/net/Socket.h"
#include "kit/pulse/PulseNode.h"
#include "kit/support/Clock.h"
#include "kit/support/Hashtable.h"
#include "kit/support/IPAddress.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/Queue.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"
#include "kit/support/String.h"

namespace kit {

class AbstractReflectSession;
class ReflectServer;
class ReflectSessionFactory;

using AbstractReflectSessionRef = Ref<AbstractReflectSession>;
using ReflectSessionFactoryRef = Ref<ReflectSessionFactory>;

// A server's sessions by session ID text, in the order they were attached.
using ReflectSessionTable = Hashtable<String, AbstractReflectSessionRef>;
// A server's accept factories by the interface address they listen on (the invalid address:
// all interfaces) and their port, in the order they were installed.
using ReflectSessionFactoryTable = Hashtable<IPAddressAndPort, ReflectSessionFactoryRef>;

// Hands out the current value of one of the process-wide ID counters (sessions and factories
// count separately, both from 0) and increments it, under the kit's global set-up mutex, so IDs
// may be drawn on any thread. Needs a CompleteSetupSystem (asserted).
uint32_t GetNextGlobalID(uint32_t& counter);

// The base of everything a ReflectServer holds: sessions and accept factories. It knows the
// server it is attached to (at most one at a time) and reaches the server's tables and
// services through it. Every service below needs the component to be attached; calling one
// while detached is a programming error (asserted). Components live on the heap, held by Refs,
// and are used only on the thread that runs their server's loop.
//
// Attachment: the server sets the owner, calls AttachedToServer and on success marks the
// component fully attached; detachment clears that mark, calls AboutToDetachFromServer and
// clears the owner. Destroying a component that is still attached is a programming error.
class ServerComponent : public RefCountable, public PulseNode {
 public:
  ServerComponent() = default;
  ~ServerComponent() override;

  ServerComponent(const ServerComponent&) = delete;
  ServerComponent& operator=(const ServerComponent&) = delete;

  // The unqualified name of the object's most-derived class (the text after the first "::" of
  // its qualified name), cached while the component is fully attached.
  virtual const char* GetTypeName() const;
  // Called once when the server attaches the component; an error undoes the attachment.
  virtual Status AttachedToServer();
  // Called once just before the server detaches the component. Overrides call the base.
  virtual void AboutToDetachFromServer();
  // A Message from another component; the base ignores both.
  virtual void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                          void* userData);
  virtual void MessageReceivedFromFactory(ReflectSessionFactory& from, const MessageRef& msg,
                                          void* userData);

  bool IsAttachedToServer() const { return owner_ != nullptr; }
  bool IsFullyAttachedToServer() const { return fullyAttached_; }
  // The server this component is attached to; null while detached.
  ReflectServer* GetOwner() const { return owner_; }

  // --- The server's state and services (attached components only). ---
  Message& GetCentralState() const;
  const ReflectSessionTable& GetSessions() const;
  // Null references when there is no such session.
  AbstractReflectSessionRef GetSession(const String& sessionIDText) const;
  AbstractReflectSessionRef GetSession(uint32_t sessionID) const;
  const ReflectSessionFactoryTable& GetFactories() const;
  // The factory listening on port on all interfaces; null when there is none.
  ReflectSessionFactoryRef GetFactory(uint16_t port) const;
  uint64_t GetServerSessionID() const;
  uint64_t GetServerStartTime() const;
  // No memory budget is tracked: all ones, all ones and 0.
  uint64_t GetMaxNumBytes() const;
  uint64_t GetNumAvailableBytes() const;
  uint64_t GetNumUsedBytes() const;
  Status AddNewSession(const AbstractReflectSessionRef& session,
                       const ConstSocketRef& socket = ConstSocketRef());
  Status AddNewConnectSession(const AbstractReflectSessionRef& session,
                              const IPAddressAndPort& destination,
                              uint64_t autoReconnectDelay = TIME_NEVER,
                              uint64_t maxAsyncConnectPeriod = TIME_NEVER);
  Status PutAcceptFactory(uint16_t port, const ReflectSessionFactoryRef& factory,
                          const IPAddress& interfaceAddress = INVALID_IP_ADDRESS,
                          uint16_t* optRetPort = nullptr);
  Status RemoveAcceptFactory(uint16_t port,
                             const IPAddress& interfaceAddress = INVALID_IP_ADDRESS);
  // Asks the server to leave its event loop after the current cycle.
  void EndServer();

  // The first session (in table order) that is a T, or null.
  template <class T>
  Ref<T> FindFirstSessionOfType() const;
  // Appends every session that is a T, at most maxCount of them; "Out of Memory" when the queue
  // cannot grow.
  template <class T>
  Status FindSessionsOfType(Queue<AbstractReflectSessionRef>& results,
                            uint32_t maxCount = 0xFFFFFFFF) const;

 protected:
  // The owner, or the assertion with textWhenDetached.
  ReflectServer& CheckedOwner(const char* textWhenDetached) const;

 private:
  friend class ReflectServer;

  void SetOwner(ReflectServer* owner) { owner_ = owner; }
  void SetFullyAttached(bool fullyAttached) { fullyAttached_ = fullyAttached; }

  ReflectServer* owner_ = nullptr;
  bool fullyAttached_ = false;
  mutable String typeName_;
};

template <class T>
Ref<T> ServerComponent::FindFirstSessionOfType() const {
  for (auto it = GetSessions().GetIterator(); it.HasData(); ++it) {
    if (T* match = dynamic_cast<T*>(it.GetValue().get())) return Ref<T>(match);
  }
  return Ref<T>();
}

template <class T>
Status ServerComponent::FindSessionsOfType(Queue<AbstractReflectSessionRef>& results,
                                           uint32_t maxCount) const {
  uint32_t numAdded = 0;
  for (auto it = GetSessions().GetIterator(); it.HasData() && numAdded < maxCount; ++it) {
    if (dynamic_cast<T*>(it.GetValue().get()) == nullptr) continue;
    const Status status = results.AddTail(it.GetValue());
    if (status.IsError()) return status;
    ++numAdded;
  }
  return StatusOK;
}

}  // namespace kit

#endif
