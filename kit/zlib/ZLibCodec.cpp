#include "kit/zlib/ZLibCodec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "kit/dataio/DataIO.h"
#include "kit/net/IoResult.h"
#include "kit/support/LittleEndian.h"
#include "kit/support/Log.h"
#include "kit/support/NewObject.h"

namespace kit {

namespace {

// The zlib version our streams are set up for; zlib checks it against the library it runs.
constexpr const char* kZLibVersion = "1.2.13";

// deflateBound covers a finished stream; a sync flush may add an empty stored block and the
// bits before it, which these bytes cover.
constexpr uint64_t kDeflateSlackBytes = 21;

// Inflate output starts this large (or at the declared size when smaller) and doubles as the
// data really produces bytes, so a header's claim alone never sizes an allocation.
constexpr uint32_t kInflateStartBytes = 64 * 1024;

int32_t ClampLevel(int32_t level) { return std::min(std::max(level, 0), 9); }

// Whether the inflate stream stopped at a deflate block boundary with no bits left over, as it
// does after a sync flush. zlib reports its position in data_type: the number of unused bits,
// plus 64 within the last block, plus 128 at a block boundary.
bool IsAtFlushPoint(const z_stream& stream) {
  constexpr int kAtBlockBoundary = 128;
  constexpr int kUnusedBitsMask = 63;
  return (stream.data_type & kAtBlockBoundary) != 0 && (stream.data_type & kUnusedBitsMask) == 0;
}

// zlib takes its input through a non-const pointer but never writes through it.
Bytef* InputPointer(const uint8_t* bytes) { return const_cast<Bytef*>(bytes); }

// Reads up to `size` bytes. The stream variants work on blocking channels, so a read that
// moves nothing means the data has run out.
Status ReadSome(DataIO& source, uint8_t* buffer, uint32_t size, uint32_t& numRead) {
  const IoResult result = source.Read(buffer, size);
  if (result.IsError()) return result.GetStatus();
  if (result.GetByteCount() <= 0) return IOError;
  numRead = std::min(static_cast<uint32_t>(result.GetByteCount()), size);
  return StatusOK;
}

Status ReadExactly(DataIO& source, uint8_t* buffer, uint32_t size) {
  for (uint32_t done = 0; done < size;) {
    uint32_t numRead = 0;
    const Status status = ReadSome(source, buffer + done, size - done, numRead);
    if (status.IsError()) return status;
    done += numRead;
  }
  return StatusOK;
}

// A write that moves nothing would repeat for ever on a channel that stays full.
Status WriteAll(DataIO& destination, const uint8_t* bytes, uint32_t size) {
  while (size > 0) {
    const IoResult result = destination.Write(bytes, size);
    if (result.IsError()) return result.GetStatus();
    if (result.GetByteCount() <= 0) return IOError;
    const uint32_t numWritten = std::min(static_cast<uint32_t>(result.GetByteCount()), size);
    bytes += numWritten;
    size -= numWritten;
  }
  return StatusOK;
}

}  // namespace

struct ZLibCodec::State {
  int32_t compressionLevel = 0;
  bool inflateUsable = false;
  z_stream inflateStream{};
  // The block being inflated (BeginInflate .. its end): declared raw size, raw bytes produced so
  // far, and where they start in the caller's buffer.
  bool inflating = false;
  uint32_t inflateRawSize = 0;
  uint32_t inflateProduced = 0;
  uint32_t inflateHeaderRoom = 0;
  bool deflateUsable = false;
  z_stream deflateStream{};
};

ZLibCodec::ZLibCodec(int32_t compressionLevel) : state_(KIT_NEW_UNIQUE(State)()) {
  if (!state_) return;
  state_->compressionLevel = ClampLevel(compressionLevel);
  const int streamSize = static_cast<int>(sizeof(z_stream));

  const int inflateResult = inflateInit_(&state_->inflateStream, kZLibVersion, streamSize);
  state_->inflateUsable = inflateResult == Z_OK;
  if (inflateResult == Z_MEM_ERROR) {
    KIT_WARN_OUT_OF_MEMORY();
  } else if (inflateResult != Z_OK) {
    KIT_LOG(LogLevel::Error, "ZLibCodec: inflateInit() failed (%i)\n", inflateResult);
  }

  const int deflateResult =
      deflateInit_(&state_->deflateStream, state_->compressionLevel, kZLibVersion, streamSize);
  state_->deflateUsable = deflateResult == Z_OK;
  if (deflateResult == Z_MEM_ERROR) {
    KIT_WARN_OUT_OF_MEMORY();
  } else if (deflateResult != Z_OK) {
    KIT_LOG(LogLevel::Error, "ZLibCodec: deflateInit() failed (%i)\n", deflateResult);
  }
}

ZLibCodec::~ZLibCodec() {
  if (!state_) return;
  if (state_->inflateUsable) (void)inflateEnd(&state_->inflateStream);
  if (state_->deflateUsable) (void)deflateEnd(&state_->deflateStream);
}

int32_t ZLibCodec::GetCompressionLevel() const { return state_ ? state_->compressionLevel : 0; }

int32_t ZLibCodec::GetInflatedSize(const uint8_t* block, uint32_t blockSize, bool* optIndependent) {
  if (optIndependent != nullptr) *optIndependent = false;
  if (block == nullptr || blockSize < kBlockHeaderSize) return -1;
  const uint32_t magic = LoadLittleEndian32(block);
  if (magic != ZLIB_BLOCK_MAGIC && magic != kIndependentBlockMagic) return -1;
  const uint32_t rawSize = LoadLittleEndian32(block + 4);
  if (rawSize > kMaxRawSize) return -1;
  if (optIndependent != nullptr) *optIndependent = magic == kIndependentBlockMagic;
  return static_cast<int32_t>(rawSize);
}

ByteBufferRef ZLibCodec::Deflate(const uint8_t* rawBytes, uint32_t numRawBytes, bool independent,
                                 uint32_t headerRoom, uint32_t footerRoom) {
  ByteBufferRef block = GetPooledByteBuffer(0);
  if (!block) return block;
  const Status status = Deflate(rawBytes, numRawBytes, independent, *block, headerRoom, footerRoom);
  if (status.IsError()) return ByteBufferRef(status);

  // The buffer was sized for incompressible data; well compressed blocks may sit in queues for
  // a while, so hand over a snug copy when the spare room is worth giving back.
  if (block->GetNumAllocatedBytes() - block->GetNumBytes() > ByteBuffer::kMaxBytesKeptWhenPooled) {
    ByteBufferRef snug = GetPooledByteBuffer(block->GetNumBytes(), block->GetBuffer());
    if (snug) return snug;  // otherwise the roomy one still does the job
  }
  return block;
}

Status ZLibCodec::Deflate(const uint8_t* rawBytes, uint32_t numRawBytes, bool independent,
                          ByteBuffer& outBlock, uint32_t headerRoom, uint32_t footerRoom) {
  if (rawBytes == nullptr) return BadArgument;
  if (numRawBytes > kMaxRawSize) {
    KIT_LOG(LogLevel::Error, "ZLibCodec: %u raw bytes are too many for one block\n", numRawBytes);
    return BadArgument;
  }
  if (!state_ || !state_->deflateUsable) return BadObject;
  z_stream& stream = state_->deflateStream;

  if (independent && deflateReset(&stream) != Z_OK) {
    state_->deflateUsable = false;
    KIT_LOG(LogLevel::Error, "ZLibCodec: deflateReset() failed\n");
    return ZLibError;
  }

  const uint64_t space = static_cast<uint64_t>(deflateBound(&stream, numRawBytes)) + kDeflateSlackBytes;
  const uint64_t dataOffset = static_cast<uint64_t>(headerRoom) + kBlockHeaderSize;
  const uint64_t roomyTotal = dataOffset + space + footerRoom;
  if (roomyTotal > UINT32_MAX) return BadArgument;
  const Status sized = outBlock.SetNumBytes(static_cast<uint32_t>(roomyTotal), false);
  if (sized.IsError()) return sized;

  stream.next_in = InputPointer(rawBytes);
  stream.avail_in = numRawBytes;
  stream.next_out = outBlock.GetBuffer() + dataOffset;
  stream.avail_out = static_cast<uInt>(space);
  stream.total_in = 0;
  stream.total_out = 0;

  const int result = deflate(&stream, Z_SYNC_FLUSH);
  if (result != Z_OK) {
    KIT_LOG(LogLevel::Error, "ZLibCodec: deflate() failed (%i)\n", result);
    return ZLibError;
  }
  // A full output area means zlib may hold more of the block: never ship a cut block.
  if (stream.avail_out == 0 || stream.avail_in != 0) {
    KIT_LOG(LogLevel::Error, "ZLibCodec: deflate() output of %u raw bytes did not fit in %llu bytes\n",
            numRawBytes, static_cast<unsigned long long>(space));
    return ZLibError;
  }

  const uint32_t numDataBytes = static_cast<uint32_t>(stream.total_out);
  const uint32_t blockEnd = static_cast<uint32_t>(dataOffset) + numDataBytes;
  const Status shrunk = outBlock.SetNumBytes(blockEnd + footerRoom, true);  // never grows
  if (shrunk.IsError()) return shrunk;

  uint8_t* bytes = outBlock.GetBuffer();
  std::memset(bytes, 0, headerRoom);
  StoreLittleEndian32(bytes + headerRoom, independent ? kIndependentBlockMagic : ZLIB_BLOCK_MAGIC);
  StoreLittleEndian32(bytes + headerRoom + 4, numRawBytes);
  std::memset(bytes + blockEnd, 0, footerRoom);
  return StatusOK;
}

ByteBufferRef ZLibCodec::Inflate(const uint8_t* block, uint32_t blockSize, uint32_t maxRawSize) {
  ByteBufferRef raw = GetPooledByteBuffer(0);
  if (!raw) return raw;
  const Status status = Inflate(block, blockSize, *raw, maxRawSize);
  if (status.IsError()) return ByteBufferRef(status);
  return raw;
}

Status ZLibCodec::Inflate(const uint8_t* block, uint32_t blockSize, ByteBuffer& outRaw,
                          uint32_t maxRawSize) {
  Status status = BeginInflate(block, blockSize, outRaw, maxRawSize);
  bool done = false;
  while (status.IsOK() && !done) status = ContinueInflate(outRaw, kMaxRawSize, done);
  return status;
}

bool ZLibCodec::IsInflating() const { return state_ && state_->inflating; }

uint32_t ZLibCodec::GetNumInflatedBytes() const { return state_ ? state_->inflateProduced : 0; }

Status ZLibCodec::BeginInflate(const uint8_t* block, uint32_t blockSize, ByteBuffer& outRaw,
                               uint32_t maxRawSize, uint32_t headerRoom) {
  if (state_) state_->inflating = false;
  bool independent = false;
  const int32_t declaredSize = GetInflatedSize(block, blockSize, &independent);
  if (declaredSize < 0) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: %u bytes are not a valid block header\n",
            static_cast<const void*>(this), block == nullptr ? 0u : blockSize);
    return BadArgument;
  }
  const uint32_t rawSize = static_cast<uint32_t>(declaredSize);
  if (rawSize > maxRawSize) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: block declares %u raw bytes, more than the limit of %u\n",
            static_cast<const void*>(this), rawSize, maxRawSize);
    return BadData;
  }
  if (static_cast<uint64_t>(rawSize) + headerRoom > UINT32_MAX) return BadArgument;
  if (!state_ || !state_->inflateUsable) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: no usable inflate stream\n", static_cast<const void*>(this));
    return BadObject;
  }
  if (independent && inflateReset(&state_->inflateStream) != Z_OK) {
    state_->inflateUsable = false;
    KIT_LOG(LogLevel::Error, "ZLibCodec: inflateReset() failed\n");
    return ZLibError;
  }
  const Status sized = outRaw.SetNumBytesUnfilled(headerRoom);
  if (sized.IsError()) return sized;

  z_stream& stream = state_->inflateStream;
  stream.next_in = InputPointer(block + kBlockHeaderSize);
  stream.avail_in = blockSize - kBlockHeaderSize;
  stream.total_in = 0;
  stream.total_out = 0;
  state_->inflating = true;
  state_->inflateRawSize = rawSize;
  state_->inflateProduced = 0;
  state_->inflateHeaderRoom = headerRoom;
  return StatusOK;
}

