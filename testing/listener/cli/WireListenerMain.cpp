// wire-listener: the wire listener as a command-line program, for tests driven from a shell.
//
//   wire-listener [--discover [--ipv6 IFACE] [--server-name NAME]] [--host ADDR] [--port PORT]
//                 --stream NAME [--frames N [--first-frame I] [--expect-file FILE]]
//                 [--keepalive] [--stay-ms MS] [--timeout-ms MS]
//   wire-listener --discover [--ipv6 IFACE] [--server-name NAME] [--timeout-ms MS]
//
// Finds the server (by multicast ping, or at --host/--port), connects, finds the stream,
// subscribes with its UDP port, receives N frames (asking for lost ones again) and compares
// them with FILE (the raw interleaved samples expected), waits for a keep-alive when asked,
// stays MS milliseconds, then leaves. With --discover and no --stream it only finds the server
// and prints the pong's name and TCP port. Prints one line per step; exit status 0 when every step
// succeeded, 1 when one failed (the reason on standard error), 2 on a usage error; --help prints
// the usage and exits with 0. A stream node of another peer that it cannot read is no stream to
// receive: it is passed over with a warning on standard error, once per node.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/listener/WireListener.h"
#include "testing/listener/WireMessage.h"

namespace {

using orvane::wire::DiscoveredServer;
using orvane::wire::DiscoveryOptions;
using orvane::wire::ReceiveOptions;
using orvane::wire::ReceiveReport;
using orvane::wire::StreamInfo;
using orvane::wire::WireAddress;
using orvane::wire::WireListener;
using orvane::wire::WireMessage;

struct Arguments {
  bool help = false;
  bool discover = false;
  DiscoveryOptions discovery;
  std::string host;
  std::optional<uint16_t> port;
  std::string stream;
  uint64_t frames = 0;
  std::optional<uint64_t> firstFrame;
  std::string expectFile;
  bool keepAlive = false;
  int stayMs = 0;
  int timeoutMs = 10000;
};

constexpr const char* kUsage =
    "usage: wire-listener [--discover [--ipv6 IFACE] [--server-name NAME]] [--host ADDR] "
    "[--port PORT] --stream NAME [--frames N [--first-frame I] [--expect-file FILE]] "
    "[--keepalive] [--stay-ms MS] [--timeout-ms MS]\n"
    "       wire-listener --discover [--ipv6 IFACE] [--server-name NAME] [--timeout-ms MS]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "wire-listener: %s\n%s", why, kUsage);
  return 2;
}

// What --help prints: the usage and what the program does, on standard output.
int Help() {
  std::printf(
      "%s\n"
      "Finds an Orvane sender (by multicast discovery, or at --host and --port), subscribes to "
      "one of its\nstreams and counts the audio frames it receives, asking for lost ones "
      "again. It plays nothing.\nWith --discover alone it prints the server's name and TCP "
      "port. Exit status: 0 when every step\nsucceeded, 1 when one failed, 2 on a usage "
      "error.\n",
      kUsage);
  return 0;
}

bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

// Fills *args; an error text when the command line is not understood.
std::string ParseArguments(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    const char* value = hasValue ? argv[i + 1] : "";
    uint64_t number = 0;
    if (option == "--help" || option == "-h") {
      args->help = true;
      return "";
    }
    if (option == "--discover") {
      args->discover = true;
      continue;
    }
    if (option == "--keepalive") {
      args->keepAlive = true;
      continue;
    }
    if (!hasValue) return "missing value after " + option;
    ++i;
    if (option == "--ipv6") {
      args->discovery.ipv6 = true;
      args->discovery.ipv6Interface = value;
    } else if (option == "--server-name") {
      args->discovery.serverName = value;
    } else if (option == "--host") {
      args->host = value;
    } else if (option == "--port" && ParseNumber(value, 65535, &number) && number != 0) {
      args->port = static_cast<uint16_t>(number);
    } else if (option == "--stream") {
      args->stream = value;
    } else if (option == "--frames" && ParseNumber(value, 100000000, &number)) {
      args->frames = number;
    } else if (option == "--first-frame" && ParseNumber(value, UINT64_MAX, &number)) {
      args->firstFrame = number;
    } else if (option == "--expect-file") {
      args->expectFile = value;
    } else if (option == "--stay-ms" && ParseNumber(value, 3600000, &number)) {
      args->stayMs = static_cast<int>(number);
    } else if (option == "--timeout-ms" && ParseNumber(value, 3600000, &number) && number != 0) {
      args->timeoutMs = static_cast<int>(number);
      args->discovery.timeoutMs = args->timeoutMs;
    } else {
      return "bad option or value: " + option + " " + value;
    }
  }
  if (args->stream.empty() && !args->discover) return "--stream is required (or --discover alone)";
  if (args->stream.empty() && (!args->host.empty() || args->port))
    return "--host and --port need --stream";
  if (!args->discover && (args->host.empty() || !args->port))
    return "give --discover, or --host and --port";
  if (!args->expectFile.empty() && args->frames == 0) return "--expect-file needs --frames";
  return "";
}

