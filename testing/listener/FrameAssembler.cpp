/*
 * Reassembles a range of frames from datagrams that arrive in any order and tracks the runs still
 * missing. The constructor sizes bytes_, have_ and datagramStart_ once for the whole range. Add
 * copies in-range frames into their slots and rejects repeats whose bytes or starting boundary
 * differ. It advances knownEnd_ and updates open_ and givenUp_ as new frames land. GiveUp moves an
 * open gap into givenUp_; a later Add inside that gap counts its frames as received again.
 * contiguousPrefix_ only grows and drives FirstMissing.
 */
#include "testing/listener/FrameAssembler.h"

#include <algorithm>
#include <cstring>

namespace orvane::wire {

// The buffer is zero-filled, so frames not yet received read as zeros. knownEnd_ starts at
// firstFrame, meaning nothing is known.
FrameAssembler::FrameAssembler(uint64_t firstFrame, uint64_t frameCount, size_t bytesPerFrame)
    : firstFrame_(firstFrame),
      frameCount_(frameCount),
      bytesPerFrame_(bytesPerFrame),
      bytes_(static_cast<size_t>(frameCount) * bytesPerFrame, 0),
      have_(static_cast<size_t>(frameCount), false),
      datagramStart_(static_cast<size_t>(frameCount), false),
      knownEnd_(firstFrame) {}

FrameAssembler::Outcome FrameAssembler::Add(uint64_t firstFrame, uint32_t frames,
                                            const uint8_t* payload, size_t payloadSize,
                                            std::string* why) {
  // This check comes first, so the copies below never read past the payload.
  if (payloadSize != static_cast<size_t>(frames) * bytesPerFrame_) {
    *why = "payload size does not match the frame count";
    return Outcome::kInconsistent;
  }
  // from and to clip the datagram to the range. With range 100–200, a datagram of 20 frames at 190
  // gives from 190 and to 200, and its last 10 frames are ignored.
  const uint64_t end = firstFrame + frames;
  const uint64_t rangeEnd = firstFrame_ + frameCount_;
  const uint64_t from = std::max(firstFrame, firstFrame_);
  const uint64_t to = std::min(end, rangeEnd);
  if (frames == 0 || from >= to) {
    // A datagram beyond the range shows that everything of it that did not come is missing.
    if (frames != 0 && firstFrame >= rangeEnd && knownEnd_ < rangeEnd) {
      open_[knownEnd_] = rangeEnd;
      knownEnd_ = rangeEnd;
    }
    return Outcome::kOutOfRange;
  }

  bool anyNew = false;
  bool anyOld = false;
  // This first pass only compares and writes nothing, so a rejected datagram leaves every field
  // unchanged.
  for (uint64_t frame = from; frame < to; ++frame) {
    const auto slot = static_cast<size_t>(frame - firstFrame_);
    const uint8_t* source = payload + (frame - firstFrame) * bytesPerFrame_;
    uint8_t* target = bytes_.data() + slot * bytesPerFrame_;
    if (have_[slot]) {
      anyOld = true;
      if (std::memcmp(target, source, bytesPerFrame_) != 0) {
        *why = "frame " + std::to_string(frame) + " came twice with different bytes";
        return Outcome::kInconsistent;
      }
    } else {
      anyNew = true;
    }
  }
  // A datagram must be either all new or all repeats; a partial overlap is rejected.
  if (anyOld && anyNew) {
    *why =
        "datagram at frame " + std::to_string(firstFrame) + " overlaps frames of another datagram";
    return Outcome::kInconsistent;
  }
  // A repeat must begin where an earlier datagram began. A datagram starting before the range has
  // no slot for its start and skips this check.
  if (firstFrame >= firstFrame_ && anyOld &&
      !datagramStart_[static_cast<size_t>(firstFrame - firstFrame_)]) {
    *why = "repeated frames at " + std::to_string(firstFrame) + " start inside another datagram";
    return Outcome::kInconsistent;
  }
  // An exact repeat changes nothing.
  if (!anyNew) return Outcome::kDuplicate;

  for (uint64_t frame = from; frame < to; ++frame) {
    const auto slot = static_cast<size_t>(frame - firstFrame_);
    std::memcpy(bytes_.data() + slot * bytesPerFrame_,
                payload + (frame - firstFrame) * bytesPerFrame_, bytesPerFrame_);
    have_[slot] = true;
  }
  if (firstFrame >= firstFrame_)
    datagramStart_[static_cast<size_t>(firstFrame - firstFrame_)] = true;
  received_ += to - from;
  // The new frames are all missing ones: beyond what is known, or inside one gap (frames
  // received lie between any two gaps).
  if (from >= knownEnd_) {
    // The frames skipped before this datagram become a new gap. With knownEnd_ 120, a datagram
    // covering 130–140 adds the gap 120→130 and sets knownEnd_ to 140.
    if (from > knownEnd_) open_[knownEnd_] = from;
    knownEnd_ = to;
  } else if (!Fill(open_, from, to) && Fill(givenUp_, from, to)) {
    framesGivenUp_ -= to - from;
  }
  while (contiguousPrefix_ < frameCount_ && have_[static_cast<size_t>(contiguousPrefix_)])
    ++contiguousPrefix_;
  return Outcome::kAdded;
}

// upper_bound followed by one step back finds the run with the largest start at or below from. If
// that run ends before to, no single run holds the frames. Filling 120–125 of the gap 120→130
// leaves the gap 125→130.
bool FrameAssembler::Fill(Gaps& runs, uint64_t from, uint64_t to) {
  auto run = runs.upper_bound(from);
  if (run == runs.begin()) return false;
  --run;
  const uint64_t start = run->first;
  const uint64_t end = run->second;
  if (to > end) return false;
  runs.erase(run);
  if (start < from) runs[start] = from;
  if (to < end) runs[to] = end;
  return true;
}

// Only an exact gap start matches; giving up the gap 125→130 returns 5.
uint64_t FrameAssembler::GiveUp(uint64_t gapStart) {
  const auto gap = open_.find(gapStart);
  if (gap == open_.end()) return 0;
  const uint64_t frames = gap->second - gap->first;
  givenUp_.insert(*gap);
  open_.erase(gap);
  framesGivenUp_ += frames;
  return frames;
}

bool FrameAssembler::Has(uint64_t frame) const {
  return frame >= firstFrame_ && frame - firstFrame_ < frameCount_ &&
         have_[static_cast<size_t>(frame - firstFrame_)];
}

// Given-up frames do not advance contiguousPrefix_, so the answer can point at a gap that was
// given up.
std::optional<uint64_t> FrameAssembler::FirstMissing() const {
  if (Complete()) return std::nullopt;
  return firstFrame_ + contiguousPrefix_;
}

}  // namespace orvane::wire