Status ZLibCodec::ContinueInflate(ByteBuffer& outRaw, uint32_t maxRawBytes, bool& retDone) {
  retDone = false;
  if (!state_ || !state_->inflating) return BadObject;
  State& state = *state_;
  z_stream& stream = state.inflateStream;
  const uint32_t rawSize = state.inflateRawSize;
  const uint32_t room = state.inflateHeaderRoom;
  const uint32_t target = rawSize - state.inflateProduced <= maxRawBytes
                              ? rawSize
                              : state.inflateProduced + maxRawBytes;

  // outRaw's size past the header room is the output capacity. It starts at
  // min(rawSize, kInflateStartBytes) and doubles only when produced bytes have filled it, so a
  // header's claim alone never sizes an allocation; the new room is not zeroed, as the inflater
  // writes it. inflate() is called even with no room left, so that the data's trailing flush
  // marker, which produces nothing, is consumed.
  uint8_t noRoom = 0;
  int result = Z_OK;
  for (;;) {
    uint32_t produced = state.inflateProduced;
    uint32_t capacity = outRaw.GetNumBytes() - room;
    if (produced == capacity && produced < rawSize) {
      capacity = produced > rawSize / 2 ? rawSize : std::max(produced * 2, kInflateStartBytes);
      capacity = std::min(capacity, rawSize);
      const Status grown = outRaw.SetNumBytesUnfilled(room + capacity);
      if (grown.IsError()) {
        state.inflating = false;
        return grown;
      }
    }
    const uint32_t space = std::min(capacity, std::max(target, produced)) - produced;
    stream.next_out = space > 0 ? outRaw.GetBuffer() + room + produced : &noRoom;
    stream.avail_out = space;
    result = inflate(&stream, Z_SYNC_FLUSH);
    produced += space - stream.avail_out;
    state.inflateProduced = produced;
    if (result != Z_OK || stream.avail_in == 0) break;
    if (stream.avail_out > 0) continue;
    if (produced >= rawSize) break;  // the data holds more than declared: refused below
    if (produced >= target) return StatusOK;  // this call's share is done; the rest comes later
  }
  retDone = true;
  return FinishInflate(result, outRaw);
}

