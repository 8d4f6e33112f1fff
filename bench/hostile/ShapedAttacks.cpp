// The shaped link's attacks, one engine for them all.
#include "bench/hostile/Bench.h"

namespace orvane::hostile {

int Bench::RunShaped() {
  kit::SetConsoleLogLevel(kit::LogLevel::None);
  // Log lines reach the engine's console nowhere, and reach CountLogLine from Info up, so lines
  // are counted rather than printed while the table is built.
  kit::SetCallbackLogLevel(kit::LogLevel::Info);
  (void)kit::SetLogCallback(CountLogLine);
  // The link lives for the whole run. Its destructor deletes orvbench-s and closes the namespace
  // handles when RunShaped returns, on any path.
  ShapedLink link(LinkShape{options_.linkMbit, options_.linkQueueMs, options_.farHop});
  if (!link.SetUp()) {
    std::fprintf(stderr, "the shaped link could not be set up (root, iproute2, sch_tbf?)\n");
    return 1;
  }
  std::string error;
  if (!engine_.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  SleepSeconds(0.5);
  std::vector<ShapedRow> rows;
  for (const std::string& attack : options_.shaped) {
    ShapedRow row;
    if (!RunShapedAttack(link, attack, row, &error)) {
      std::fprintf(stderr, "%s: %s\n", attack.c_str(), error.c_str());
      engine_.Stop();
      return 1;
    }
    PrintShaped(row);
    rows.push_back(row);
  }
  engine_.Stop();
  (void)kit::SetLogCallback(nullptr);
  std::printf(
      "\n| attack | frames lost | gaps | witness kept its connection | egress above idle MiB/s "
      "| bytes sent per byte received | late message: witness / pong |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const ShapedRow& row : rows) {
    std::printf(
        "| %s | %llu / %llu | %llu | %s | %.2f | %.1f | %s |\n", row.attack.c_str(),
        static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
        static_cast<unsigned long long>(row.witness.windowFrames),
        static_cast<unsigned long long>(row.witness.gaps), row.witnessKept ? "yes" : "no",
        row.egressAboveIdle, row.sentPerByte, row.late.empty() ? "-" : row.late.c_str());
  }
  // Only the tabled results are returned for success; a failed setup or attack has already
  // returned 1.
  return FailOnLongTurns(0);
}

// Connects four fresh listeners across the link, samples one idle second, runs the named attack,
// then turns the server end's byte counters into egress above idle and bytes out per attacker
// byte. Returns false with error set when a connection fails or the attack is unknown.
bool Bench::RunShapedAttack(const ShapedLink& link, const std::string& attack, ShapedRow& row,
                            std::string* error) {
  row.attack = attack;
  const uint16_t port = engine_.Port();
  // Attackers connect over loopback, so their traffic never crosses orvbench-s. The counters see
  // only what the server sends to the listeners.
  const WireAddress server{"127.0.0.1", port};  // the attackers'
  std::vector<std::unique_ptr<Witness>> listeners;
  // Only listener 0 (the witness) asks for resends. The other three only read, so the stream's
  // load is four listeners while resend traffic comes from one.
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_unique<Witness>());
    listeners.back()->SetAsksForResends(i == 0);
    bool connected = false;
    // The connection is made on a thread inside the far namespace, so the listener's sockets
    // belong there and its audio crosses the shaped link from kFarAddress to kServerAddress.
    link.RunFar([&] {
      connected = listeners.back()->Connect(port, error, ShapedLink::kServerAddress,
                                            ShapedLink::kFarAddress);
    });
    if (!connected) return false;
  }
  Witness& witness = *listeners[0];
  SleepSeconds(0.5);
  // Idle: the stream to four listeners.
  uint64_t sent0 = 0, received0 = 0, sent1 = 0, received1 = 0;
  ShapedLink::Counters(&sent0, &received0);
  SleepSeconds(1.0);
  ShapedLink::Counters(&sent1, &received1);
  // The sample spans about one second, so the byte difference is used as bytes per second. For
  // example, 3,145,728 bytes gives an idleEgress of 3.00 MiB/s.
  const double idleRate = static_cast<double>(sent1 - sent0);
  row.idleEgress = idleRate / (1024.0 * 1024.0);

