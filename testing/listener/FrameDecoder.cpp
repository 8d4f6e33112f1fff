/*
 * Turns Messages into frames and splits an arriving byte stream back into Messages. Append adds
 * bytes to buffer_. Next reads one frame from consumed_ on and advances consumed_ only once the
 * whole body has been unflattened. Fail makes a failure permanent: from then on Next returns the
 * same text and Append drops its bytes.
 */
#include "testing/listener/FrameDecoder.h"

#include "testing/listener/WireByteReader.h"
#include "testing/listener/WireByteWriter.h"
#include "testing/listener/WireConstants.h"

namespace orvane::wire {

// Example: a 20-byte body gives a 28-byte frame holding the size 20, the plain encoding word, then
// the 20 body bytes.
std::vector<uint8_t> FrameDecoder::Encode(const WireMessage& message) {
  const std::vector<uint8_t> body = message.Flatten();
  std::vector<uint8_t> frame;
  frame.reserve(kFrameHeaderSize + body.size());
  WireByteWriter writer(&frame);
  writer.U32(static_cast<uint32_t>(body.size()));
  writer.U32(kEncodingPlain);
  writer.Bytes(body.data(), body.size());
  return frame;
}

void FrameDecoder::Append(const uint8_t* data, size_t size) {
  if (failed_) return;
  // Drop what earlier frames used before the buffer grows again.
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > 64 * 1024) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

FrameDecoder::Result FrameDecoder::Fail(const std::string& why, std::string* error) {
  failed_ = true;
  failure_ = why;
  *error = why;
  return Result::kError;
}

FrameDecoder::Result FrameDecoder::Next(WireMessage* message, std::string* error) {
  if (failed_) {
    *error = failure_;
    return Result::kError;
  }
  WireByteReader reader(buffer_.data() + consumed_, buffer_.size() - consumed_);
  uint32_t bodySize = 0;
  uint32_t encoding = 0;
  // With fewer than 8 bytes, consumed_ is left as it was, so the next call starts again at this
  // same header.
  if (!reader.ReadU32(&bodySize) || !reader.ReadU32(&encoding)) return Result::kNeedMore;
  if (encoding > kEncodingPlain && encoding <= kEncodingZlib9)
    return Fail("compressed frame (" + WireMessage::CodeText(encoding) +
                    ") although this listener never asked for compression",
                error);
  if (encoding != kEncodingPlain)
    return Fail("unknown frame encoding word " + WireMessage::CodeText(encoding), error);
  if (bodySize > kMaxBodySize)
    return Fail("frame body of " + std::to_string(bodySize) + " bytes is beyond the limit", error);
  const uint8_t* body = nullptr;
  // The size limit is checked before this, and ReadBytes only points into buffer_, so a header's
  // claim alone allocates nothing.
  if (!reader.ReadBytes(bodySize, &body)) return Result::kNeedMore;
  std::string why;
  if (!WireMessage::Unflatten(body, bodySize, message, &why))
    return Fail("frame body is not a flattened Message: " + why, error);
  consumed_ += kFrameHeaderSize + bodySize;
  return Result::kMessage;
}

}  // namespace orvane::wire