int Fail(const std::string& step, const std::string& why) {
  std::fprintf(stderr, "wire-listener: %s failed: %s\n", step.c_str(), why.c_str());
  return 1;
}

std::string SampleTypeText(uint32_t type) { return WireMessage::CodeText(type); }

// Compares the received frames with the file's first bytes; an empty text when they agree.
std::string CompareWithFile(const std::string& path, const std::vector<uint8_t>& received) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read " + path;
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
  if (expected.size() < received.size())
    return path + " holds " + std::to_string(expected.size()) + " bytes, received " +
           std::to_string(received.size());
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i] != expected[i]) return "first difference at byte " + std::to_string(i);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const std::string usageError = ParseArguments(argc, argv, &args);
  if (!usageError.empty()) return Usage(usageError.c_str());
  if (args.help) return Help();

  std::string error;
  WireAddress server{args.host, args.port.value_or(0)};
  if (args.discover) {
    DiscoveredServer found;
    if (!WireListener::Discover(args.discovery, &found, &error)) return Fail("discovery", error);
    std::printf("discovered server [%s] at %s, TCP port %u\n", found.pong.serverName.c_str(),
                found.source.ToString().c_str(), found.pong.tcpPort);
    if (server.host.empty()) server.host = found.source.host;
    if (!args.port) server.port = found.pong.tcpPort;
    if (args.stream.empty()) return 0;
  }

  WireListener listener;
  listener.SetWarningHandler([](const std::string& warning) {
    std::fprintf(stderr, "wire-listener: warning: %s\n", warning.c_str());
  });
  if (!listener.Connect(server, args.timeoutMs, &error)) return Fail("connect", error);
  std::printf("connected to %s from %s\n", server.ToString().c_str(),
              listener.LocalTcpAddress().ToString().c_str());

  StreamInfo stream;
  if (!listener.FindStream(args.stream, args.timeoutMs, &stream, &error))
    return Fail("finding the stream", error);
  std::printf("stream [%s] at %s: %s, %u frames/s, %u channels, transport %u\n",
              stream.name.c_str(), stream.nodePath.c_str(),
              SampleTypeText(stream.sampleType).c_str(), stream.framesPerSecond,
              stream.channelCount, stream.transportType);

  if (!listener.Subscribe(stream, args.timeoutMs, &error)) return Fail("subscribing", error);
  std::printf("subscribed with UDP port %u\n", listener.UdpPort());

  if (args.frames > 0) {
    ReceiveOptions options;
    options.frameCount = args.frames;
    options.firstFrame = args.firstFrame;
    options.timeoutMs = args.timeoutMs;
    ReceiveReport report;
    const bool received = listener.Receive(options, &report, &error);
    std::printf(
        "received %llu of %llu frames from frame %llu in %llu datagrams from %s "
        "(%llu out of order, %llu duplicates, %llu resend requests, %llu frames in %llu gaps "
        "not repaired, %llu sender port changes)\n",
        static_cast<unsigned long long>(report.framesReceived),
        static_cast<unsigned long long>(args.frames),
        static_cast<unsigned long long>(report.firstFrame),
        static_cast<unsigned long long>(report.datagrams), report.sender.ToString().c_str(),
        static_cast<unsigned long long>(report.outOfOrderArrivals),
        static_cast<unsigned long long>(report.duplicateDatagrams),
        static_cast<unsigned long long>(report.resendRequests),
        static_cast<unsigned long long>(report.framesGivenUp),
        static_cast<unsigned long long>(report.gapsGivenUp),
        static_cast<unsigned long long>(report.senderPortChanges));
    if (!received) return Fail("receiving", error);
    if (!args.expectFile.empty()) {
      const std::string difference = CompareWithFile(args.expectFile, report.bytes);
      if (!difference.empty()) return Fail("comparing with " + args.expectFile, difference);
      std::printf("payload matches %s\n", args.expectFile.c_str());
    }
  }

  if (args.keepAlive) {
    if (listener.KeepAlivesSeen() == 0 && !listener.WaitForKeepAlive(args.timeoutMs, &error))
      return Fail("waiting for a keep-alive", error);
    std::printf("keep-alive received\n");
  }

  if (args.stayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(args.stayMs));

  if (!listener.Leave(args.timeoutMs, &error)) return Fail("leaving", error);
  std::printf("left\n");
  for (const std::string& problem : listener.Problems())
    std::fprintf(stderr, "wire-listener: problem: %s\n", problem.c_str());
  return listener.Problems().empty() ? 0 : 1;
}
