// Builds query filters from arbitrary bytes, as a server does with the filter archives that
// clients attach to their requests and subscriptions.
//
// The input is unflattened into a Message; the process-wide factory builds a filter from it,
// which is then evaluated on a small set of Messages (the archive itself among them) with and
// without a node. Checks:
//   - a filter that was built saves itself, and the archive it saves, through its byte form,
//     builds a filter again that decides every evaluation the same way;
//   - the Message read as a request carrying paths and filter archives ("p" and "f") fills a
//     PathMatcher whose filter count equals its number of filtered entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/message/Message.h"
#include "kit/regex/PathMatcher.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/QueryFilterNode.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/Log.h"

namespace {

class SmallNode : public kit::QueryFilterNode {
 public:
  SmallNode(const char* name, uint32_t numChildren) : name_(name), numChildren_(numChildren) {}
  const kit::String& GetNodeName() const override { return name_; }
  uint32_t GetNumChildren() const override { return numChildren_; }

 private:
  kit::String name_;
  uint32_t numChildren_;
};

// A payload with a field of every kind under short names, as a node might hold.
kit::MessageRef MakeSamplePayload() {
  kit::MessageRef payload = kit::GetMessageFromPool(0x71666C30);
  if (!payload) std::abort();
  const uint8_t raw[] = {0x00, 0x61, 0xFF, 0x10};
  kit::Status status;
  status |= payload->AddString("f", "abc");
  status |= payload->AddString("f", "");
  status |= payload->AddBool("b", true);
  status |= payload->AddInt8("i8", -3);
  status |= payload->AddInt16("i16", 300);
  status |= payload->AddInt32("i32", 10);
  status |= payload->AddInt32("i32", -10);
  status |= payload->AddInt64("i64", 1LL << 40);
  status |= payload->AddFloat("fl", 2.5f);
  status |= payload->AddDouble("d", -0.0);
  status |= payload->AddPoint("pt", kit::Point(1, 5));
  status |= payload->AddRect("r", kit::Rect(1, 2, 3, 4));
  status |= payload->AddData("raw", kit::TYPE_RAW_DATA, raw, sizeof(raw));
  kit::MessageRef sub = kit::GetMessageFromPool(7);
  if (!sub) std::abort();
  status |= sub->AddString("f", "sub");
  status |= payload->AddMessage("m", sub);
  if (status.IsError()) std::abort();
  return payload;
}

struct Evaluation {
  kit::ConstMessageRef message;
  const kit::QueryFilterNode* node;
};

constexpr uint32_t kNumEvaluations = 5;

// Bit i: the filter's decision on evaluation i.
uint32_t Decisions(const kit::QueryFilter& filter,
                   const Evaluation (&evaluations)[kNumEvaluations]) {
  uint32_t decisions = 0;
  for (uint32_t i = 0; i < kNumEvaluations; ++i) {
    if (filter.Matches(evaluations[i].message, evaluations[i].node)) decisions |= 1u << i;
  }
  return decisions;
}

void CheckFilter(const kit::Message& archive) {
  static const kit::MessageRef payload = MakeSamplePayload();
  static const SmallNode parent("abc", 3);
  static const SmallNode leaf("", 0);

  const kit::QueryFilterRef filter =
      kit::GetGlobalQueryFilterFactory()->CreateQueryFilter(archive);
  if (!filter) return;
  const Evaluation evaluations[kNumEvaluations] = {
      {payload, &parent}, {payload, nullptr}, {payload, &leaf},
      {kit::ConstMessageRef(&archive, false), &parent},
      {kit::ConstMessageRef(&archive, false), nullptr}};
  const uint32_t decisions = Decisions(*filter, evaluations);

  kit::MessageRef saved = kit::GetMessageFromPool();
  if (!saved || filter->SaveToArchive(*saved).IsError()) std::abort();
  const kit::ByteBufferRef bytes = saved->FlattenToByteBuffer();
  if (!bytes) std::abort();
  const kit::MessageRef back = kit::GetMessageFromPool(bytes->GetBuffer(), bytes->GetNumBytes());
  if (!back) std::abort();  // our own byte form must read back
  const kit::QueryFilterRef rebuilt = kit::GetGlobalQueryFilterFactory()->CreateQueryFilter(*back);
  if (!rebuilt || rebuilt->TypeCode() != filter->TypeCode()) std::abort();
  if (Decisions(*rebuilt, evaluations) != decisions) std::abort();  // changed on the wire
}

void CheckPaths(const kit::Message& request) {
  kit::PathMatcher matcher;
  (void)matcher.PutPathsFromMessage("p", "f", request, "*/*");
  uint32_t numFiltered = 0;
  for (auto entry : matcher.GetEntries()) {
    if (!entry.value.GetClauses() || entry.value.GetClauses()->GetMatchers().IsEmpty()) {
      std::abort();  // every entry has a clause
    }
    if (entry.value.GetFilter()) ++numFiltered;
  }
  if (numFiltered != matcher.GetFilterCount()) std::abort();
  static const SmallNode node("x", 1);
  for (const char* path : {"/h/s/x", "h/s/x/y", "a", "/", ""}) {
    (void)matcher.MatchesPath(path, &request, &node);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    return true;
  }();
  (void)quiet;
  if (size > 1024 * 1024) return 0;
  const kit::MessageRef archive = kit::GetMessageFromPool(data, static_cast<uint32_t>(size));
  if (!archive) return 0;
  CheckFilter(*archive);
  CheckPaths(*archive);
  return 0;
}
