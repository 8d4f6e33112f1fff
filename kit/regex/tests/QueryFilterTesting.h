#ifndef KIT_REGEX_TESTS_QUERYFILTERTESTING_H
#define KIT_REGEX_TESTS_QUERYFILTERTESTING_H

// Helpers shared by the query filter tests: archives through the byte form, filters built both
// directly and after a save/flatten/unflatten/rebuild cycle, a stand-in node, and a probe filter
// that records its evaluations.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/regex/KitQueryFilterFactory.h"
#include "kit/regex/QueryFilter.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/QueryFilterNode.h"
#include "kit/support/ByteBuffer.h"

namespace kit {

inline void PrintTo(const Status& status, std::ostream* out) { *out << status.GetText(); }

namespace testing_support {

using MessageSetup = std::function<void(Message&)>;

// A node with a name and a number of children, as filters see one.
class FakeNode : public QueryFilterNode {
 public:
  FakeNode(const char* name, uint32_t numChildren) : name_(name), numChildren_(numChildren) {}
  const String& GetNodeName() const override { return name_; }
  uint32_t GetNumChildren() const override { return numChildren_; }

 private:
  String name_;
  uint32_t numChildren_;
};

// A type code as the int32 item that archives carry it in.
inline int32_t AsInt32(uint32_t code) { return static_cast<int32_t>(code); }

inline MessageRef MakeMessage(uint32_t what, const MessageSetup& setup) {
  MessageRef message = GetMessageFromPool(what);
  EXPECT_TRUE(message);
  if (setup) setup(*message);
  return message;
}

// One item added as raw bytes of its type code (bool as one byte).
template <class T>
void AddItem(Message& message, const char* name, uint32_t typeCode, const T& value) {
  ASSERT_TRUE(message.AddData(name, typeCode, &value, sizeof(T)).IsOK()) << name;
}
inline void AddItem(Message& message, const char* name, uint32_t typeCode, bool value) {
  const uint8_t byte = value ? 1 : 0;
  ASSERT_TRUE(message.AddData(name, typeCode, &byte, 1).IsOK()) << name;
}

inline void AddRaw(Message& message, const char* name, const std::string& bytes) {
  const auto numBytes = static_cast<uint32_t>(bytes.size());
  ASSERT_TRUE(message.AddData(name, TYPE_RAW_DATA, bytes.data(), numBytes).IsOK()) << name;
}

// The Message after a trip through its byte form.
inline MessageRef ThroughBytes(const Message& message) {
  const ByteBufferRef bytes = message.FlattenToByteBuffer();
  EXPECT_TRUE(bytes) << "flatten";
  if (!bytes) return MessageRef();
  MessageRef back = GetMessageFromPool(bytes->GetBuffer(), bytes->GetNumBytes());
  EXPECT_TRUE(back) << "unflatten: " << back.GetStatus().GetText();
  return back;
}

inline QueryFilterRef BuildFilter(const Message& archive) {
  return GetGlobalQueryFilterFactory()->CreateQueryFilter(archive);
}

inline MessageRef SaveFilter(const QueryFilter& filter) {
  MessageRef archive = GetMessageFromPool();
  const Status status = filter.SaveToArchive(*archive);
  EXPECT_TRUE(status.IsOK()) << status.GetText();
  return archive;
}

// "name:TYPE" for every field in order: what a saved archive must look like, field order included.
inline std::string TypeCodeText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
  return text;
}
inline std::vector<std::string> FieldLayout(const Message& message) {
  std::vector<std::string> layout;
  for (MessageFieldNameIterator it(message); it.HasData(); ++it) {
    layout.push_back(it.GetFieldName().StdString() + ":" + TypeCodeText(it.GetField().TypeCode()));
  }
  return layout;
}

inline bool SameBytes(const Message& a, const Message& b) {
  const ByteBufferRef bytesA = a.FlattenToByteBuffer();
  const ByteBufferRef bytesB = b.FlattenToByteBuffer();
  return bytesA && bytesB && *bytesA == *bytesB;
}

// The filter built from archive, and the one rebuilt after it was saved, flattened and
// unflattened: every test that uses both checks that a filter keeps its behaviour on the wire.
struct FilterPair {
  QueryFilterRef direct;
  QueryFilterRef rebuilt;
};

inline FilterPair BuildBothWays(const Message& archive) {
  FilterPair pair;
  pair.direct = BuildFilter(archive);
  EXPECT_TRUE(pair.direct) << "archive " << TypeCodeText(archive.what) << " built no filter";
  if (!pair.direct) return pair;
  const MessageRef saved = SaveFilter(*pair.direct);
  const MessageRef back = ThroughBytes(*saved);
  if (!back) return pair;
  pair.rebuilt = BuildFilter(*back);
  EXPECT_TRUE(pair.rebuilt) << "saved archive " << TypeCodeText(archive.what) << " rebuilt nothing";
  if (pair.rebuilt) {
    const MessageRef savedAgain = SaveFilter(*pair.rebuilt);
    // Byte forms, not Message equality: a NaN value equals nothing, not even itself.
    EXPECT_TRUE(SameBytes(*saved, *savedAgain)) << "the rebuilt filter saves differently";
  }
  return pair;
}

// Both filters of the pair give expected.
inline void ExpectMatches(const FilterPair& pair, const MessageRef& message,
                          const QueryFilterNode* node, bool expected, const std::string& label) {
  ASSERT_TRUE(pair.direct && pair.rebuilt) << label;
  EXPECT_EQ(pair.direct->Matches(message, node), expected) << label;
  EXPECT_EQ(pair.rebuilt->Matches(message, node), expected) << label << " (after the round trip)";
}

// ---- A filter that records its evaluations ----

inline constexpr uint32_t kProbeFilterType = 0x71747374;  // 'qtst'

// Matches as its archive's bool "result" says and appends its int32 "id" to the log each time it
// is evaluated. With the bool "unsaveable" its SaveToArchive fails.
class ProbeQueryFilter : public QueryFilter {
 public:
  explicit ProbeQueryFilter(std::vector<int32_t>* log) : log_(log) {}
  uint32_t TypeCode() const override { return kProbeFilterType; }
  bool Matches(const ConstMessageRef&, const QueryFilterNode*) const override {
    log_->push_back(id_);
    return result_;
  }
  Status SaveToArchive(Message& archive) const override {
    if (unsaveable_) return BadData;
    Status status = QueryFilter::SaveToArchive(archive);
    if (status.IsOK()) status = archive.AddBool("result", result_);
    if (status.IsOK()) status = archive.AddInt32("id", id_);
    return status;
  }
  Status SetFromArchive(const Message& archive) override {
    const Status base = QueryFilter::SetFromArchive(archive);
    if (base.IsError()) return base;
    result_ = archive.GetBool("result");
    id_ = archive.GetInt32("id");
    unsaveable_ = archive.GetBool("unsaveable");
    return StatusOK;
  }

