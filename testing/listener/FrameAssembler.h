#ifndef ORVANE_TESTING_LISTENER_FRAMEASSEMBLER_H
#define ORVANE_TESTING_LISTENER_FRAMEASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::wire {

// Puts the frames of a stream's datagrams back in frame-index order, whatever order the
// datagrams came in, for the range of frames a listener waits for: frameCount frames from
// firstFrame on. It keeps the gaps: the runs of missing frames before a frame that came (or
// before the range's end, once a datagram beyond it came). Since a sender's datagrams follow
// each other without gaps, a gap starts where a received datagram ended, which is the first
// frame index of the datagram to ask for again; a datagram that fills a gap's beginning
// leaves the rest of the gap starting where it ended.
//
// A gap can be given up (its datagram is gone for good): its frames count as given up, not
// missing, until a datagram brings them after all.
//
// A datagram that repeats frames already held must bring the same bytes at the same datagram
// boundaries (a resend is the cached datagram byte for byte); anything else is an
// inconsistency, counted and reported. Frames outside the range are ignored. The buffer for the
// range is allocated once by the constructor from the caller's (trusted) sizes; nothing a peer
// sends changes its size. One thread.
class FrameAssembler {
 public:
  enum class Outcome { kAdded, kDuplicate, kOutOfRange, kInconsistent };
  // Gap start -> gap end (one past its last frame).
  using Gaps = std::map<uint64_t, uint64_t>;

  FrameAssembler(uint64_t firstFrame, uint64_t frameCount, size_t bytesPerFrame);

  // payloadSize must be frames × bytes per frame.
  Outcome Add(uint64_t firstFrame, uint32_t frames, const uint8_t* payload, size_t payloadSize,
              std::string* why);
  // Gives up the open gap that starts at gapStart; the number of its frames (0 when there is
  // no such gap).
  uint64_t GiveUp(uint64_t gapStart);

  bool Complete() const { return received_ == frameCount_; }
  // Every frame of the range received or given up.
  bool Settled() const { return received_ + framesGivenUp_ == frameCount_; }
  uint64_t FramesReceived() const { return received_; }
  uint64_t FramesGivenUp() const { return framesGivenUp_; }
  uint64_t FirstFrame() const { return firstFrame_; }
  uint64_t FrameCount() const { return frameCount_; }
  bool Has(uint64_t frame) const;
  // The stream index of the first frame not yet received, if any.
  std::optional<uint64_t> FirstMissing() const;
  // The end of what is known of the range: one past the highest frame received, or the
  // range's end once a datagram beyond it came (firstFrame when nothing came).
  uint64_t KnownEnd() const { return knownEnd_; }
  // The gaps before KnownEnd() not given up, oldest first.
  const Gaps& OpenGaps() const { return open_; }
  // The frames in order; missing frames read as zero bytes.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  // Takes [from, to) out of the run of `runs` that holds it; false when none does.
  static bool Fill(Gaps& runs, uint64_t from, uint64_t to);

  uint64_t firstFrame_;
  uint64_t frameCount_;
  size_t bytesPerFrame_;
  std::vector<uint8_t> bytes_;
  std::vector<bool> have_;
  // Frames at which a received datagram began: repeats must begin at the same places.
  std::vector<bool> datagramStart_;
  uint64_t received_ = 0;
  uint64_t contiguousPrefix_ = 0;
  uint64_t knownEnd_;
  Gaps open_;
  Gaps givenUp_;
  uint64_t framesGivenUp_ = 0;
};

}  // namespace orvane::wire

#endif
