// Parameters and subscriptions of StorageReflectSession: what '!Pc1', '!Pc2' and '!Pc3' do, the
// per-node subscriber counts that subscriptions keep, and how a node change becomes a report in
// the session's pending '!Pr2' or '!Pr4'.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/StringMatcher.h"
#include "kit/support/Clock.h"
#include "kit/support/Log.h"

namespace kit {

namespace {

// Patterns "relative to the whole tree" without a leading '/' start below every session node.
constexpr const char* kWholeTreePrefix = "*/*";

// Parameters that switch one of the reflect flags on while they are present.
struct ReflectFlagParameter {
  const char* name;
  uint32_t bit;
};
constexpr ReflectFlagParameter kReflectFlagParameters[] = {
    {"!Self", DumbReflectSession::kReflectToSelf},
    {"!G2N", DumbReflectSession::kClientToOthers},
    {"!N2G", DumbReflectSession::kOthersToClient},
};

constexpr const char* kDisableSubscriptionsName = "!Dsub";
constexpr const char* kEncodingName = "!Enc";

// The server figures of the '!Pr1' reply, in the order they are added.
constexpr const char* kReplyRootName = "!Root";
constexpr const char* kReplyVersionName = "!Msv";
constexpr const char* kReplyBytesAvailableName = "!Mav";
constexpr const char* kReplyBytesUsedName = "!Mus";
constexpr const char* kReplyByteLimitName = "!Mmx";
constexpr const char* kReplyUptimeName = "!Mup";
constexpr const char* kReplyUtcTimeName = "!Mct";
constexpr const char* kReplyLocalTimeName = "!Mcl";
constexpr const char* kReplyMonotonicTimeName = "!Mrt";
constexpr const char* kReplyServerSessionIDName = "!Ssi";
constexpr const char* kReplyFigureNames[] = {
    kReplyRootName,       kReplyVersionName,     kReplyBytesAvailableName,
    kReplyBytesUsedName,  kReplyByteLimitName,   kReplyUptimeName,
    kReplyUtcTimeName,    kReplyLocalTimeName,   kReplyMonotonicTimeName,
    PR_NAME_MAX_NODES_PER_SESSION, kReplyServerSessionIDName,
};

bool HasSubscribePrefix(const String& name) {
  return name.StartsWith(StorageReflectSession::kSubscribePrefix);
}

// The subscription entry of a "SUBSCRIBE:" parameter: the pattern in whole-tree form.
String SubscriptionEntryPath(const String& parameterName) {
  String path = parameterName.Substring(static_cast<uint32_t>(
      String(StorageReflectSession::kSubscribePrefix).Length()));
  ApplyPathPrefix(path, kWholeTreePrefix);
  return path;
}

}  // namespace

// ---- '!Pc1' ----

void StorageReflectSession::HandleSetParametersCommand(const Message& request) {
  const bool quiet = request.HasName(PR_NAME_SUBSCRIBE_QUIETLY);
  Message getData(STORAGE_COMMAND_GETDATA);
  NodePathMatcher newSubscriptions;
  bool rebuildDefaultRoute = false;

  for (MessageFieldNameIterator it(request); it.HasData(); ++it) {
    const String& name = it.GetFieldName();
    if (name == PR_NAME_SUBSCRIBE_QUIETLY || name == PR_NAME_PRIVILEGE_BITS) continue;

    if (HasSubscribePrefix(name)) {
      Subscribe(name, request, quiet ? nullptr : &getData, newSubscriptions);
    } else if (name == PR_NAME_KEYS || name == PR_NAME_FILTERS) {
      (void)request.CopyName(name, defaultRouteKeys_, name);
      rebuildDefaultRoute = true;
    } else if (name == kDisableSubscriptionsName) {
      subscriptionsEnabled_ = false;
    } else if (name == PR_NAME_MAX_UPDATE_MESSAGE_ITEMS) {
      int32_t maxItems = 0;
      if (request.FindInt32(name, 0, maxItems).IsOK()) {
        pendingReports_.SetMaxItems(static_cast<uint32_t>(maxItems));
      }
    } else if (name == kEncodingName) {
      int32_t encoding = 0;
      SetOutgoingEncoding(request.FindInt32(name, 0, encoding).IsOK()
                              ? static_cast<uint32_t>(encoding)
                              : MESSAGE_ENCODING_DEFAULT);
    } else {
      for (const ReflectFlagParameter& flag : kReflectFlagParameters) {
        if (name == flag.name) SetReflectFlags(GetReflectFlags() | flag.bit);
      }
    }
    (void)request.CopyName(name, parameters_, name);
  }

  if (rebuildDefaultRoute) RebuildDefaultRoute();
  // However many nodes the subscriptions match, their counts, initial data and filter changes
  // are walked a slice at a time (one slice for all of them this turn), and what the client
  // sends next waits behind them.
  StartSubscription(newSubscriptions, getData);
  if (HasContinuedReply()) SendContinuedReplies();
}

void StorageReflectSession::Subscribe(const String& fieldName, const Message& request,
                                      Message* optGetDataRequest,
                                      NodePathMatcher& newSubscriptions) {
  MessageRef archive;
  ConstQueryFilterRef filter;
  if (request.FindMessage(fieldName, 0, archive).IsOK()) {
    filter = GetGlobalQueryFilterFactory()->CreateQueryFilter(*archive);
    if (!filter) filter.Reset();  // an archive that builds nothing means no filter
  }
  const String entryPath = SubscriptionEntryPath(fieldName);

  if (const PathPatternEntry* existing = subscriptions_.GetPatterns().GetEntries().Get(entryPath)) {
    // A new filter on a known subscription: the nodes it now lets through, or no longer does,
    // are reported as if they had just appeared or gone, in a reply paid as it goes.
    const ConstQueryFilterRef oldFilter = existing->GetFilter();
    (void)subscriptions_.GetPatterns().SetFilterForEntry(entryPath, filter);
    StartFilterChangeReply(entryPath, oldFilter, filter);
  } else if (!entryPath.IsEmpty() && subscriptions_.Put(entryPath, filter).IsOK()) {
    // Nodes made from now on count it as they are attached; those there now, as the walk
    // reaches them.
    if (newSubscriptions.PutPathString(entryPath, ConstQueryFilterRef()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
    UpdateReceiverCounts();
  }

  if (optGetDataRequest != nullptr) {
    const String pattern = fieldName.Substring(
        static_cast<uint32_t>(String(kSubscribePrefix).Length()));
    const MessageRef filterArchive = archive ? archive : GetMessageFromPool();
    if (filterArchive && optGetDataRequest->AddString(PR_NAME_KEYS, pattern).IsOK()) {
      (void)optGetDataRequest->AddMessage(PR_NAME_FILTERS, filterArchive);
    }
  }
}

void StorageReflectSession::RebuildDefaultRoute() {
  defaultRoute_.Clear();
  (void)defaultRoute_.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, defaultRouteKeys_,
                                          kWholeTreePrefix);
}

void StorageReflectSession::SetOutgoingEncoding(uint32_t encoding) {
  // Any other gateway keeps its own encoding.
  if (auto* gateway = dynamic_cast<MessageIOGateway*>(GetGateway().get())) {
    gateway->SetOutgoingEncoding(encoding);
  }
}

// ---- '!Pc2' ----

MessageRef StorageReflectSession::BuildParametersReply() {
  if (!sessionNode_) return MessageRef(BadObject);
  MessageRef reply = GetLightweightCopyOfMessageFromPool(parameters_);
  if (!reply) return reply;
  Message& msg = *reply;
  for (const ReflectFlagParameter& flag : kReflectFlagParameters) (void)msg.RemoveName(flag.name);
  for (const char* name : kReplyFigureNames) (void)msg.RemoveName(name);

  Status status;
  for (const ReflectFlagParameter& flag : kReflectFlagParameters) {
    if ((GetReflectFlags() & flag.bit) != 0) status |= msg.AddBool(flag.name, true);
  }
  String rootPath;
  status |= sessionNode_->GetNodePath(rootPath);
  status |= msg.AddString(kReplyRootName, rootPath);
  status |= msg.AddString(kReplyVersionName, kServerVersionText);
  status |= msg.AddInt64(kReplyBytesAvailableName, static_cast<int64_t>(GetNumAvailableBytes()));
  status |= msg.AddInt64(kReplyBytesUsedName, static_cast<int64_t>(GetNumUsedBytes()));
  status |= msg.AddInt64(kReplyByteLimitName, static_cast<int64_t>(GetMaxNumBytes()));
  const uint64_t now = GetMonotonicMicros();
  status |= msg.AddInt64(kReplyUptimeName, static_cast<int64_t>(now - GetServerStartTime()));
  status |= msg.AddInt64(kReplyUtcTimeName, static_cast<int64_t>(GetWallClockMicros()));
  status |= msg.AddInt64(kReplyLocalTimeName, static_cast<int64_t>(GetLocalWallClockMicros()));
  status |= msg.AddInt64(kReplyMonotonicTimeName, static_cast<int64_t>(now));
  status |=
      msg.AddInt64(PR_NAME_MAX_NODES_PER_SESSION, static_cast<int64_t>(storage_.GetNodeLimit()));
  status |= msg.AddInt64(kReplyServerSessionIDName, static_cast<int64_t>(GetServerSessionID()));
  if (status.IsError()) return MessageRef(status);
  AddExtraParameters(msg);
  return reply;
}

void StorageReflectSession::HandleGetParametersCommand() {
  const MessageRef reply = BuildParametersReply();
  if (reply) SendToClient(reply);
}

// ---- '!Pc3' ----

void StorageReflectSession::HandleRemoveParametersCommand(const Message& request) {
  bool rebuildDefaultRoute = false;
  NodePathMatcher removedSubscriptions;
  const String* pattern = nullptr;
  for (uint32_t i = 0; request.FindString(PR_NAME_KEYS, i, pattern).IsOK(); ++i) {
    StringMatcher matcher;
    if (matcher.SetPattern(*pattern, true).IsError()) continue;
    if (matcher.IsPatternUnique()) {
      RemoveParameter(StripEscapeCharacters(*pattern), rebuildDefaultRoute, removedSubscriptions);
      continue;
    }
    // Collected first: removing undoes things that may touch the parameters.
    Queue<String> names;
    for (MessageFieldNameIterator it(parameters_); it.HasData(); ++it) {
      if (matcher.Match(it.GetFieldName().Cstr())) (void)names.AddTail(it.GetFieldName());
    }
    for (const String& name : names) {
      RemoveParameter(name, rebuildDefaultRoute, removedSubscriptions);
    }
  }
  if (rebuildDefaultRoute) RebuildDefaultRoute();
  // However many subscriptions went, the nodes they matched are recounted a slice at a time,
  // and what the client sends next waits behind that.
  StartRemovalRecount(removedSubscriptions);
  if (HasContinuedReply()) SendContinuedReplies();
}

void StorageReflectSession::RemoveParameter(const String& name, bool& rebuildDefaultRoute,
                                            NodePathMatcher& removedSubscriptions) {
  if (!parameters_.HasName(name)) return;
  if (name.Length() > String(kSubscribePrefix).Length() && HasSubscribePrefix(name)) {
    const String entryPath = SubscriptionEntryPath(name);
    if (subscriptions_.GetPatterns().RemovePathString(entryPath).IsOK() &&
        removedSubscriptions.PutPathString(entryPath, ConstQueryFilterRef()).IsError()) {
      KIT_WARN_OUT_OF_MEMORY();
    }
    UpdateReceiverCounts();
  } else if (name == kDisableSubscriptionsName) {
    subscriptionsEnabled_ = true;
  } else if (name == PR_NAME_MAX_UPDATE_MESSAGE_ITEMS) {
    pendingReports_.SetMaxItems(kDefaultMaxUpdateMessageItems);
  } else if (name == kEncodingName) {
    SetOutgoingEncoding(MESSAGE_ENCODING_DEFAULT);
  } else if (name == PR_NAME_KEYS || name == PR_NAME_FILTERS) {
    (void)defaultRouteKeys_.RemoveName(name);
    rebuildDefaultRoute = true;
  } else {
    for (const ReflectFlagParameter& flag : kReflectFlagParameters) {
      if (name == flag.name) SetReflectFlags(GetReflectFlags() & ~flag.bit);
    }
  }
  (void)parameters_.RemoveName(name);
}

// ---- Change reports ----

bool StorageReflectSession::IsSubscriptionGoneFrom(const DataNode& node) const {
  // The node's count is recounted at its turn of the walk; until then it may count what went.
  return outgoing_.GetNumRemovalRecounts() > 0 &&
         subscriptions_.GetPatterns().CountMatchingEntries(node, 0) == 0;
}

void StorageReflectSession::NodeChanged(DataNode& node, const MessageRef& oldData,
                                        NodeChangeFlags flags) {
  if (!subscriptionsEnabled_ || IsSubscriptionGoneFrom(node)) return;
  const bool removed = flags.test(NODE_CHANGE_FLAG_REMOVED);
  bool reportAsRemoval = removed;
  if (subscriptions_.GetPatterns().GetFilterCount() > 0) {
    const bool matchedBefore = !oldData || subscriptions_.GetPatterns().MatchesNode(node, oldData.get(), 0);
    if (removed) {
      if (!matchedBefore) return;
    } else {
      const bool matchesNow = subscriptions_.GetPatterns().MatchesNode(node, node.GetData().get(), 0);
      if (!matchesNow) {
        // Out of the filter's view: gone for this subscriber, unless it never saw the node.
        if (!oldData || !matchedBefore) return;
        reportAsRemoval = true;
      }
    }
  }
  if (sharedState_ == nullptr) return;
  String path;
  if (node.GetNodePath(path).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  pendingReports_.AddNodeUpdate(path, reportAsRemoval ? MessageRef() : node.GetData(),
                                flags.test(NODE_CHANGE_FLAG_SUPERSEDE));
}

bool StorageReflectSession::ReplaceUnsentUpdate(const String& path, const MessageRef& payload) {
  return outgoing_.ReplaceUnsentUpdate(path, payload);
}

void StorageReflectSession::ForgetUnsentUpdate(const String& path) {
  outgoing_.ForgetUnsentUpdate(path);
}

void StorageReflectSession::NodeIndexChanged(DataNode& node, char operation, uint32_t position,
                                             const String& childName) {
  if (!subscriptionsEnabled_ || sharedState_ == nullptr || IsSubscriptionGoneFrom(node)) return;
  String path;
  if (node.GetNodePath(path).IsError()) {
    KIT_WARN_OUT_OF_MEMORY();
    return;
  }
  pendingReports_.AddIndexUpdate(path, operation, position, childName);
}

}  // namespace kit
