/*
 * Holds the base behaviour shared by sessions and factories attached to a ReflectServer.
 * GetNextGlobalID hands out sequential IDs from a caller-chosen counter under the global mutex.
 * The attachment hooks and message callbacks do nothing by default, for subclasses to override.
 * Every server accessor goes through CheckedOwner, which asserts that owner_ is set and then
 * forwards to the owning ReflectServer's method of the same name. Because of this, none of those
 * accessors may be called before attachment or after detachment.
 */
#include "kit/reflector/ServerComponent.h"

#include <cstdlib>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"
#include "kit/support/Mutex.h"

namespace kit {

namespace {

// The qualified, readable name of a dynamic type ("audionet::AudioNetTCPSession"). The kit is
// built with GCC or Clang on every platform (MinGW on Windows), whose type names are mangled by
// the Itanium C++ ABI.
std::string ReadableTypeName(const std::type_info& type) {
  // A status of 0 means demangling worked; on any other result the raw name from type.name() is
  // used instead.
  int status = 0;
  // With a null buffer, __cxa_demangle allocates the result with malloc, so it must be released
  // with free.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  // free(nullptr) does nothing, so the failure path needs no separate check.
  std::free(demangled);
  return name;
}

}  // namespace

// The counter is passed by reference so each caller keeps its own sequence, such as one for
// factories. The post-increment makes the first ID 0, and the unsigned counter wraps to 0 after
// 4294967295.
uint32_t GetNextGlobalID(uint32_t& counter) {
  KIT_ASSERT(CompleteSetupSystem::IsActive(),
             "Please instantiate a CompleteSetupSystem object on the stack before creating any "
             "session or session-factory objects (at beginning of main() is preferred)\n");
  // When no global mutex exists, the increment runs without a lock.
  Mutex* mutex = GetGlobalMutex();
  if (mutex != nullptr) (void)mutex->Lock();
  const uint32_t id = counter++;
  if (mutex != nullptr) (void)mutex->Unlock();
  return id;
}

// A component must be detached, with owner_ back to null, before it is deleted.
ServerComponent::~ServerComponent() {
  KIT_ASSERT(owner_ == nullptr,
             "ServerComponent deleted while still attached to its ReflectServer!  Maybe you did "
             "not call Cleanup() on the ReflectServer object, or did not forward an "
             "AboutToDetachFromServer() call to your superclass's implementation?");
}

// The name loses everything up to and including the first "::". For example,
// "audionet::AudioNetTCPSession" becomes "AudioNetTCPSession", "a::b::C" becomes "b::C", and an
// unqualified name stays whole. The pointer returned refers to typeName_, so it stays valid until
// the name is recomputed or the object is destroyed.
const char* ServerComponent::GetTypeName() const {
  // While (de)attaching, the object may be seen from a constructor or destructor of a base, so
  // the name is only trusted for caching once attachment is complete.
  if (!fullyAttached_ || typeName_.IsEmpty()) {
    const std::string qualified = ReadableTypeName(typeid(*this));
    const size_t separator = qualified.find("::");
    typeName_ = String(separator == std::string::npos ? qualified
                                                      : qualified.substr(separator + 2));
  }
  return typeName_.Cstr();
}

// By default, attaching always succeeds and detaching has nothing to release.
Status ServerComponent::AttachedToServer() { return StatusOK; }

void ServerComponent::AboutToDetachFromServer() {}

void ServerComponent::MessageReceivedFromSession(AbstractReflectSession& /*from*/,
                                                 const MessageRef& /*msg*/, void* /*userData*/) {}

void ServerComponent::MessageReceivedFromFactory(ReflectSessionFactory& /*from*/,
                                                 const MessageRef& /*msg*/, void* /*userData*/) {}

// Every server accessor below uses this helper, and textWhenDetached is the assertion message
// shown when owner_ is null.
ReflectServer& ServerComponent::CheckedOwner(const char* textWhenDetached) const {
  KIT_ASSERT(owner_ != nullptr, textWhenDetached);
  return *owner_;
}

// Returns a reference into the server's own state, so changes are seen by every attached
// component.
Message& ServerComponent::GetCentralState() const {
  return CheckedOwner("Can not call GetCentralState() while not attached to the server")
      .GetCentralState();
}

const ReflectSessionTable& ServerComponent::GetSessions() const {
  return CheckedOwner("Can not call GetSessions() while not attached to the server").GetSessions();
}

AbstractReflectSessionRef ServerComponent::GetSession(const String& sessionIDText) const {
  return CheckedOwner("Can not call GetSession() while not attached to the server")
      .GetSession(sessionIDText);
}

AbstractReflectSessionRef ServerComponent::GetSession(uint32_t sessionID) const {
  return CheckedOwner("Can not call GetSession() while not attached to the server")
      .GetSession(sessionID);
}

const ReflectSessionFactoryTable& ServerComponent::GetFactories() const {
  return CheckedOwner("Can not call GetFactories() while not attached to the server")
      .GetFactories();
}

ReflectSessionFactoryRef ServerComponent::GetFactory(uint16_t port) const {
  return CheckedOwner("Can not call GetFactory() while not attached to the server")
      .GetFactory(port);
}

uint64_t ServerComponent::GetServerSessionID() const {
  return CheckedOwner("Can not call GetServerSessionID() while not attached to the server")
      .GetServerSessionID();
}

uint64_t ServerComponent::GetServerStartTime() const {
  return CheckedOwner("Can not call GetServerStartTime() while not attached to the server")
      .GetServerStartTime();
}

uint64_t ServerComponent::GetMaxNumBytes() const {
  return CheckedOwner("Can not call GetMaxNumBytes() while not attached to the server")
      .GetMaxNumBytes();
}

uint64_t ServerComponent::GetNumAvailableBytes() const {
  return CheckedOwner("Can not call GetNumAvailableBytes() while not attached to the server")
      .GetNumAvailableBytes();
}

uint64_t ServerComponent::GetNumUsedBytes() const {
  return CheckedOwner("Can not call GetNumUsedBytes() while not attached to the server")
      .GetNumUsedBytes();
}

// The session and socket are passed unchanged to the server, which decides the returned status.
Status ServerComponent::AddNewSession(const AbstractReflectSessionRef& session,
                                      const ConstSocketRef& socket) {
  return CheckedOwner("Can not call AddNewSession() while not attached to the server")
      .AddNewSession(session, socket);
}

// Both delays are passed to the server exactly as given.
Status ServerComponent::AddNewConnectSession(const AbstractReflectSessionRef& session,
                                             const IPAddressAndPort& destination,
                                             uint64_t autoReconnectDelay,
                                             uint64_t maxAsyncConnectPeriod) {
  return CheckedOwner("Can not call AddNewConnectSession() while not attached to the server")
      .AddNewConnectSession(session, destination, autoReconnectDelay, maxAsyncConnectPeriod);
}

// optRetPort is passed through to the server as given.
Status ServerComponent::PutAcceptFactory(uint16_t port, const ReflectSessionFactoryRef& factory,
                                         const IPAddress& interfaceAddress,
                                         uint16_t* optRetPort) {
  return CheckedOwner("Can not call PutAcceptFactory() while not attached to the server")
      .PutAcceptFactory(port, factory, interfaceAddress, optRetPort);
}

Status ServerComponent::RemoveAcceptFactory(uint16_t port, const IPAddress& interfaceAddress) {
  return CheckedOwner("Can not call RemoveAcceptFactory() while not attached to the server")
      .RemoveAcceptFactory(port, interfaceAddress);
}

// The stop request is forwarded to the owning server, so it requires the component to be attached
// like every accessor above.
void ServerComponent::EndServer() {
  CheckedOwner("Can not call EndServer() while not attached to the server").EndServer();
}

}  // namespace kit
