#ifndef AUDIONET_DISCOVERY_TESTS_DISCOVERYTESTSUPPORT_H
#define AUDIONET_DISCOVERY_TESTS_DISCOVERYTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "audionet/discovery/DiscoveryPingAnswer.h"
#include "audionet/discovery/IAudioNetDiscoveryServerSessionController.h"
#include "kit/message/Message.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/IPAddressAndPort.h"
#include "kit/support/String.h"

namespace audionet::discovery_testing {

// The archive of a string filter that wants "sn" to equal name, as a listener writes it.
inline kit::MessageRef ServerNameFilterArchive(const char* name) {
  kit::MessageRef archive = kit::GetMessageFromPool(kit::QUERY_FILTER_TYPE_STRING);
  EXPECT_TRUE(archive->AddString("fn", DISCOVERY_NAME_SERVER_NAME).IsOK());
  EXPECT_TRUE(archive->AddString("val", name).IsOK());
  EXPECT_TRUE(archive->AddInt8("op", 0).IsOK());  // equal to
  return archive;
}

// A controller that answers as a streaming server does, optionally after a delay, and notes the
// sources it was asked for. Called on the server's thread; read from the test thread.
class TestController : public IAudioNetDiscoveryServerSessionController {
 public:
  explicit TestController(const char* serverName = "test-server", uint16_t tcpPort = 4321)
      : serverName_(serverName), tcpPort_(tcpPort) {}

  int64_t HandleDiscoveryPing(kit::MessageRef& queryInReplyOut,
                              const kit::IPAddressAndPort& source) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sources_.push_back(source);
    }
    const int64_t answer = AnswerDiscoveryPing(queryInReplyOut, serverName_, tcpPort_);
    return (answer == 0 && delay_ > 0) ? delay_ : answer;
  }

  // Set before the server runs.
  void SetDelay(int64_t delayMicros) { delay_ = delayMicros; }

  std::vector<kit::IPAddressAndPort> GetSources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }

 private:
  kit::String serverName_;
  uint16_t tcpPort_;
  int64_t delay_ = 0;
  mutable std::mutex mutex_;
  std::vector<kit::IPAddressAndPort> sources_;
};

}  // namespace audionet::discovery_testing

#endif
