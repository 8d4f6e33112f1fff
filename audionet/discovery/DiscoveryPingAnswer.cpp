#include "audionet/discovery/DiscoveryPingAnswer.h"

#include "kit/message/TypeCodes.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterFactory.h"

namespace audionet {

namespace {

// Shares the field (every item, its type) when the query has one.
kit::Status CopyFieldIfPresent(const kit::Message& query, const kit::String& name,
                               kit::Message& pong) {
  if (!query.HasName(name, kit::TYPE_ANY)) return kit::StatusOK;
  return query.ShareName(name, pong, name);
}

// False only when the ping carries a filter that can be built and the pong fails it.
bool PongPassesFilter(const kit::Message& query, const kit::MessageRef& pong) {
  kit::ConstMessageRef archive;
  if (query.FindMessage(DISCOVERY_NAME_FILTER, 0, archive).IsError() || !archive) return true;
  // The factory bounds the archive's nesting; anything it cannot build counts as no filter.
  const kit::ConstQueryFilterRef filter =
      kit::GetGlobalQueryFilterFactory()->CreateQueryFilter(*archive);
  if (!filter) return true;
  return filter->Matches(kit::ConstMessageRef(pong), nullptr);
}

}  // namespace

int64_t AnswerDiscoveryPing(kit::MessageRef& queryInReplyOut, const kit::String& serverName,
                            uint16_t tcpPort) {
  if (!queryInReplyOut || queryInReplyOut->what != STORAGE_COMMAND_PING) return -1;
  const kit::Message& query = *queryInReplyOut;

  kit::MessageRef pong = kit::GetMessageFromPool(STORAGE_RESULT_PONG);
  if (!pong) return -1;
  kit::Status status = pong->AddString(DISCOVERY_NAME_SERVER_NAME, serverName);
  status |= pong->AddInt32(DISCOVERY_NAME_COMPATIBILITY_VERSION, DISCOVERY_COMPATIBILITY_VERSION);
  if (tcpPort != 0) {
    // The field is an int16 on the wire; ports above 32767 travel as their bit pattern.
    status |= pong->AddInt16(DISCOVERY_NAME_TCP_PORT, static_cast<int16_t>(tcpPort));
  }
  status |= CopyFieldIfPresent(query, DISCOVERY_NAME_TAG, *pong);
  status |= CopyFieldIfPresent(query, DISCOVERY_NAME_TIME, *pong);
  if (status.IsError()) return -1;

  if (!PongPassesFilter(query, pong)) return -1;
  queryInReplyOut = pong;
  return 0;
}

}  // namespace audionet