// The block's data has ended or zlib has given its verdict: the checks of a whole block.
Status ZLibCodec::FinishInflate(int result, ByteBuffer& outRaw) {
  State& state = *state_;
  state.inflating = false;
  const z_stream& stream = state.inflateStream;
  const uint32_t rawSize = state.inflateRawSize;
  if (result != Z_OK && result != Z_STREAM_END) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: inflate() failed (%i: %s)\n",
            static_cast<const void*>(this), result, stream.msg != nullptr ? stream.msg : "no details");
    return ZLibError;
  }
  if (stream.avail_in != 0) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: %u bytes of block data left over after %u raw bytes\n",
            static_cast<const void*>(this), stream.avail_in, rawSize);
    return ZLibError;
  }
  const uint32_t produced = state.inflateProduced;
  if (produced != rawSize) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: block data gave %u raw bytes, its header declares %u\n",
            static_cast<const void*>(this), produced, rawSize);
    return ZLibError;
  }

  // Every block ends with a sync flush, so its data must leave the decoder between two deflate
  // blocks on a byte boundary (or at the end of a finished stream). Anything else means bytes
  // beyond the flush that began a further block, or output still pending past the declared size.
  if (result != Z_STREAM_END && !IsAtFlushPoint(stream)) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: block data does not end at a flush point after %u raw bytes\n",
            static_cast<const void*>(this), rawSize);
    return ZLibError;
  }
  return outRaw.SetNumBytes(state.inflateHeaderRoom + rawSize, true);  // never grows
}

