// What one change report costs the node database when its subscriber has stopped reading and
// 1,000, 10,000 or 100,000 reports already wait for it. The sessions run in-process on one
// server without a loop: a writer sets and removes distinct nodes below junk/ (16-byte values,
// the shape of a flood that aims at a slow subscriber), and the subscriber, which subscribes to
// junk/* and whose queued output is over its soft limit, reads nothing. One iteration is one
// set and one removal of a new node: two reports. The subscriber takes its two oldest Messages
// off its queue per iteration (never the last one), so a queued backlog stays where it was set
// up. The time per report must not grow with the backlog: the figures of the three sizes stay
// flat. The time shown is per iteration (two reports); reports/s counts them.

#include <benchmark/benchmark.h>

#include <cstdint>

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

class Flood {
 public:
  Flood()
      : writer_(new UnconnectedSession("10.0.0.1")),
        subscriber_(new UnconnectedSession("10.0.0.2")) {
    server_.SetLoggingEnabled(false);
    ok_ = server_.AddNewSession(subscriber_).IsOK() && server_.AddNewSession(writer_).IsOK();
    subscriber_->SetMaxReflectedOutgoingBytes(0);  // over its soft limit once anything waits
    kit::MessageRef subscribe = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
    ok_ = ok_ && subscribe && subscribe->AddBool("SUBSCRIBE:junk/*", true).IsOK() &&
          subscribe->AddBool(kit::PR_NAME_SUBSCRIBE_QUIETLY, true).IsOK();
    if (ok_) subscriber_->Command(subscribe);
  }
  ~Flood() { server_.Cleanup(); }

  bool IsOK() const { return ok_; }

  // Sets and removes one new node: two reports for the subscriber.
  bool SetAndRemove() {
    const kit::String path = kit::String::Format("junk/%llu", ++serial_);
    kit::MessageRef payload = kit::GetMessageFromPool(1);
    kit::MessageRef set = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETDATA);
    kit::MessageRef remove = kit::GetMessageFromPool(kit::STORAGE_COMMAND_REMOVEDATA);
    if (!payload || !set || !remove || payload->AddString("x", "0123456789ab").IsError() ||
        set->AddMessage(path, payload).IsError() ||
        remove->AddString(kit::PR_NAME_KEYS, path).IsError()) {
      return false;
    }
    writer_->Command(set);
    writer_->Command(remove);
    return true;
  }

  // The subscriber reads its oldest Messages, but never its whole queue: its output stays
  // over its soft limit.
  void ReadOldest(uint32_t count) {
    for (uint32_t i = 0; i < count && subscriber_->Queued().GetNumItems() > 1; ++i) {
      subscriber_->DropOldest();
    }
  }

 private:
  kit::CompleteSetupSystem setup_;
  kit::ReflectServer server_;
  kit::Ref<UnconnectedSession> writer_;
  kit::Ref<UnconnectedSession> subscriber_;
  bool ok_ = false;
  unsigned long long serial_ = 0;
};

void BM_ReportToASlowSubscriber(benchmark::State& state) {
  const auto backlog = static_cast<uint64_t>(state.range(0));
  Flood flood;
  if (!flood.IsOK()) {
    state.SkipWithError("no session");
    return;
  }
  for (uint64_t i = 0; i < backlog / 2; ++i) {
    if (!flood.SetAndRemove()) {
      state.SkipWithError("out of memory");
      return;
    }
  }
  for (auto _ : state) {
    if (!flood.SetAndRemove()) {
      state.SkipWithError("out of memory");
      return;
    }
    flood.ReadOldest(2);
  }
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                   benchmark::Counter::kIsRate);
}

// A fixed number of iterations: the backlog then differs by the same amount at every size.
BENCHMARK(BM_ReportToASlowSubscriber)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
