// What one '!Pc7' (drop queued results) costs the server's loop when its client has stopped
// reading and about 12 MB of change reports wait for it: 1,000 '!Pr2' Messages of 50 reports of
// about 240 bytes each. The sessions run in-process on one server without a loop: a writer sets
// nodes below junk/, and the subscriber, which subscribes to junk/* and whose queued output is
// over its soft limit, reads nothing. One iteration is one selective purge whose pattern
// matches none of the queued reports (the shape of a flood of purges: the queue stays as it
// is), or one that names a path. The time per purge must stay well below a millisecond,
// whatever is queued.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/UnconnectedStorageSession.h"
#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/IPAddress.h"
#include "kit/support/String.h"

namespace {

using orvane::bench::UnconnectedSession;

constexpr uint32_t kReportsPerMessage = 50;
constexpr uint64_t kQueuedBytes = 12 * 1000 * 1000;

class FullQueue {
 public:
  FullQueue()
      : writer_(new UnconnectedSession("10.0.0.1")),
        subscriber_(new UnconnectedSession("10.0.0.2")) {
    server_.SetLoggingEnabled(false);
    ok_ = server_.AddNewSession(subscriber_).IsOK() && server_.AddNewSession(writer_).IsOK();
    subscriber_->SetMaxReflectedOutgoingBytes(0);
    subscriber_->SetMaxOutgoingBytes(~0ULL);
    kit::MessageRef subscribe = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
    ok_ = ok_ && subscribe && subscribe->AddBool("SUBSCRIBE:junk/*", true).IsOK() &&
          subscribe->AddBool(kit::PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK();
    if (ok_) subscriber_->Command(subscribe);
    const std::string value(200, 'v');
    unsigned long long serial = 0;
    while (ok_ && subscriber_->QueuedBytes() < kQueuedBytes) {
      kit::MessageRef set = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
      for (uint32_t i = 0; ok_ && i < kReportsPerMessage; ++i) {
        kit::MessageRef payload = kit::GetMessageFromPool(1);
        ok_ = set && payload && payload->AddString("x", value.c_str()).IsOK() &&
              set->AddMessage(kit::String::Format("junk/%llu", ++serial), payload).IsOK();
      }
      if (ok_) writer_->Command(set);
    }
  }
  ~FullQueue() { server_.Cleanup(); }

  bool IsOK() const { return ok_; }
  void Purge(const char* pattern) {
    kit::MessageRef purge = kit::GetMessageFromPool(kit::STORAGE_COMMAND_PURGE_RESULTS);
    if (purge && purge->AddString(kit::PR_NAME_KEYS, pattern).IsOK()) subscriber_->Command(purge);
  }

 private:
  kit::CompleteSetupSystem setup_;
  kit::ReflectServer server_;
  kit::Ref<UnconnectedSession> writer_;
  kit::Ref<UnconnectedSession> subscriber_;
  bool ok_ = false;
};

void BM_SelectivePurgeOfAFullQueue(benchmark::State& state) {
  FullQueue queue;
  if (!queue.IsOK()) {
    state.SkipWithError("out of memory");
    return;
  }
  for (auto _ : state) queue.Purge("elsewhere/*");
}

BENCHMARK(BM_SelectivePurgeOfAFullQueue)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