 private:
  std::vector<int32_t>* log_;
  bool result_ = false;
  int32_t id_ = 0;
  bool unsaveable_ = false;
};

// The kit's factory plus the probe filter; counts the filters it is asked for.
class ProbeFactory : public KitQueryFilterFactory {
 public:
  using QueryFilterFactory::CreateQueryFilter;
  QueryFilterRef CreateQueryFilter(uint32_t typeCode) const override {
    ++numRequests;
    if (typeCode == kProbeFilterType) return QueryFilterRef(new ProbeQueryFilter(&evaluations));
    return KitQueryFilterFactory::CreateQueryFilter(typeCode);
  }

  mutable uint32_t numRequests = 0;
  mutable std::vector<int32_t> evaluations;
};

inline MessageRef ProbeArchive(bool result, int32_t id) {
  return MakeMessage(kProbeFilterType, [&](Message& m) {
    ASSERT_TRUE(m.AddBool("result", result).IsOK());
    ASSERT_TRUE(m.AddInt32("id", id).IsOK());
  });
}

inline MessageRef UnsaveableProbeArchive() {
  return MakeMessage(kProbeFilterType,
                     [](Message& m) { ASSERT_TRUE(m.AddBool("unsaveable", true).IsOK()); });
}

// Installs a ProbeFactory for the life of the scope.
class ScopedProbeFactory {
 public:
  ScopedProbeFactory() : factory_(new ProbeFactory()) {
    SetGlobalQueryFilterFactory(Ref<QueryFilterFactory>(factory_));
  }
  ~ScopedProbeFactory() { SetGlobalQueryFilterFactory(QueryFilterFactoryRef()); }
  ScopedProbeFactory(const ScopedProbeFactory&) = delete;
  ScopedProbeFactory& operator=(const ScopedProbeFactory&) = delete;

  ProbeFactory& operator*() const { return *factory_; }
  ProbeFactory* operator->() const { return factory_.get(); }

 private:
  Ref<ProbeFactory> factory_;
};

// Archives of filters that always and never match, for combining.
inline MessageRef AlwaysArchive() {
  return MakeMessage(QUERY_FILTER_TYPE_WHATCODE, [](Message& m) {
    ASSERT_TRUE(m.AddInt32("max", -1).IsOK());
  });  // [0, 0xFFFFFFFF]
}
inline MessageRef NeverArchive() {
  return MakeMessage(QUERY_FILTER_TYPE_WHATCODE, [](Message& m) {
    ASSERT_TRUE(m.AddInt32("min", 10).IsOK());
    ASSERT_TRUE(m.AddInt32("max", 2).IsOK());
  });
}

}  // namespace testing_support
}  // namespace kit

#endif
