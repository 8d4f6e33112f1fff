// What the bench's attackers send: frames of every kind, paced floods, waiting for a close.
#pragma once

#include "bench/hostile/Harness.h"

namespace orvane::hostile {

// ---------------------------------------------------------------------------------------------
// Attackers

inline std::vector<uint8_t> Frame(uint32_t size, uint32_t encoding,
                                  const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(8 + body.size());
  orvane::bench::PutWord(frame, 0, size);
  orvane::bench::PutWord(frame, 4, encoding);
  std::copy(body.begin(), body.end(), frame.begin() + 8);
  return frame;
}

inline std::vector<uint8_t> UserMessageFrame(int32_t seq, size_t padBytes) {
  WireMessage message(kUserWhat);
  (void)message.AddInt32("seq", seq);
  (void)message.AddString("pad", std::string(padBytes, 'p'));
  return FrameDecoder::Encode(message);
}

// Spreads perSecond events over ticks of 10 ms on an absolute schedule, so that a late tick
// catches up.
class Pacer {
 public:
  explicit Pacer(double perSecond) : perSecond_(perSecond), next_(Clock::now()) {}
  // The events due in this tick.
  uint64_t Due() {
    owed_ += perSecond_ * 0.01;
    const auto count = static_cast<uint64_t>(owed_);
    owed_ -= static_cast<double>(count);
    return count;
  }
  void WaitForNextTick() {
    next_ += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next_);
  }

 private:
  double perSecond_;
  double owed_ = 0;
  Clock::time_point next_;
};

// Sends `frame` `perSecond` times a second for `seconds` (in batches every 10 ms); the rate it
// reached.
// With drain, what the server sends the connection is read and dropped between batches.
inline double Flood(WireTcpConnection& connection, double perSecond, double seconds,
                    const std::vector<uint8_t>& frame, std::atomic<uint64_t>* bytesSent = nullptr,
                    bool drain = false) {
  const Clock::time_point start = Clock::now();
  Pacer pacer(perSecond);
  uint64_t sent = 0;
  std::vector<uint8_t> batch;
  std::string error;
  while (SecondsSince(start) < seconds) {
    const uint64_t count = pacer.Due();
    batch.clear();
    for (uint64_t i = 0; i < count; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    if (!batch.empty()) {
      if (!connection.SendAll(batch, 2000, &error)) break;
      sent += count;
      if (bytesSent != nullptr) *bytesSent += batch.size();
    }
    for (std::vector<uint8_t> bytes; drain;) {
      bytes.clear();
      if (connection.ReadSome(&bytes, &error) != WireTcpConnection::ReadResult::kData) break;
    }
    pacer.WaitForNextTick();
  }
  return static_cast<double>(sent) / SecondsSince(start);
}

// Whether the server closed `connection` within `seconds`, and after how long (-1: it did not);
// what was read meanwhile is added to *bytesRead.
inline double WaitForClose(WireTcpConnection& connection, double seconds,
                           uint64_t* bytesRead = nullptr) {
  const Clock::time_point start = Clock::now();
  std::vector<uint8_t> bytes;
  std::string error;
  while (SecondsSince(start) < seconds) {
    pollfd fd{connection.Handle(), POLLIN, 0};
    (void)poll(&fd, 1, 10);
    bytes.clear();
    const WireTcpConnection::ReadResult got = connection.ReadSome(&bytes, &error);
    if (bytesRead != nullptr) *bytesRead += bytes.size();
    if (got == WireTcpConnection::ReadResult::kClosed ||
        got == WireTcpConnection::ReadResult::kError)
      return SecondsSince(start);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The shaped link

// One frame whose body is an independent zlib block of message (the codec's 'zlic' block).
inline std::vector<uint8_t> CompressedFrame(const WireMessage& message) {
  const std::vector<uint8_t> plain = FrameDecoder::Encode(message);
  kit::ZLibCodec codec(9);
  const kit::ByteBufferRef block =
      codec.Deflate(plain.data() + 8, static_cast<uint32_t>(plain.size() - 8), true, 8);
  if (!block) return {};
  std::vector<uint8_t> frame(block->GetBuffer(), block->GetBuffer() + block->GetNumBytes());
  orvane::bench::PutWord(frame, 0, static_cast<uint32_t>(frame.size() - 8));
  orvane::bench::PutWord(frame, 4, orvane::wire::kEncodingZlib9);
  return frame;
}

// A compressed user message that inflates to about inflatedBytes (at least 64).
inline std::vector<uint8_t> CompressedUserMessageFrame(int32_t seq,
                                                       size_t inflatedBytes = 250 * 1024) {
  WireMessage message(kUserWhat);
  (void)message.AddInt32("seq", seq);
  (void)message.AddString("pad", std::string(std::max<size_t>(inflatedBytes, 128) - 64, 'p'));
  return CompressedFrame(message);
}

// One '!Pc4' that writes every path (below the writer's session node) with a payload of padBytes
// characters.
inline std::vector<uint8_t> SetDataFrame(const std::vector<std::string>& paths, size_t padBytes) {
  WireMessage data(kUserWhat);
  (void)data.AddString("pad", std::string(padBytes, 'n'));
  WireMessage setData(orvane::wire::kCommandSetData);
  for (const std::string& path : paths) (void)setData.AddMessage(path, data);
  return FrameDecoder::Encode(setData);
}

inline std::vector<uint8_t> NodeWriteFrame(const std::string& node, size_t padBytes) {
  return SetDataFrame(
      {std::string(orvane::wire::kNodeBase) + "/" + orvane::wire::kNodeStreams + "/" + node},
      padBytes);
}

}  // namespace orvane::hostile
