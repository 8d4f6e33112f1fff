// The report-pacing scenarios: what a subscription's filter changes make the server send, and
// what peers that come and go make its loop do after many addresses stored. Each runs on loopback
// and on the shaped link with a listener joining halfway through --seconds and a quiet client of
// an address of its own pinging ten times a second (Bench::PrintGoals).
#include "bench/hostile/Bench.h"

namespace orvane::hostile {

namespace {

constexpr uint32_t kQueryFilterInt32 = orvane::wire::FourCharCode("qfl6");
constexpr int8_t kFilterEqual = 0;

// An address's allowance and burst as the server states them (PeerBudget).
constexpr double kAddressBytesPerSecond = 256 * 1024;
constexpr double kAddressBurstBytes = kAddressBytesPerSecond / 4;

// filter-toggle: one address stores 64 nodes of 60 KiB (3.75 MiB) over four connections; a
// connection of another address subscribes to them with a filter that passes nothing, then takes
// the filter off and puts it back every half second, reading all it is sent.
constexpr char kStoredPattern[] = "/*/*/bulk/*";
constexpr double kToggleSeconds = 0.5;

std::vector<uint8_t> FilteredSubscribeFrame(bool withFilter) {
  WireMessage parameters(orvane::wire::kCommandSetParameters);
  const std::string field = std::string(orvane::wire::kSubscribePrefix) + kStoredPattern;
  if (withFilter) {
    WireMessage filter(kQueryFilterInt32);
    (void)filter.AddString("fn", "none");
    (void)filter.AddInt32("val", -1);
    (void)filter.AddInt8("op", kFilterEqual);
    (void)parameters.AddMessage(field, filter);
  } else {
    (void)parameters.AddBool(field, true);
  }
  return FrameDecoder::Encode(parameters);
}

bool PrepareFilteredSubscriber(PeerAttack& a, std::string* error) {
  if (!PrepareStoredSet(a, error)) return false;
  // The subscriber is the last prepared connection.
  if (OpenFrom(a.site, 1, a.site.freshIPv4[0], a.site.freshServerIPv4, &a.prepared, error) < 1)
    return false;
  FrameDecoder decoder;
  if (!a.prepared.back()->SendAll(FilteredSubscribeFrame(true), kTimeoutMs, error) ||
      AwaitPong(*a.prepared.back(), decoder, 10.0, nullptr) != PongResult::kPong) {
    *error = "the filtered subscription got no pong";
    return false;
  }
  return true;
}

bool AttackFilterToggle(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    WireTcpConnection& subscriber = *a.prepared.back();
    const Clock::time_point start = Clock::now();
    std::vector<uint64_t> perSecond(static_cast<size_t>(a.options.floodSeconds) + 2, 0);
    uint64_t read = 0;
    size_t toggles = 0;
    Clock::time_point nextToggle = start;
    std::vector<uint8_t> bytes;
    while (SecondsSince(start) < a.options.floodSeconds) {
      if (Clock::now() >= nextToggle) {
        // The first change takes the filter off, the next puts it back, and so on.
        if (!subscriber.SendAll(FilteredSubscribeFrame(toggles % 2 == 1), kTimeoutMs, error))
          return false;
        ++toggles;
        nextToggle += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(kToggleSeconds));
      }
      pollfd fd{subscriber.Handle(), POLLIN, 0};
      (void)poll(&fd, 1, 10);
      bytes.clear();
      std::string ignored;
      if (subscriber.ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kData) {
        read += bytes.size();
        const auto second = static_cast<size_t>(SecondsSince(start));
        if (second < perSecond.size()) perSecond[second] += bytes.size();
      }
    }
    const double took = SecondsSince(start);
    a.AttackersDone();
    const uint64_t busiest = *std::max_element(perSecond.begin(), perSecond.end());
    const double allowed = kAddressBytesPerSecond * took + kAddressBurstBytes;
    a.row.result =
        Format("subscriber read %.0f KiB/s, %.2f of its allowance + burst",
               static_cast<double>(read) / took / 1024.0, static_cast<double>(read) / allowed);
    a.Note(
        "%zu filter changes in %.1f s over 64 stored nodes of 60 KiB; the subscriber's address "
        "read %.2f MiB (allowance 256 KiB/s + 64 KiB burst: %.2f MiB), busiest second %.0f KiB",
        toggles, took, static_cast<double>(read) / (1024.0 * 1024.0), allowed / (1024.0 * 1024.0),
        static_cast<double>(busiest) / 1024.0);
    a.prepared.clear();
    return true;
  });
}

