// The priced-work scenarios: what a peer makes the server's loop compute, paid like what it
// makes it send. Each runs on loopback and on the shaped link with a listener joining halfway
// through --seconds and a quiet client of an address of its own pinging ten times a second, so
// that every run gives the same figures against the same goals (Bench::PrintGoals).
#include "bench/hostile/Bench.h"

namespace orvane::hostile {

namespace {

constexpr uint32_t kQueryFilterInt32 = orvane::wire::FourCharCode("qfl6");
constexpr char kFieldFilters[] = "!SnFl";
constexpr int8_t kFilterEqual = 0;

// deep-writes: 50 connections of 50 other addresses subscribe to one unrelated path; one address
// sends, for --seconds, writes of 400 new paths 99 levels deep (far more than it may store).
constexpr size_t kSubscribers = 50;
constexpr size_t kDeepPaths = 400;
constexpr size_t kDeepLevels = 99;
constexpr double kDeepWritesPerSecond = 20.0;

bool PrepareDeepWrites(PeerAttack& a, std::string* error) {
  for (size_t i = 0; i < kSubscribers && i < a.site.freshIPv4.size() - 1; ++i) {
    if (OpenFrom(a.site, 1, a.site.freshIPv4[i], a.site.freshServerIPv4, &a.prepared, error) < 1)
      return false;
    if (!a.prepared.back()->SendAll(SubscribeFrame("unrelated/path"), kTimeoutMs, error))
      return false;
  }
  return true;
}

std::vector<uint8_t> DeepWriteFrame(size_t round) {
  std::vector<std::string> paths;
  for (size_t p = 0; p < kDeepPaths; ++p) {
    std::string path = "d" + std::to_string(round) + "p" + std::to_string(p);
    for (size_t level = 1; level < kDeepLevels; ++level) path += "/l";
    paths.push_back(path);
  }
  return SetDataFrame(paths, 16);
}

bool AttackDeepWrites(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    Connections writer;
    if (OpenFrom(a.site, 1, AttackerLocalHost(a.site), a.site.attackers.host, &writer, error) < 1)
      return false;
    std::atomic<uint64_t> bytes{0};
    const std::vector<uint8_t> frame = DeepWriteFrame(0);
    const double rate =
        Flood(*writer[0], kDeepWritesPerSecond, a.options.floodSeconds, frame, &bytes, true);
    a.AttackersDone();
    a.Note(
        "%zu subscribers of other addresses; %.1f writes a second of %zu new paths %zu levels "
        "deep (%zu bytes each), %.1f MiB sent",
        a.prepared.size(), rate, kDeepPaths, kDeepLevels, frame.size(),
        static_cast<double>(bytes.load()) / (1024.0 * 1024.0));
    a.prepared.clear();
    return true;
  });
}

// empty-gets: addresses of their own store the most nodes the server takes; then one address
// sends, each second, 2,000 GETDATAs whose filter passes none of them.
constexpr size_t kStoringAddresses = 16;
constexpr size_t kNodesPerAddress = 2048;
constexpr size_t kNodesPerSend = 256;
constexpr size_t kEmptyGetsPerSecond = 2000;

bool PrepareFullTree(PeerAttack& a, std::string* error) {
  for (size_t i = 0; i < kStoringAddresses && i < a.site.freshIPv4.size() - 1; ++i) {
    if (OpenFrom(a.site, 1, a.site.freshIPv4[i], a.site.freshServerIPv4, &a.prepared, error) < 1)
      return false;
    for (size_t n = 0; n < kNodesPerAddress; n += kNodesPerSend) {
      std::vector<std::string> paths;
      for (size_t k = n; k < n + kNodesPerSend; ++k) paths.push_back("t/n" + std::to_string(k));
      if (!a.prepared.back()->SendAll(SetDataFrame(paths, 8), 60000, error)) return false;
    }
    FrameDecoder decoder;
    // Refusals beyond the server's node limits are what a full tree looks like.
    if (AwaitPong(*a.prepared.back(), decoder, 60.0, nullptr) != PongResult::kPong) {
      *error = "the nodes were not taken";
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> EmptyGetFrame() {
  WireMessage filter(kQueryFilterInt32);
  (void)filter.AddString("fn", "none");
  (void)filter.AddInt32("val", -1);
  (void)filter.AddInt8("op", kFilterEqual);
  WireMessage get(orvane::wire::kCommandGetData);
  (void)get.AddString(orvane::wire::kFieldKeys, "/*/*/t/*");
  (void)get.AddMessage(kFieldFilters, filter);
  return FrameDecoder::Encode(get);
}

bool AttackEmptyGets(PeerAttack& a, std::string* error) {
  return WithQuietClient(a, false, [&] {
    Connections asker;
    if (OpenFrom(a.site, 1, AttackerLocalHost(a.site), a.site.attackers.host, &asker, error) < 1)
      return false;
    std::atomic<uint64_t> bytes{0};
    const std::vector<uint8_t> frame = EmptyGetFrame();
    const double rate = Flood(*asker[0], static_cast<double>(kEmptyGetsPerSecond),
                              a.options.floodSeconds, frame, &bytes, true);
    a.AttackersDone();
    a.Note(
        "%zu addresses stored up to %zu nodes each; %.0f filtered GETDATAs a second (%zu "
        "bytes each) that match nothing, %.1f MiB sent",
        a.prepared.size(), kNodesPerAddress, rate, frame.size(),
        static_cast<double>(bytes.load()) / (1024.0 * 1024.0));
    a.prepared.clear();
    return true;
  });
}

}  // namespace

std::vector<PeerScenario> PricedWorkScenarios() {
  return {
      {"deep-writes", false,
       "50 connections of 50 other addresses subscribe to an unrelated path; one address writes "
       "400 new paths 99 levels deep, 20 times a second",
       PrepareDeepWrites, AttackDeepWrites, true},
      {"empty-gets", false,
       "16 addresses store up to 2,048 nodes each; one address sends 2,000 filtered GETDATAs a "
       "second that match none of them",
       PrepareFullTree, AttackEmptyGets, true},
  };
}

}  // namespace orvane::hostile
