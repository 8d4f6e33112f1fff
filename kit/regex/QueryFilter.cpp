/*
 * Base archive steps shared by all filters: the what code alone names the filter's class.
 */
#include "kit/regex/QueryFilter.h"

namespace kit {

Status QueryFilter::SaveToArchive(Message& archive) const {
  archive.what = TypeCode();
  return StatusOK;
}

Status QueryFilter::SetFromArchive(const Message& archive) {
  return AcceptsTypeCode(archive.what) ? StatusOK : TypeMismatch;
}

}  // namespace kit
