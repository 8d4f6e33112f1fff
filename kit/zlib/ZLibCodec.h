#ifndef KIT_ZLIB_ZLIBCODEC_H
#define KIT_ZLIB_ZLIBCODEC_H

#include <cstdint>
#include <memory>

#include "kit/support/ByteBuffer.h"
#include "kit/support/Limits.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// Magic word of a block that continues the sender's deflate stream ('zlib', bytes 62 69 6C 7A).
// A block that starts a fresh stream carries this value plus one ('zlic').
inline constexpr uint32_t ZLIB_BLOCK_MAGIC = 0x7A6C6962;

// zlib refused to reset, compress or decompress, or a block did not decode to its declared size.
inline constexpr Status ZLibError{"ZLib Error"};

class DataIO;

// Compresses and decompresses byte blocks with zlib. Each block is framed by an 8-byte
// little-endian header: the magic word, then the number of raw bytes the block decodes to.
//
// One deflate stream and one inflate stream live as long as the codec, so a 'zlib' block may
// refer back to the data of earlier blocks: the receiving codec must see every such block in
// the order it was made, from the last independent 'zlic' block (or the start) on. A 'zlic'
// block resets the stream first and decodes in any codec, whatever its history.
//
// Blocks come from peers, so Inflate trusts nothing in them: the declared size must lie within
// the caller's limit, the output grows only with the bytes really produced, and the block's
// data must decode to exactly the declared size with no byte left over.
//
// Failures are logged at debug level (peer input) or error level (our own side) with the
// codec's address; the results carry "Bad Argument", "Bad Data", "Bad Object", "ZLib Error" or
// the byte buffer's own error. After a failed Inflate of a 'zlib' block the stream is out of
// step with the peer's; callers treat that as the end of the connection.
class ZLibCodec : public RefCountable {
 public:
  static constexpr uint32_t kIndependentBlockMagic = ZLIB_BLOCK_MAGIC + 1;
  static constexpr uint32_t kBlockHeaderSize = 8;
  // Raw sizes must stay below 2^31: readers refuse larger ones.
  static constexpr uint32_t kMaxRawSize = 0x7FFFFFFF;
  // Largest block output accepted by default: the gateways' default maximum incoming message.
  static constexpr uint32_t kDefaultMaxInflatedSize = kDefaultMaxIncomingBytes;
  // Buffer sizes of the stream-to-stream variants.
  static constexpr uint32_t kStreamInputBytes = 32768;
  static constexpr uint32_t kStreamDeflateOutputBytes = 65536;
  static constexpr uint32_t kStreamInflateOutputBytes = 262144;

  // The level is clamped to 0 (store only) .. 9 (smallest output).
  explicit ZLibCodec(int32_t compressionLevel);
  ~ZLibCodec() override;

  ZLibCodec(const ZLibCodec&) = delete;
  ZLibCodec& operator=(const ZLibCodec&) = delete;

  // The clamped level; 0 when the codec could not allocate its state.
  int32_t GetCompressionLevel() const;

  // One block of numRawBytes from rawBytes, framed as
  //   [headerRoom bytes for the caller][8-byte block header][deflate data][footerRoom bytes]
  // (both rooms are zero-filled). independent resets the deflate stream first ('zlic').
  // Empty, carrying the reason, on failure.
  ByteBufferRef Deflate(const uint8_t* rawBytes, uint32_t numRawBytes, bool independent,
                        uint32_t headerRoom = 0, uint32_t footerRoom = 0);
  // The same into outBlock, which is resized to fit.
  Status Deflate(const uint8_t* rawBytes, uint32_t numRawBytes, bool independent,
                 ByteBuffer& outBlock, uint32_t headerRoom = 0, uint32_t footerRoom = 0);

  // The raw bytes of one whole block (header included), which must declare at most
  // maxRawSize bytes. Empty, carrying the reason, on failure.
  ByteBufferRef Inflate(const uint8_t* block, uint32_t blockSize,
                        uint32_t maxRawSize = kDefaultMaxInflatedSize);
  // The same into outRaw, which ends up holding exactly the raw bytes (its content is
  // unspecified after a failure).
  Status Inflate(const uint8_t* block, uint32_t blockSize, ByteBuffer& outRaw,
                 uint32_t maxRawSize = kDefaultMaxInflatedSize);

  // The same work spread over several calls, so that a caller serving many peers on one thread
  // never spends long on one block. BeginInflate checks the block's header (errors as Inflate)
  // and sets outRaw to headerRoom bytes for the caller; each ContinueInflate then adds at most
  // maxRawBytes raw bytes to outRaw (which grows with the bytes really produced) and sets retDone
  // once the whole block is inflated and checked: outRaw then holds headerRoom bytes (content
  // unspecified) followed by exactly the raw bytes. The block's bytes must stay in place,
  // unchanged, until retDone or a failure; no other inflation may use the codec meanwhile. After a
  // failure (errors as Inflate) the inflation is over.
  Status BeginInflate(const uint8_t* block, uint32_t blockSize, ByteBuffer& outRaw,
                      uint32_t maxRawSize = kDefaultMaxInflatedSize, uint32_t headerRoom = 0);
  Status ContinueInflate(ByteBuffer& outRaw, uint32_t maxRawBytes, bool& retDone);
  // True between a successful BeginInflate and the end of that inflation.
  bool IsInflating() const;
  // The raw bytes the inflation begun last has produced so far.
  uint32_t GetNumInflatedBytes() const;

  // Stream to stream: reads numRawBytes from source and writes one block (header first) to
  // destination, in pieces of at most kStreamInputBytes raw bytes, each ending in a sync flush.
  // "I/O Error" when a read or write moves no bytes; the channel's own error when it fails.
  Status Deflate(DataIO& source, DataIO& destination, bool independent, uint32_t numRawBytes);
  // Reads one block from source (its 8 header bytes, then compressed data in pieces of at most
  // kStreamInputBytes) and writes its raw bytes to destination until the declared size is
  // reached. "Bad Data" for a bad header or a size above maxRawSize; errors as above. The source
  // should hold nothing after the block: a piece read may take bytes beyond it.
  Status Inflate(DataIO& source, DataIO& destination,
                 uint32_t maxRawSize = kDefaultMaxInflatedSize);

  // The raw size a block declares; -1 when block is null, shorter than the header, has neither
  // magic word or declares 2^31 bytes or more. optIndependent (when given) tells whether the
  // magic is 'zlic' (false whenever -1 is returned).
  static int32_t GetInflatedSize(const uint8_t* block, uint32_t blockSize,
                                 bool* optIndependent = nullptr);

 private:
  struct State;

  Status FinishInflate(int result, ByteBuffer& outRaw);
  Status DeflatePiece(const uint8_t* rawBytes, uint32_t numRawBytes, ByteBuffer& output,
                      DataIO& destination);
  Status InflatePiece(const uint8_t* data, uint32_t numDataBytes, uint32_t rawSize,
                      uint64_t& produced, ByteBuffer& output, DataIO& destination);

  std::unique_ptr<State> state_;
};

using ZLibCodecRef = Ref<ZLibCodec>;

}  // namespace kit

#endif
