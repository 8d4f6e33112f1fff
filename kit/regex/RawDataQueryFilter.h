#ifndef KIT_REGEX_RAWDATAQUERYFILTER_H
#define KIT_REGEX_RAWDATAQUERYFILTER_H

#include <cstdint>

#include "kit/message/TypeCodes.h"
#include "kit/regex/ValueQueryFilter.h"
#include "kit/support/ByteBuffer.h"

namespace kit {

// Compares the bytes d of item 0 of the named field (of the filter's field type code, any type
// for TYPE_ANY; the item index is not consulted) with the value's bytes v. d is what
// Message::FindData gives: a string's characters and NUL, a number or geometry item as stored,
// a byte buffer's bytes. Fields of sub-Messages, pointers and tags hold references, whose bytes
// mean nothing to a peer, so they count as not found. Without d the default's bytes are
// compared when one is held; without a value nothing matches. L is the shorter length:
//    0 same length and bytes                  5 lengths or bytes differ
//    1 first L bytes sort before, or equal and d shorter     3 ... or equal and d not longer
//    2 first L bytes sort after, or equal and d longer       4 ... or equal and d not shorter
//    6 d starts with v    7 d ends with v    8 v occurs in d (an empty v occurs everywhere)
//    9 v starts with d   10 v ends with d   11 d occurs in v    12-255 never
//
// Archive, after the value filter's fields: "op" (TYPE_INT8; required), "type" (TYPE_INT32, when
// not TYPE_ANY), "val" (TYPE_RAW_DATA, when the value has bytes) and "def" (TYPE_RAW_DATA, when a
// default is held).
class RawDataQueryFilter : public ValueQueryFilter {
 public:
  uint32_t TypeCode() const override { return QUERY_FILTER_TYPE_RAWDATA; }
  bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const override;
  // The first failing add ends the save with its error.
  Status SaveToArchive(Message& archive) const override;
  // Fails with the lookup's error when "fn" or "op" is missing, or with the buffer pool's error
  // when a copy of "val" or "def" cannot be had.
  Status SetFromArchive(const Message& archive) override;

 private:
  // Item 0 of the named field; false when there is none.
  bool FindFieldBytes(const Message& msg, const uint8_t*& outBytes, uint32_t& outNumBytes) const;

  ByteBufferRef value_;
  uint8_t operator_ = 0;
  uint32_t fieldTypeCode_ = TYPE_ANY;
  ByteBufferRef defaultValue_;
};

}  // namespace kit

#endif