// connect-close: 24 addresses store 1 MiB each (16 nodes of 64 KiB), every other one then leaves
// (its nodes freed among the held ones'); one address connects, pings and closes twice a second.
constexpr size_t kChurnStorers = 24;
constexpr size_t kChurnNodes = 16;
constexpr size_t kChurnNodeBytes = 64 * 1024;
constexpr double kChurnPerSecond = 2.0;

bool PrepareStoredMiB(PeerAttack& a, std::string* error) {
  std::vector<uint8_t> writes;
  for (size_t n = 0; n < kChurnNodes; ++n)
    Append(&writes, SetDataFrame({"own/n" + std::to_string(n)}, kChurnNodeBytes));
  std::atomic<size_t> stored{0}, refused{0}, failed{0};
  Connections kept(kChurnStorers);
  std::vector<std::thread> storers;
  for (size_t i = 0; i < kChurnStorers; ++i) {
    storers.push_back(OnSite(a.site, [&, i] {
      auto connection = std::make_unique<WireTcpConnection>();
      std::string ignored;
      FrameDecoder decoder;
      size_t refusals = 0;
      if (!connection->Connect(WireAddress{a.site.freshServerIPv4, a.site.attackers.port},
                               kTimeoutMs, &ignored, a.site.freshIPv4[i]) ||
          !connection->SendAll(writes, 60000, &ignored) ||
          AwaitPong(*connection, decoder, 60.0, [&](const WireMessage&) { ++refusals; }) !=
              PongResult::kPong) {
        ++failed;
        return;
      }
      ++(refusals == 0 ? stored : refused);
      kept[i] = std::move(connection);
    }));
  }
  for (std::thread& storer : storers) storer.join();
  size_t left = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i]) continue;
    if (i % 2 == 1) {
      kept[i].reset();
      ++left;
    } else {
      a.prepared.push_back(std::move(kept[i]));
    }
  }
  a.Note(
      "%zu addresses wrote 1 MiB each: %zu stored all, %zu had refusals, %zu failed; %zu then "
      "left",
      kChurnStorers, stored.load(), refused.load(), failed.load(), left);
  (void)error;
  return true;
}

bool AttackConnectClose(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    size_t cycles = 0, failures = 0;
    double slowest = 0;
    Pacer pacer(kChurnPerSecond);
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < a.options.floodSeconds) {
      for (uint64_t due = pacer.Due(); due > 0; --due) {
        const Clock::time_point began = Clock::now();
        Connections one;
        std::string ignored;
        FrameDecoder decoder;
        if (OpenFrom(a.site, 1, AttackerLocalHost(a.site), a.site.attackers.host, &one, &ignored) <
                1 ||
            AwaitPong(*one[0], decoder, 5.0, nullptr) != PongResult::kPong) {
          ++failures;
          continue;
        }
        one.clear();
        ++cycles;
        slowest = std::max(slowest, SecondsSince(began));
      }
      pacer.WaitForNextTick();
    }
    a.AttackersDone();
    a.row.result = Format("%zu connect-ping-close cycles, slowest %.0f ms", cycles, slowest * 1000);
    a.Note(
        "%zu connections connected, pinged and closed (%zu failed), the slowest %.0f ms, "
        "beside %zu holders",
        cycles, failures, slowest * 1000, a.prepared.size());
    a.prepared.clear();
    (void)error;
    return true;
  });
}

}  // namespace

std::vector<PeerScenario> ReportPacingScenarios() {
  return {
      {"filter-toggle", false,
       "one address stores 64 nodes of 60 KiB; another subscribes with a filter that passes "
       "nothing and takes it off and puts it back every half second",
       PrepareFilteredSubscriber, AttackFilterToggle, true},
      {"connect-close", false,
       "24 addresses store 1 MiB each and every other one leaves; one address connects, pings and "
       "closes twice a second",
       PrepareStoredMiB, AttackConnectClose, true},
  };
}

}  // namespace orvane::hostile
