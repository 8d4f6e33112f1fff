#ifndef ORVANE_TESTING_DATAIO_MEMORYDATAIO_H
#define ORVANE_TESTING_DATAIO_MEMORYDATAIO_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/dataio/DataIO.h"
#include "kit/net/IoResult.h"
#include "kit/net/Socket.h"
#include "kit/support/Clock.h"
#include "kit/support/Ref.h"
#include "kit/support/Status.h"

namespace orvane {
namespace testing {

// A byte channel in memory, for driving gateways and sessions byte by byte:
//
//   kit::Ref<MemoryDataIO> io(new MemoryDataIO);
//   io->SetMaxBytesPerRead(1);          // every read moves at most one byte
//   io->AppendInput(frameBytes);        // what the "peer" sent
//   io->SetWriteRoom(10);               // the "socket" takes 10 more bytes, then would block
//
// Reads take from the input in order (0: nothing waiting; "I/O Error" once the input is used up
// after SetEndOfInput, like a closed TCP stream). Writes append to GetOutput(). Every call is
// counted, and the largest size asked of a read or write is kept, so tests can check budgets.
// It has no sockets.
class MemoryDataIO : public kit::DataIO {
 public:
  static constexpr uint32_t kUnlimited = 0xFFFFFFFF;

  kit::IoResult Read(void* buffer, uint32_t size) override {
    ++numReads;
    largestReadRequest = std::max(largestReadRequest, size);
    if (readError.IsError()) return readError;
    const size_t available = input_.size() - readPosition_;
    if (available == 0) return endOfInput_ ? kit::IoResult(kit::IOError) : kit::IoResult(0);
    const uint32_t count = static_cast<uint32_t>(
        std::min<size_t>({size, maxBytesPerRead_, available}));
    if (count > 0) std::memcpy(buffer, input_.data() + readPosition_, count);
    readPosition_ += count;
    return static_cast<int32_t>(count);
  }

  kit::IoResult Write(const void* buffer, uint32_t size) override {
    ++numWrites;
    largestWriteRequest = std::max(largestWriteRequest, size);
    if (writeError.IsError()) return writeError;
    const uint32_t count = std::min({size, maxBytesPerWrite_, writeRoom_});
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    output_.insert(output_.end(), bytes, bytes + count);
    if (writeRoom_ != kUnlimited) writeRoom_ -= count;
    return static_cast<int32_t>(count);
  }

  uint64_t GetOutputStallLimit() const override { return outputStallLimit; }
  void FlushOutput() override { ++numFlushes; }
  void Shutdown() override { ++numShutdowns; }
  const kit::ConstSocketRef& GetReadSelectSocket() const override { return kit::GetNullSocket(); }
  const kit::ConstSocketRef& GetWriteSelectSocket() const override { return kit::GetNullSocket(); }

  void AppendInput(const std::vector<uint8_t>& bytes) {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
  }
  void AppendInput(const uint8_t* bytes, size_t numBytes) {
    input_.insert(input_.end(), bytes, bytes + numBytes);
  }
  // Once the input is used up, reads fail as at the end of a TCP stream.
  void SetEndOfInput() { endOfInput_ = true; }
  size_t GetNumInputBytesLeft() const { return input_.size() - readPosition_; }
  size_t GetNumInputBytesRead() const { return readPosition_; }

  void SetMaxBytesPerRead(uint32_t maxBytes) { maxBytesPerRead_ = maxBytes; }
  void SetMaxBytesPerWrite(uint32_t maxBytes) { maxBytesPerWrite_ = maxBytes; }
  // Bytes the channel takes from now on before writes would block (kUnlimited: no limit).
  void SetWriteRoom(uint32_t numBytes) { writeRoom_ = numBytes; }

  const std::vector<uint8_t>& GetOutput() const { return output_; }
  void ClearOutput() { output_.clear(); }

  // Set to an error to make every following read / write fail with it.
  kit::Status readError;
  kit::Status writeError;
  uint64_t outputStallLimit = kit::TIME_NEVER;

  uint32_t numReads = 0;
  uint32_t numWrites = 0;
  uint32_t numFlushes = 0;
  uint32_t numShutdowns = 0;
  uint32_t largestReadRequest = 0;
  uint32_t largestWriteRequest = 0;

 private:
  std::vector<uint8_t> input_;
  size_t readPosition_ = 0;
  bool endOfInput_ = false;
  uint32_t maxBytesPerRead_ = kUnlimited;
  uint32_t maxBytesPerWrite_ = kUnlimited;
  uint32_t writeRoom_ = kUnlimited;
  std::vector<uint8_t> output_;
};

using MemoryDataIORef = kit::Ref<MemoryDataIO>;

}  // namespace testing
}  // namespace orvane

#endif
