#ifndef ORVANE_TESTING_LISTENER_FRAMEASSEMBLER_H
#define ORVANE_TESTING_LISTENER_FRAMEASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::wire {

// Puts the frames of a stream's datagrams back in frame-index order, whatever order the
// datagrams came in, for the range of frames a listener waits for: frameCount frames from
// firstFrame on. It knows which frames are still missing and where each gap starts; since a
// sender's datagrams follow each other without gaps, a gap starts where a received datagram
// ended, which is the first frame index of the datagram to ask for again.
//
// A datagram that repeats frames already held must bring the same bytes at the same datagram
// boundaries (a resend is the cached datagram byte for byte); anything else is an
// inconsistency, counted and reported. Frames outside the range are ignored. The buffer for the
// range is allocated once by the constructor from the caller's (trusted) sizes; nothing a peer
// sends changes its size. One thread.
class FrameAssembler {
 public:
  enum class Outcome { kAdded, kDuplicate, kOutOfRange, kInconsistent };

  FrameAssembler(uint64_t firstFrame, uint64_t frameCount, size_t bytesPerFrame);

  // payloadSize must be frames × bytes per frame.
  Outcome Add(uint64_t firstFrame, uint32_t frames, const uint8_t* payload, size_t payloadSize,
              std::string* why);

  bool Complete() const { return received_ == frameCount_; }
  uint64_t FramesReceived() const { return received_; }
  uint64_t FirstFrame() const { return firstFrame_; }
  uint64_t FrameCount() const { return frameCount_; }
  // The stream index of the first frame not yet received, if any.
  std::optional<uint64_t> FirstMissing() const;
  // The highest stream index received so far plus one (firstFrame when nothing came).
  uint64_t EndOfReceived() const { return endOfReceived_; }
  // The frames in order; missing frames read as zero bytes.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  uint64_t firstFrame_;
  uint64_t frameCount_;
  size_t bytesPerFrame_;
  std::vector<uint8_t> bytes_;
  std::vector<bool> have_;
  // Frames at which a received datagram began: repeats must begin at the same places.
  std::vector<bool> datagramStart_;
  uint64_t received_ = 0;
  uint64_t contiguousPrefix_ = 0;
  uint64_t endOfReceived_;
};

}  // namespace orvane::wire

#endif
