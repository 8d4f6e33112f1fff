#ifndef KIT_REGEX_QUERYFILTER_H
#define KIT_REGEX_QUERYFILTER_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/regex/Archivable.h"
#include "kit/regex/QueryFilterNode.h"
#include "kit/support/Ref.h"
#include "kit/support/RefCountable.h"
#include "kit/support/Status.h"

namespace kit {

// Filter type codes: the what code of a filter's archive names the filter's class.
inline constexpr uint32_t QUERY_FILTER_TYPE_WHATCODE = 0x71666C30;     // 'qfl0'
inline constexpr uint32_t QUERY_FILTER_TYPE_VALUEEXISTS = 0x71666C31;  // 'qfl1'
inline constexpr uint32_t QUERY_FILTER_TYPE_BOOL = 0x71666C32;         // 'qfl2'
inline constexpr uint32_t QUERY_FILTER_TYPE_DOUBLE = 0x71666C33;       // 'qfl3'
inline constexpr uint32_t QUERY_FILTER_TYPE_FLOAT = 0x71666C34;        // 'qfl4'
inline constexpr uint32_t QUERY_FILTER_TYPE_INT64 = 0x71666C35;        // 'qfl5'
inline constexpr uint32_t QUERY_FILTER_TYPE_INT32 = 0x71666C36;        // 'qfl6'
inline constexpr uint32_t QUERY_FILTER_TYPE_INT16 = 0x71666C37;        // 'qfl7'
inline constexpr uint32_t QUERY_FILTER_TYPE_INT8 = 0x71666C38;         // 'qfl8'
inline constexpr uint32_t QUERY_FILTER_TYPE_POINT = 0x71666C39;        // 'qfl9'
inline constexpr uint32_t QUERY_FILTER_TYPE_RECT = 0x71666C3A;         // 'qfl:'
inline constexpr uint32_t QUERY_FILTER_TYPE_STRING = 0x71666C3B;       // 'qfl;'
inline constexpr uint32_t QUERY_FILTER_TYPE_MESSAGE = 0x71666C3C;      // 'qfl<'
inline constexpr uint32_t QUERY_FILTER_TYPE_RAWDATA = 0x71666C3D;      // 'qfl='
inline constexpr uint32_t QUERY_FILTER_TYPE_MAXMATCH = 0x71666C3E;     // 'qfl>'
inline constexpr uint32_t QUERY_FILTER_TYPE_MINMATCH = 0x71666C3F;     // 'qfl?'
inline constexpr uint32_t QUERY_FILTER_TYPE_XOR = 0x71666C40;          // 'qfl@'
inline constexpr uint32_t QUERY_FILTER_TYPE_CHILDCOUNT = 0x71666C41;   // 'qflA'
inline constexpr uint32_t QUERY_FILTER_TYPE_NODENAME = 0x71666C42;     // 'qflB'

// A predicate on a node's payload Message (and on the node that holds it) that travels as an
// archive Message: SaveToArchive writes the settings under the filter's type code, and a
// QueryFilterFactory rebuilds the filter from them on the other side. Filters are filled once
// from an archive and only read afterwards; they carry no lock.
class QueryFilter : public RefCountable, public Archivable {
 public:
  ~QueryFilter() override = default;

  // The filter type code of the class (one of QUERY_FILTER_TYPE_*).
  virtual uint32_t TypeCode() const = 0;

  // Whether the Message msg (never empty) passes; optNode is the node that holds it, or null
  // when there is none.
  virtual bool Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const = 0;

  // Whether an archive of that what code is one of this filter's.
  virtual bool AcceptsTypeCode(uint32_t typeCode) const { return typeCode == TypeCode(); }

  // Sets the archive's what code to TypeCode(); subclasses add their fields after it.
  Status SaveToArchive(Message& archive) const override;
  // "Type Mismatch" unless AcceptsTypeCode accepts the archive's what code; subclasses read
  // their fields after it.
  Status SetFromArchive(const Message& archive) override;
};

using QueryFilterRef = Ref<QueryFilter>;
using ConstQueryFilterRef = ConstRef<QueryFilter>;

}  // namespace kit

#endif