Status ZLibCodec::Deflate(DataIO& source, DataIO& destination, bool independent,
                          uint32_t numRawBytes) {
  if (numRawBytes > kMaxRawSize) {
    KIT_LOG(LogLevel::Error, "ZLibCodec: %u raw bytes are too many for one block\n", numRawBytes);
    return BadArgument;
  }
  if (!state_ || !state_->deflateUsable) return BadObject;
  if (independent && deflateReset(&state_->deflateStream) != Z_OK) {
    state_->deflateUsable = false;
    KIT_LOG(LogLevel::Error, "ZLibCodec: deflateReset() failed\n");
    return ZLibError;
  }
  const ByteBufferRef input = GetPooledByteBuffer(kStreamInputBytes);
  if (!input) return input.GetStatus();
  const ByteBufferRef output = GetPooledByteBuffer(kStreamDeflateOutputBytes);
  if (!output) return output.GetStatus();

  uint8_t header[kBlockHeaderSize];
  StoreLittleEndian32(header, independent ? kIndependentBlockMagic : ZLIB_BLOCK_MAGIC);
  StoreLittleEndian32(header + 4, numRawBytes);
  Status status = WriteAll(destination, header, kBlockHeaderSize);
  for (uint32_t remaining = numRawBytes; status.IsOK() && remaining > 0;) {
    uint32_t numRead = 0;
    status = ReadSome(source, input->GetBuffer(), std::min(remaining, kStreamInputBytes), numRead);
    if (status.IsError()) break;
    remaining -= numRead;
    status = DeflatePiece(input->GetBuffer(), numRead, *output, destination);
  }
  return status;
}

