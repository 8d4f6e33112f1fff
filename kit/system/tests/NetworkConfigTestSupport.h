#ifndef KIT_SYSTEM_TESTS_NETWORKCONFIGTESTSUPPORT_H
#define KIT_SYSTEM_TESTS_NETWORKCONFIGTESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kit/reflector/AbstractReflectSession.h"
#include "kit/reflector/ReflectSessionFactory.h"
#include "kit/system/INetworkConfigChangesTarget.h"
#include "testing/reflector/ReflectServerTestSupport.h"

namespace kit::system_testing {

using orvane::testing::kSafetyBound;

// What the targets and the server heard, in order, from the server's thread.
class EventLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t Size() const { return Entries().size(); }
  // False after the safety bound.
  bool WaitForSize(size_t atLeast) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kSafetyBound, [&] { return entries_.size() >= atLeast; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// "name:changed{a,b}" for named changes, "name:changed*" for all interfaces.
inline std::string DescribeChange(const std::string& name, const InterfaceNameSet& names) {
  if (names.IsEmpty()) return name + ":changed*";
  std::string text = name + ":changed{";
  bool first = true;
  for (auto it = names.GetIterator(); it.HasData(); ++it) {
    if (!first) text += ",";
    text += it.GetKey().Cstr();
    first = false;
  }
  return text + "}";
}

// A session without a socket that records what it hears.
class RecordingTargetSession : public AbstractReflectSession, public INetworkConfigChangesTarget {
 public:
  RecordingTargetSession(std::string name, EventLog& log) : name_(std::move(name)), log_(log) {}
  void MessageReceivedFromGateway(const MessageRef& /*msg*/, void* /*userData*/) override {}
  void NetworkInterfacesChanged(const InterfaceNameSet& names) override {
    log_.Add(DescribeChange(name_, names));
  }
  void ComputerIsAboutToSleep() override { log_.Add(name_ + ":sleep"); }
  void ComputerJustWokeUp() override { log_.Add(name_ + ":wake"); }

 private:
  std::string name_;
  EventLog& log_;
};

class RecordingTargetFactory : public ReflectSessionFactory, public INetworkConfigChangesTarget {
 public:
  RecordingTargetFactory(std::string name, EventLog& log) : name_(std::move(name)), log_(log) {}
  AbstractReflectSessionRef CreateSession(const String& /*clientAddress*/,
                                          const IPAddressAndPort& /*factoryInfo*/) override {
    return AbstractReflectSessionRef();
  }
  void NetworkInterfacesChanged(const InterfaceNameSet& names) override {
    log_.Add(DescribeChange(name_, names));
  }
  void ComputerIsAboutToSleep() override { log_.Add(name_ + ":sleep"); }
  void ComputerJustWokeUp() override { log_.Add(name_ + ":wake"); }

 private:
  std::string name_;
  EventLog& log_;
};

// A server that records its sleep and wake slots before reacting.
class RecordingServer : public orvane::testing::TestServer {
 public:
  explicit RecordingServer(EventLog& log) : log_(log) {}
  void ComputerIsAboutToSleep() override {
    log_.Add("server:sleep");
    TestServer::ComputerIsAboutToSleep();
  }
  void ComputerJustWokeUp() override {
    log_.Add("server:wake");
    TestServer::ComputerJustWokeUp();
  }

 private:
  EventLog& log_;
};

// Tests that change interfaces run only inside scripts/netns-run, and there in a namespace of
// their own (with only `lo`, brought up), so that tests running beside them in the outer
// namespace never see the addresses they add. Threads started afterwards inherit it. False
// (skip the test) elsewhere and on platforms without network namespaces.
bool EnterPrivateNetworkNamespace();

inline InterfaceNameSet Names(std::initializer_list<const char*> names) {
  InterfaceNameSet set;
  for (const char* name : names) (void)set.Put(name, true);
  return set;
}

}  // namespace kit::system_testing

#endif
