#ifndef AUDIONET_REALTIME_TESTS_FUNNELTESTSUPPORT_H
#define AUDIONET_REALTIME_TESTS_FUNNELTESTSUPPORT_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "audionet/realtime/FunnelFromRealTimeRecording.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/Queue.h"

namespace audionet {

// What a consumer saw of the funnel: each chunk (bytes, frames, burst counter) and each call.
struct DeliveredChunks {
  struct Chunk {
    std::vector<uint8_t> bytes;
    uint32_t numFrames;
    uint8_t burst;
    AudioNetFormat format;
  };

  void Take(kit::Queue<AudioChunkRef>& chunks) {
    std::lock_guard<std::mutex> lock(mutex);
    ++numCalls;
    for (uint32_t i = 0; i < chunks.GetNumItems(); ++i) {
      const AudioChunk& chunk = *chunks[i];
      const uint8_t* data = chunk.GetDataBytes();
      received.push_back(Chunk{std::vector<uint8_t>(data, data + chunk.GetNumDataBytes()),
                               chunk.GetNumAudioFrames(), chunk.GetBurstCounter(),
                               chunk.GetFormat()});
    }
  }

  // Every delivered byte, in order.
  std::vector<uint8_t> AllBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> all;
    for (const Chunk& chunk : received) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    return all;
  }
  std::vector<uint8_t> Bursts() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> bursts;
    for (const Chunk& chunk : received) bursts.push_back(chunk.burst);
    return bursts;
  }
  size_t NumChunks() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  int NumCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return numCalls;
  }

  mutable std::mutex mutex;
  std::vector<Chunk> received;
  int numCalls = 0;
};

// Bytes whose value follows their position in the recording (mod 251, a prime, so that no
// chunk or ring size lines up with the pattern): a skipped, repeated or torn piece shows.
inline std::vector<uint8_t> RecordedBytes(uint64_t from, uint32_t numBytes) {
  std::vector<uint8_t> bytes(numBytes);
  for (uint32_t i = 0; i < numBytes; ++i) bytes[i] = static_cast<uint8_t>((from + i) % 251);
  return bytes;
}

// A funnel of 16-frame chunks of 48 kHz stereo 16-bit audio that keeps what it delivers: for
// tests of how its threads start rather than of what it carries.
class CollectingFunnel : public FunnelFromRealTimeRecording {
 public:
  explicit CollectingFunnel(kit::ICallbackMechanism* mechanism)
      : FunnelFromRealTimeRecording(mechanism, AudioNetFormat(48000, 2, kit::TYPE_INT16), 16,
                                    0xFFFFFFFFu) {}
  void AudioChunksReady(kit::Queue<AudioChunkRef>& chunks) override { delivered.Take(chunks); }
  DeliveredChunks delivered;
};

}  // namespace audionet

#endif