  const double seconds = options_.floodSeconds;
  // The window covers the flood plus the settle time, so frames held up by the attack still count.
  // It opens at the first datagram that arrives after this call.
  witness.BeginWindow(seconds + options_.settleSeconds);
  const Clock::time_point start = Clock::now();
  ShapedLink::Counters(&sent0, &received0);
  std::atomic<uint64_t> attackerBytes{0};
  double measuredSeconds = seconds;
  char note[256];
  // The frame rate is bytesPerSecond divided by the frame size: 4 MiB/s of 65,472-byte frames is
  // 4,194,304 / 65,472, about 64 frames/s. A failed connect leaves the rate at 0 and only notes
  // it, without failing the attack.
  auto flood = [&](double bytesPerSecond, const std::vector<uint8_t>& frame, const char* what) {
    WireTcpConnection connection;
    double rate = 0;
    if (connection.Connect(server, kTimeoutMs, error))
      rate = Flood(connection, bytesPerSecond / static_cast<double>(frame.size()), seconds, frame,
                   &attackerBytes);
    std::snprintf(note, sizeof(note), "%s: %.0f frames/s of %zu bytes sent for %.1f s", what, rate,
                  frame.size(), seconds);
    row.notes.push_back(note);
  };
  if (attack == "baseline") {
    SleepSeconds(seconds);
  } else if (attack == "compressed") {
    const std::vector<uint8_t> frame = CompressedUserMessageFrame(1);
    // The byte rate is chosen as 100 frames' worth, so this floods at 100 frames/s whatever the
    // compressed size.
    flood(100.0 * static_cast<double>(frame.size()), frame, "compressed user messages");
  } else if (attack == "plain") {
    flood(4.0 * 1024 * 1024, UserMessageFrame(1, 64 * 1024 - 64), "64 KiB user messages");
  } else if (attack == "nodes4" || attack == "nodes20") {
    const double mib = attack == "nodes4" ? 4.0 : 20.0;
    flood(mib * 1024 * 1024, NodeWriteFrame("hostile", 64 * 1024 - 128), "64 KiB node writes");
  } else if (attack == "late") {
    const std::vector<uint8_t> frame = CompressedUserMessageFrame(1);
    std::vector<std::unique_ptr<WireTcpConnection>> connections;
    // Every connection must connect before any sender starts; a single failure ends the attack
    // with false.
    for (int i = 0; i < options_.connections; ++i) {
      connections.push_back(std::make_unique<WireTcpConnection>());
      if (!connections.back()->Connect(server, kTimeoutMs, error)) return false;
    }
    std::vector<std::thread> senders;
    for (auto& connection : connections) {
      senders.emplace_back([&, c = connection.get()] {
        (void)Flood(*c, 2000, seconds, frame, &attackerBytes, true);
      });
    }
    // Each sender floods for `seconds`, so the join returns once all have finished.
    for (std::thread& sender : senders) sender.join();
    // Their input ends behind what they sent; they keep reading, so that nothing they are sent
    // turns their close into a reset that would drop the rest.
    std::atomic<bool> draining{true};
    std::vector<std::thread> drainers;
    for (auto& connection : connections) {
      (void)shutdown(connection->Handle(), SHUT_WR);
      drainers.emplace_back([&draining, c = connection.get()] {
        std::vector<uint8_t> bytes;
        std::string ignored;
        while (draining) {
          // Each drainer wakes at least every 20 ms to see draining go false, and stops early once
          // its connection reports closed.
          pollfd fd{c->Handle(), POLLIN, 0};
          (void)poll(&fd, 1, 20);
          bytes.clear();
          if (c->ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kClosed) break;
        }
      });
    }
    // The destructor stops and joins the drainers at the end of this block, also when the late
    // connection below fails and returns early.
    struct Closer {
      std::atomic<bool>& draining;
      std::vector<std::thread>& drainers;
      ~Closer() {
        draining = false;
        for (std::thread& drainer : drainers) drainer.join();
      }
    } closer{draining, drainers};
    // For this attack the egress sample ends here, before the late message, so it covers only the
    // flood.
    measuredSeconds = SecondsSince(start);
    ShapedLink::Counters(&sent1, &received1);
    // The late connection: one compressed user message, then a compressed ping.
    WireTcpConnection late;
    WireMessage ping(orvane::wire::kCommandPing);
    (void)ping.AddInt32("n", 1);
    std::vector<uint8_t> lateBytes = CompressedUserMessageFrame(kLateSeq, options_.lateBytes);
    const std::vector<uint8_t> pingFrame = CompressedFrame(ping);
    // The message and the ping go out in one send, so the ping is queued behind the message. A
    // pong therefore shows the server got past the message on this connection.
    lateBytes.insert(lateBytes.end(), pingFrame.begin(), pingFrame.end());
    if (!late.Connect(server, kTimeoutMs, error) || !late.SendAll(lateBytes, kTimeoutMs, error))
      return false;
    const Clock::time_point lateSent = Clock::now();
    double pongAfter = -1, witnessAfter = -1;
    FrameDecoder decoder;
    constexpr double kLateWait = 12.0;
    // The loop stops when both arrival times are known or after 12 s. Reading stops once the pong
    // is seen, while the witness is still polled.
    while (SecondsSince(lateSent) < kLateWait && (pongAfter < 0 || witnessAfter < 0)) {
      pollfd fd{late.Handle(), POLLIN, 0};
      (void)poll(&fd, 1, 5);
      std::vector<uint8_t> bytes;
      std::string ignored;
      if (pongAfter < 0 &&
          late.ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kData) {
        decoder.Append(bytes.data(), bytes.size());
        WireMessage message;
        while (decoder.Next(&message, &ignored) == FrameDecoder::Result::kMessage)
          if (message.What() == orvane::wire::kResultPong) pongAfter = SecondsSince(lateSent);
      }
      Clock::time_point arrival;
      if (witnessAfter < 0 && witness.LateMessageArrival(&arrival))
        witnessAfter = std::chrono::duration<double>(arrival - lateSent).count();
    }
    // A negative time means nothing arrived, shown as "not within 12 s"; 0.25 s is shown as "250
    // ms".
    auto shown = [&](double after) {
      char text[64];
      if (after < 0)
        std::snprintf(text, sizeof(text), "not within %.0f s", kLateWait);
      else
        std::snprintf(text, sizeof(text), "%.0f ms", after * 1000);
      return std::string(text);
    };
    row.late = shown(witnessAfter) + " / " + shown(pongAfter);
    std::snprintf(note, sizeof(note),
                  "%d connections sent compressed user messages for %.1f s and ended their output",
                  options_.connections, seconds);
    row.notes.push_back(note);
  } else {
    *error = "no such shaped-link attack";
    return false;
  }
  if (attack != "late") {
    measuredSeconds = SecondsSince(start);
    ShapedLink::Counters(&sent1, &received1);
  }
  // Idle traffic expected over the measured time is subtracted. For example, 30 MiB sent in 5 s
  // with 3 MiB/s idle leaves 15 MiB, so 3.00 MiB/s above idle. Against 20 MiB from attackers that
  // gives 0.75 bytes out per byte. A negative result counts as 0, and no attacker bytes (baseline)
  // gives a ratio of 0.
  const double egress = static_cast<double>(sent1 - sent0) - idleRate * measuredSeconds;
  row.egressAboveIdle = std::max(0.0, egress) / measuredSeconds / (1024.0 * 1024.0);
  row.attackerMiB = static_cast<double>(attackerBytes.load()) / (1024.0 * 1024.0);
  row.sentPerByte =
      attackerBytes > 0 ? std::max(0.0, egress) / static_cast<double>(attackerBytes.load()) : 0.0;
  // Sleeps until 0.2 s past the window's planned end, counted from the flood's start. Less is
  // slept if the attack itself ran longer.
  SleepSeconds(std::max(0.0, seconds + options_.settleSeconds + 0.2 - SecondsSince(start)));
  // It then waits up to 100 × 10 ms more for the window to fill.
  for (int i = 0; i < 100 && !witness.WindowComplete(); ++i) SleepSeconds(0.01);
  row.witness = witness.EndWindow();
  // The connection counts as lost once the witness's control-connection read failed.
  row.witnessKept = !witness.ConnectionLost();
  for (auto& listener : listeners) listener->Stop();
  // What the attack left queued drains before the next one measures its idle.
  SleepSeconds(options_.afterSeconds);
  return true;
}

// stdout is flushed at the end, so each attack's block appears as it finishes, even when output is
// piped.
void Bench::PrintShaped(const ShapedRow& row) {
  std::printf("== shaped link: %s\n", row.attack.c_str());
  std::printf(
      "  frames lost %llu of %llu, %llu gaps, longest silence %.0f ms, %llu resend requests, "
      "witness %s its connection\n",
      static_cast<unsigned long long>(row.witness.windowFrames - row.witness.framesReceived),
      static_cast<unsigned long long>(row.witness.windowFrames),
      static_cast<unsigned long long>(row.witness.gaps), row.witness.longestSilenceMs,
      static_cast<unsigned long long>(row.witness.resendRequests),
      row.witnessKept ? "kept" : "lost");
  std::printf(
      "  egress idle %.2f MiB/s, above idle %.2f MiB/s; attacker sent %.1f MiB, %.1f bytes "
      "out per byte\n",
      row.idleEgress, row.egressAboveIdle, row.attackerMiB, row.sentPerByte);
  if (!row.late.empty())
    std::printf("  late message at the witness / pong: %s\n", row.late.c_str());
  for (const std::string& note : row.notes) std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
}

}  // namespace orvane::hostile
