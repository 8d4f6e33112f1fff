#ifndef KIT_DATAIO_DATAIO_H
#define KIT_DATAIO_DATAIO_H

#include <cstdint>

#include "kit/net/IoResult.h"
#include "kit/net/IoSlice.h"
#include "kit/net/Socket.h"
#include "kit/support/Clock.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"

namespace kit {

// A byte channel: a TCP stream, a datagram socket or anything else a gateway reads and writes.
// Shared by reference counting (DataIORef); used by one thread at a time.
class DataIO : public RefCountable {
 public:
  DataIO() = default;
  ~DataIO() override = default;
  DataIO(const DataIO&) = delete;
  DataIO& operator=(const DataIO&) = delete;

  // Move up to `size` bytes. Success with the count moved (0: nothing can move now, the channel
  // would block); failure with an error text and -1. For a stream, the end of the stream (the
  // peer closed) is an error.
  virtual IoResult Read(void* buffer, uint32_t size) = 0;
  virtual IoResult Write(const void* buffer, uint32_t size) = 0;
  // The slices in order, as Write would write them one after another: the count moved from the
  // start of the first slice (short when the channel filled up). Channels that can hand several
  // buffers to the system in one call do so; this default writes them one by one.
  virtual IoResult WriteGathered(const IoSlice* slices, uint32_t numSlices) {
    int64_t total = 0;
    for (uint32_t i = 0; i < numSlices; ++i) {
      if (slices[i].numBytes == 0) continue;
      const IoResult written = Write(slices[i].bytes, slices[i].numBytes);
      if (written.IsError()) return total > 0 ? IoResult(static_cast<int32_t>(total)) : written;
      total += written.GetByteCount();
      if (static_cast<uint32_t>(written.GetByteCount()) < slices[i].numBytes) break;
    }
    return static_cast<int32_t>(total);
  }

  // How long pending output may stay without moving before its owner gives the channel up;
  // TIME_NEVER (the default) for no limit.
  virtual uint64_t GetOutputStallLimit() const { return TIME_NEVER; }

  // Pushes buffered output out at once, where the channel buffers; the default does nothing.
  virtual void FlushOutput() {}

  // Closes the channel: later reads and writes fail and the select sockets become empty.
  virtual void Shutdown() = 0;

  // The sockets to watch for readability and for writability; empty references when there are
  // none (a shut-down channel, or one that is not socket-based).
  virtual const ConstSocketRef& GetReadSelectSocket() const = 0;
  virtual const ConstSocketRef& GetWriteSelectSocket() const = 0;
};

using DataIORef = Ref<DataIO>;
using ConstDataIORef = ConstRef<DataIO>;

}  // namespace kit

#endif
