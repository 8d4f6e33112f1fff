#include "audionet/private/ListenerJoinBounds.h"

#include "kit/support/Log.h"

namespace audionet {

namespace {

constexpr uint64_t kJoinWindowMicros = 1000 * 1000;

}  // namespace

kit::IPAddress ListenerJoinBounds::KeyOf(const kit::IPAddress& address) {
  return address.WithInterfaceIndex(kit::NO_INTERFACE_INDEX);
}

kit::Status ListenerJoinBounds::Join(const kit::IPAddress& address, const kit::String& streamName,
                                     uint64_t now) {
  while (joinTimes_.HasItems() && now - joinTimes_.Head() >= kJoinWindowMicros) {
    (void)joinTimes_.RemoveHead();
  }
  kit::Status why;
  if (GetNumListeners(address) >= limits_.listenersPerAddress) {
    why = kAddressFull;
  } else if (joinTimes_.GetNumItems() >= limits_.joinsPerSecond) {
    why = kTooManyJoins;
  }
  if (why.IsError()) {
    LogRefusal(address, streamName, why, now);
    return why;
  }
  uint32_t* count = listenersPerAddress_.GetOrPut(KeyOf(address), 0);
  if (count == nullptr || joinTimes_.AddTail(now).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return kit::OutOfMemory;
  }
  ++*count;
  return kit::StatusOK;
}

void ListenerJoinBounds::Leave(const kit::IPAddress& address) {
  uint32_t* count = listenersPerAddress_.Get(KeyOf(address));
  if (count == nullptr) return;
  if (*count > 1) {
    --*count;
  } else {
    (void)listenersPerAddress_.Remove(KeyOf(address));
  }
}

uint32_t ListenerJoinBounds::GetNumListeners(const kit::IPAddress& address) const {
  return listenersPerAddress_.GetWithDefault(KeyOf(address), 0);
}

void ListenerJoinBounds::LogRefusal(const kit::IPAddress& address, const kit::String& streamName,
                                    const kit::Status& why, uint64_t now) {
  uint64_t numRefused = 0;
  if (!refusalLog_.Count(now, &numRefused)) return;
  const bool addressFull = (why == kAddressFull);
  KIT_LOG(kit::LogLevel::Warning,
          "Refused a listener of stream [%s] at %s: %s (at most %u %s); it was told. %llu "
          "listeners refused since the last such line\n",
          streamName.Cstr(), address.ToString().Cstr(),
          addressFull ? "its address has as many listeners as one address may have"
                      : "too many listeners joined within the last second",
          addressFull ? limits_.listenersPerAddress : limits_.joinsPerSecond,
          addressFull ? "an address" : "a second", static_cast<unsigned long long>(numRefused));
}

}  // namespace audionet
