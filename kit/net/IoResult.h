#ifndef KIT_NET_IORESULT_H
#define KIT_NET_IORESULT_H

#include <cstdint>

#include "kit/support/Status.h"

namespace kit {

// The result of one input or output call: a Status and a signed byte count. Success carries the
// number of bytes moved (0: nothing could move now, the call would have blocked); failure carries
// an error text and the count -1.
//
//   return numBytesSent;   // success
//   return IOError;        // failure, count -1
//
// Like Status, an IoResult is checked or visibly cast to (void), never dropped.
class [[nodiscard]] IoResult {
 public:
  constexpr IoResult() = default;
  constexpr IoResult(int32_t numBytes) : numBytes_(numBytes) {}  // NOLINT: success with a count
  // An OK status gives success with 0 bytes; an error gives the count -1.
  constexpr IoResult(const Status& status)  // NOLINT: failure from a Status
      : status_(status), numBytes_(status.IsOK() ? 0 : -1) {}

  const Status& GetStatus() const { return status_; }
  int32_t GetByteCount() const { return numBytes_; }
  bool IsOK() const { return status_.IsOK(); }
  bool IsError() const { return status_.IsError(); }

 private:
  Status status_;
  int32_t numBytes_ = 0;
};

}  // namespace kit

#endif
