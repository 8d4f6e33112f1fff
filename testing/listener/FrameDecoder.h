#ifndef ORVANE_TESTING_LISTENER_FRAMEDECODER_H
#define ORVANE_TESTING_LISTENER_FRAMEDECODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/listener/WireMessage.h"

namespace orvane::wire {

// The framing of Messages on a TCP connection: an 8-byte header (little-endian body size, then
// the encoding word) and the flattened Message as the body.
//
// Encode writes plain frames ('Enc0'), the only kind a listener sends. The decoder takes the
// bytes of the stream as they arrive and hands out one Message per complete frame. A listener
// never asks the sender for compression, so it accepts plain frames only: a compressed frame
// ('Enc1' to 'Enc9') is reported as such, and any other encoding word, a body size above
// kMaxBodySize or a body that is not exactly one flattened Message is an error. After an error
// the decoder stays failed, as the connection's byte stream cannot be trusted from there on.
// Memory grows with the bytes that arrived, never with a size a header claims. One thread.
class FrameDecoder {
 public:
  // No Message of the sender's protocol comes near this; a larger claim is a broken stream.
  static constexpr size_t kMaxBodySize = 16 * 1024 * 1024;

  enum class Result { kMessage, kNeedMore, kError };

  static std::vector<uint8_t> Encode(const WireMessage& message);

  void Append(const uint8_t* data, size_t size);
  // The next complete frame's Message, or kNeedMore, or kError with *error set.
  Result Next(WireMessage* message, std::string* error);

  bool Failed() const { return failed_; }
  size_t BufferedBytes() const { return buffer_.size() - consumed_; }

 private:
  Result Fail(const std::string& why, std::string* error);

  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace orvane::wire

#endif
