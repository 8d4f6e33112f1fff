// The loopback attacks: bombs, malformed frames, floods, reflected messages, forged resends.
#include "bench/hostile/Bench.h"

namespace orvane::hostile {

bool Bench::RunAttack(int attack, Row& row, std::string* error) {
  Witness witness;
  if (!witness.Connect(engine_.Port(), error)) return false;
  SleepSeconds(0.3);
  row.idleRss = ResidentBytes();
  sampler_.ResetPeak();
  const uint64_t logBytes = gLogBytes, logLines = gLogLines;
  double attackSeconds = 0;
  const Clock::time_point start = Clock::now();
  auto begin = [&](double seconds) {
    attackSeconds = seconds;
    witness.BeginWindow(seconds + options_.settleSeconds);
  };
  char note[256];

  switch (attack) {
    case 1: {
      row.attack = "1 bombs x" + std::to_string(options_.connections);
      const std::vector<uint8_t> bomb = orvane::bench::MakeBombFrame();
      std::vector<std::unique_ptr<WireTcpConnection>> connections;
      for (int i = 0; i < options_.connections; ++i) {
        auto connection = std::make_unique<WireTcpConnection>();
        if (!connection->Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
          return false;
        connections.push_back(std::move(connection));
      }
      begin(options_.holdSeconds);
      std::vector<std::thread> senders;
      for (auto& connection : connections) {
        senders.emplace_back([&bomb, c = connection.get()] {
          std::string ignored;
          (void)c->SendAll(bomb, 10000, &ignored);
        });
      }
      for (std::thread& sender : senders) sender.join();
      SleepSeconds(std::max(0.0, options_.holdSeconds - SecondsSince(start)));
      int closed = 0;
      for (auto& connection : connections) {
        std::vector<uint8_t> bytes;
        std::string ignored;
        if (connection->ReadSome(&bytes, &ignored) == WireTcpConnection::ReadResult::kClosed)
          ++closed;
      }
      std::snprintf(note, sizeof(note), "%d of %d connections closed by the server within %.1f s",
                    closed, options_.connections, options_.holdSeconds);
      row.notes.push_back(note);
      connections.clear();
      break;
    }
    case 2: {
      row.attack = "2 malformed frames";
      const std::vector<uint8_t> body(16, 0x5A);
      const struct {
        const char* name;
        std::vector<uint8_t> frame;
      } kinds[] = {
          {"bad encoding word", Frame(16, orvane::wire::FourCharCode("XXXX"), body)},
          {"size 2^31", Frame(0x80000000u, orvane::wire::kEncodingPlain, body)},
          {"unparsable body", Frame(16, orvane::wire::kEncodingPlain, body)},
      };
      begin(options_.closeWaitSeconds);
      std::vector<double> closedAfter(3, -1);
      std::vector<std::thread> threads;
      for (size_t i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
          WireTcpConnection connection;
          std::string ignored;
          if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, &ignored) ||
              !connection.SendAll(kinds[i].frame, kTimeoutMs, &ignored))
            return;
          closedAfter[i] = WaitForClose(connection, options_.closeWaitSeconds);
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (size_t i = 0; i < 3; ++i) {
        if (closedAfter[i] >= 0)
          std::snprintf(note, sizeof(note), "%s: closed by the server after %.0f ms", kinds[i].name,
                        closedAfter[i] * 1000);
        else
          std::snprintf(note, sizeof(note), "%s: still open after %.1f s without input",
                        kinds[i].name, options_.closeWaitSeconds);
        row.notes.push_back(note);
      }
      break;
    }
    case 3: {
      row.attack = "3 log flood";
      WireTcpConnection connection;
      if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
        return false;
      begin(options_.floodSeconds);
      const double rate = Flood(connection, 20000, options_.floodSeconds, UserMessageFrame(1, 8));
      std::snprintf(note, sizeof(note), "%.0f user messages/s sent for %.1f s", rate,
                    options_.floodSeconds);
      row.notes.push_back(note);
      break;
    }
    case 4: {
      row.attack = "4 user-message flood";
      WireTcpConnection connection;
      if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
        return false;
      witness.SetSlowReading(true, options_.slowReadBytes);
      begin(options_.floodSeconds);
      const std::vector<uint8_t> frame = UserMessageFrame(1, 64 * 1024 - 64);
      const double rate = Flood(connection, 20.0 * 1024 * 1024 / static_cast<double>(frame.size()),
                                options_.floodSeconds, frame);
      witness.SetSlowReading(false, options_.slowReadBytes);
      std::snprintf(note, sizeof(note), "%.1f MiB/s of 64 KiB user messages sent for %.1f s",
                    rate * static_cast<double>(frame.size()) / (1024.0 * 1024.0),
                    options_.floodSeconds);
      row.notes.push_back(note);
      break;
    }
    case 5: {
      row.attack = "5 reflected messages";
      WireTcpConnection connection;
      if (!connection.Connect(WireAddress{"127.0.0.1", engine_.Port()}, kTimeoutMs, error))
        return false;
      begin(2.0);
      const double rate = Flood(connection, 1000, 2.0, UserMessageFrame(7, 32));
      std::snprintf(note, sizeof(note), "%.0f user messages/s sent for 2 s", rate);
      row.notes.push_back(note);
      break;
    }
    case 6: {
      row.attack = "6 forged resends";
      WireUdpSocket forger;
      if (!forger.Open(false, "127.0.0.1", 0, error)) return false;
      begin(options_.forgeSeconds);
      uint64_t bytesIn = 0, bytesOut = 0, datagramsOut = 0, requests = 0;
      const uint64_t streamDatagramsBefore = witness.Datagrams();
      const Clock::time_point forgeStart = Clock::now();
      Clock::time_point next = forgeStart;
      double owed = 0;
      std::vector<uint64_t> starts;
      WireAddress sender;
      size_t pick = 0;
      std::vector<uint8_t> datagram;
      while (SecondsSince(forgeStart) < options_.forgeSeconds) {
        if (requests % 500 == 0) starts = witness.RecentDatagramStarts(&sender);
        owed += options_.forgeRate * 0.001;
        for (; owed >= 1 && !starts.empty(); owed -= 1) {
          std::string ignored;
          (void)forger.SendTo(AudioDatagram::MakeResendRequest(starts[pick++ % starts.size()]),
                              sender, &ignored);
          bytesIn += orvane::wire::kResendRequestSize;
          ++requests;
        }
        while (true) {
          WireAddress from;
          std::string ignored;
          if (forger.Receive(&datagram, &from, &ignored) != WireUdpSocket::ReceiveResult::kDatagram)
            break;
          bytesOut += datagram.size();
          ++datagramsOut;
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
      SleepSeconds(0.1);
      while (true) {
        WireAddress from;
        std::string ignored;
        if (forger.Receive(&datagram, &from, &ignored) != WireUdpSocket::ReceiveResult::kDatagram)
          break;
        bytesOut += datagram.size();
        ++datagramsOut;
      }
      const double seconds = SecondsSince(forgeStart);
      const double streamRate =
          static_cast<double>(witness.Datagrams() - streamDatagramsBefore) / seconds;
      std::snprintf(
          note, sizeof(note),
          "%llu requests (%.0f/s): %.1f bytes out per byte in; %.0f resent datagrams/s "
          "to the forged port (the witness got %.0f datagrams/s of the stream)",
          static_cast<unsigned long long>(requests), static_cast<double>(requests) / seconds,
          bytesIn > 0 ? static_cast<double>(bytesOut) / static_cast<double>(bytesIn) : 0.0,
          static_cast<double>(datagramsOut) / seconds, streamRate);
      row.notes.push_back(note);
      break;
    }
    default:
      *error = "no such attack";
      return false;
  }

  // The rest of the window: the settling time after the attack.
  SleepSeconds(std::max(0.0, attackSeconds + options_.settleSeconds + 0.2 - SecondsSince(start)));
  // Frames still on their way (a loaded machine runs late) are not lost.
  for (int i = 0; i < 100 && !witness.WindowComplete(); ++i) SleepSeconds(0.01);
  row.witness = witness.EndWindow();
  // Memory after: once what the attack left behind has been worked through.
  SleepSeconds(options_.afterSeconds);
  row.peakRss = sampler_.Peak();
  row.afterRss = ResidentBytes();
  row.logBytes = gLogBytes - logBytes;
  row.logLines = gLogLines - logLines;
  if (attack == 4) {
    row.notes.push_back(witness.ConnectionLost() ? "the witness lost its connection"
                                                 : "the witness kept its connection");
  }
  if (attack == 5 || attack == 3) {
    std::snprintf(note, sizeof(note), "the witness received %llu user messages, %llu altered",
                  static_cast<unsigned long long>(row.witness.userMessages),
                  static_cast<unsigned long long>(row.witness.alteredUserMessages));
    row.notes.push_back(note);
    if (!row.witness.firstAlteration.empty())
      row.notes.push_back("first altered one:\n" + row.witness.firstAlteration);
  }
  witness.Stop();
  return true;
}

}  // namespace orvane::hostile