Status ZLibCodec::DeflatePiece(const uint8_t* rawBytes, uint32_t numRawBytes, ByteBuffer& output,
                               DataIO& destination) {
  z_stream& stream = state_->deflateStream;
  stream.next_in = InputPointer(rawBytes);
  stream.avail_in = numRawBytes;
  // A full output buffer may leave more behind in zlib: go round until one is not filled.
  do {
    stream.next_out = output.GetBuffer();
    stream.avail_out = output.GetNumBytes();
    const int result = deflate(&stream, Z_SYNC_FLUSH);
    if (result != Z_OK && result != Z_BUF_ERROR) {
      KIT_LOG(LogLevel::Error, "ZLibCodec: deflate() failed (%i)\n", result);
      return ZLibError;
    }
    const Status status =
        WriteAll(destination, output.GetBuffer(), output.GetNumBytes() - stream.avail_out);
    if (status.IsError()) return status;
    if (result == Z_BUF_ERROR) break;  // nothing was left to flush
  } while (stream.avail_out == 0);
  return StatusOK;
}

Status ZLibCodec::Inflate(DataIO& source, DataIO& destination, uint32_t maxRawSize) {
  if (!state_ || !state_->inflateUsable) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: no usable inflate stream\n", static_cast<const void*>(this));
    return BadObject;
  }
  uint8_t header[kBlockHeaderSize];
  Status status = ReadExactly(source, header, kBlockHeaderSize);
  if (status.IsError()) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: could not read a block header [%s]\n",
            static_cast<const void*>(this), status.GetText());
    return status;
  }
  bool independent = false;
  const int32_t declaredSize = GetInflatedSize(header, kBlockHeaderSize, &independent);
  if (declaredSize < 0) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: %u bytes are not a valid block header\n",
            static_cast<const void*>(this), kBlockHeaderSize);
    return BadData;
  }
  const uint32_t rawSize = static_cast<uint32_t>(declaredSize);
  if (rawSize > maxRawSize) {
    KIT_LOG(LogLevel::Debug, "ZLibCodec %p: block declares %u raw bytes, more than the limit of %u\n",
            static_cast<const void*>(this), rawSize, maxRawSize);
    return BadData;
  }
  if (independent && inflateReset(&state_->inflateStream) != Z_OK) {
    state_->inflateUsable = false;
    KIT_LOG(LogLevel::Error, "ZLibCodec: inflateReset() failed\n");
    return ZLibError;
  }
  const ByteBufferRef input = GetPooledByteBuffer(kStreamInputBytes);
  if (!input) return input.GetStatus();
  // Small blocks need no more output room than their size (the full size is bounded anyway).
  const ByteBufferRef output = GetPooledByteBuffer(std::max(std::min(rawSize, kStreamInflateOutputBytes), 1u));
  if (!output) return output.GetStatus();

  uint64_t produced = 0;
  while (produced < rawSize) {
    uint32_t numRead = 0;
    status = ReadSome(source, input->GetBuffer(), kStreamInputBytes, numRead);
    if (status.IsError()) {
      KIT_LOG(LogLevel::Debug, "ZLibCodec %p: block data ended after %llu of %u raw bytes [%s]\n",
              static_cast<const void*>(this), static_cast<unsigned long long>(produced), rawSize,
              status.GetText());
      return status;
    }
    status = InflatePiece(input->GetBuffer(), numRead, rawSize, produced, *output, destination);
    if (status.IsError()) return status;
  }
  return StatusOK;
}

Status ZLibCodec::InflatePiece(const uint8_t* data, uint32_t numDataBytes, uint32_t rawSize,
                               uint64_t& produced, ByteBuffer& output, DataIO& destination) {
  z_stream& stream = state_->inflateStream;
  stream.next_in = InputPointer(data);
  stream.avail_in = numDataBytes;
  do {
    stream.next_out = output.GetBuffer();
    stream.avail_out = output.GetNumBytes();
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      KIT_LOG(LogLevel::Debug, "ZLibCodec %p: inflate() failed (%i: %s)\n",
              static_cast<const void*>(this), result, stream.msg != nullptr ? stream.msg : "no details");
      return ZLibError;
    }
    const uint32_t numOut = output.GetNumBytes() - stream.avail_out;
    if (produced + numOut > rawSize) {
      KIT_LOG(LogLevel::Debug, "ZLibCodec %p: block data decodes to more than the %u raw bytes declared\n",
              static_cast<const void*>(this), rawSize);
      return ZLibError;
    }
    produced += numOut;
    const Status status = WriteAll(destination, output.GetBuffer(), numOut);
    if (status.IsError()) return status;
    if (result != Z_OK) break;  // the stream ended, or nothing more can come of this piece
  } while (stream.avail_in > 0 || stream.avail_out == 0);
  return StatusOK;
}

}  // namespace kit
