/*
 * Keeps two matching records: a per-writer byte count in byWriter_, and per-receiver FIFO lists of
 * writer and byte pairs. Hold adds to both. Release and ReleaseAll use up a receiver's entries
 * oldest first and pass each amount to Take, which lowers the writer's count and total_ and drops
 * any writer that reaches zero.
 */
#include "kit/reflector/WriterHolds.h"

#include <algorithm>

namespace kit {

void WriterHolds::Hold(ReceiverHolds& receiver, const IPAddress& writer, uint64_t numBytes) {
  if (numBytes == 0) return;
  // Consecutive holds by one writer merge into the tail entry, so the receiver's queue grows only
  // when writers alternate.
  if (receiver.HasItems() && receiver.Tail().writer == writer) {
    receiver.Tail().numBytes += numBytes;
  } else if (receiver.AddTail(Entry{writer, numBytes}).IsError()) {
    return;  // out of memory: the writer is not held for it
  }
  uint64_t* held = byWriter_.GetOrPut(writer, 0);
  if (held == nullptr) {
    // Out of memory: the receiver's entry cannot be counted, so it goes again.
    Entry dropped;
    // Undoes only this call's bytes. A merged tail was already above zero, so it is larger than
    // numBytes and shrinks back; a newly added tail equals numBytes and is removed.
    if (receiver.Tail().numBytes > numBytes) {
      receiver.Tail().numBytes -= numBytes;
    } else {
      (void)receiver.RemoveTail(&dropped);
    }
    return;
  }
  *held += numBytes;
  total_ += numBytes;
}

void WriterHolds::Release(ReceiverHolds& receiver, uint64_t numBytes) {
  while (numBytes > 0 && receiver.HasItems()) {
    Entry& oldest = receiver.Head();
    const uint64_t taken = std::min(numBytes, oldest.numBytes);
    Take(oldest.writer, taken);
    oldest.numBytes -= taken;
    numBytes -= taken;
    if (oldest.numBytes == 0) (void)receiver.RemoveHead();
  }
}

void WriterHolds::ReleaseAll(ReceiverHolds& receiver) {
  while (receiver.HasItems()) {
    Entry oldest;
    (void)receiver.RemoveHead(&oldest);
    Take(oldest.writer, oldest.numBytes);
  }
  receiver.Clear(true);
}

uint64_t WriterHolds::GetHeldFor(const IPAddress& writer) const {
  const uint64_t* held = byWriter_.Get(writer);
  return held != nullptr ? *held : 0;
}

uint64_t WriterHolds::GetShare() const {
  // With no address holding anything the divisor is 1. With the defaults, 16 addresses get min(4
  // MiB, 32 MiB / 16) = 2 MiB each.
  const uint32_t numAddresses = std::max<uint32_t>(byWriter_.GetNumItems(), 1);
  return std::min(maxPerAddress_, maxPerServer_ / numAddresses);
}

void WriterHolds::Take(const IPAddress& writer, uint64_t numBytes) {
  uint64_t* held = byWriter_.Get(writer);
  if (held == nullptr) return;
  // Clamped so that an entry larger than the writer's remaining count cannot underflow it.
  const uint64_t taken = std::min(numBytes, *held);
  *held -= taken;
  total_ -= taken;
  if (*held == 0) (void)byWriter_.Remove(writer);
}

}  // namespace kit
