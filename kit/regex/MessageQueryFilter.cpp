/*
 * Tests a nested Message with an optional child filter and passes the caller's node on to that
 * child. It archives the child as a Message of its own under "kid".
 */
#include "kit/regex/MessageQueryFilter.h"

#include "kit/regex/QueryFilterArchiveFields.h"
#include "kit/regex/QueryFilterFactory.h"

namespace kit {

namespace fields = query_filter_fields;

bool MessageQueryFilter::Matches(const ConstMessageRef& msg, const QueryFilterNode* optNode) const {
  ConstMessageRef subMessage;
  // With no sub-Message at that name and index there is no match, whatever the child would say.
  if (msg->FindMessage(GetFieldName(), GetIndex(), subMessage).IsError()) return false;
  return !child_ || child_->Matches(subMessage, optNode);
}

Status MessageQueryFilter::SaveToArchive(Message& archive) const {
  const Status base = ValueQueryFilter::SaveToArchive(archive);
  // If the base fails, or there is no child, the save ends with the base fields only.
  if (base.IsError() || !child_) return base;
  MessageRef childArchive = GetMessageFromPool();
  if (childArchive && child_->SaveToArchive(*childArchive).IsError()) childArchive.Reset();
  // An empty reference is refused with "Bad Argument", which is the result for both failures.
  return archive.AddMessage(fields::kChild, childArchive);
}

Status MessageQueryFilter::SetFromArchive(const Message& archive) {
  const Status base = ValueQueryFilter::SetFromArchive(archive);
  if (base.IsError()) return base;
  // The child is cleared before the lookup, so a reloaded filter never keeps a child from an
  // earlier archive.
  child_.Reset();
  ConstMessageRef childArchive;
  // A missing "kid" is not an error: the filter then accepts any sub-Message.
  if (archive.FindMessage(fields::kChild, 0, childArchive).IsError()) return StatusOK;
  child_ = GetGlobalQueryFilterFactory()->CreateQueryFilter(*childArchive);
  if (!child_) {
    child_.Reset();  // no child, and no carried error either
    return CreateQueryFilterFailed;
  }
  return StatusOK;
}

}  // namespace kit
