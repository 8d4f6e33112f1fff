#include "kit/reflector/PendingReports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/message/MessageFieldNameIterator.h"
#include "kit/message/TypeCodes.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

MessageRef Payload(uint32_t numBytes) {
  const MessageRef payload = GetMessageFromPool(0x76616C75);
  EXPECT_TRUE(payload->AddString("v", String(std::string(numBytes, 'x').c_str())).IsOK());
  return payload;
}

// A session without a server or a client queue: what it sends is kept in order, its flush of
// every session's reports sends its own, and the unsent updates in its client's queue are the
// paths in `unsent`.
class FakeSession final : public PendingReports::Owner {
 public:
  bool CanGatherReports() const override { return attached; }
  void ReportsPending() override { dirty = true; }
  void SendAllPendingReports() override {
    ++numFlushes;
    dirty = false;
    reports->Send();
  }
  void SendReport(const MessageRef& report) override {
    if (report && report->GetNumNames() > 0) sent.push_back(report);
  }
  bool ReplaceUnsentUpdate(const String& path, const MessageRef& /*payload*/) override {
    for (const std::string& p : unsent) {
      if (p == path.Cstr()) return true;
    }
    return false;
  }
  void ForgetUnsentUpdate(const String& path) override { forgotten.emplace_back(path.Cstr()); }
  Status AddNodeUpdateToMessage(Message& msg, const String& path,
                                const MessageRef& optPayload) const override {
    return optPayload ? msg.AddMessage(path, optPayload)
                      : msg.AddString(PR_NAME_REMOVED_DATAITEMS, path);
  }
  Status PruneSupersededUpdate(Message& msg, const String& path) const override {
    return msg.RemoveName(path);
  }
  Status AddIndexUpdateToMessage(Message& msg, const String& path, char operation,
                                 uint32_t position, const String& childName) const override {
    return msg.AddString(path, String::Format("%c%u:", operation, position) + childName);
  }

  PendingReports* reports = nullptr;
  bool attached = true;
  bool dirty = false;
  int numFlushes = 0;
  std::vector<MessageRef> sent;
  std::vector<std::string> unsent;
  std::vector<std::string> forgotten;
};

class PendingReportsTest : public ::testing::Test {
 protected:
  PendingReportsTest() { session_.reports = &reports_; }

  // What the sent Messages say, one text per Message: what code, then its fields in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> texts;
    for (const MessageRef& msg : session_.sent) {
      std::string text = msg->what == STORAGE_RESULT_DATAITEMS ? "Pr2" : "Pr4";
      for (MessageFieldNameIterator it(*msg); it.HasData(); ++it) {
        text += std::string(" ") + it.GetFieldName().Cstr();
      }
      texts.push_back(text);
    }
    return texts;
  }

  CompleteSetupSystem setup_;
  FakeSession session_;
  PendingReports reports_{session_};
};

// A pending '!Pr2' goes once it holds "!MxUp" fields; a pending report goes before it would
// outgrow kMaxReportBytes, a single larger one alone; what is added meanwhile waits for the flush.
TEST_F(PendingReportsTest, APendingReportGoesEarlyAtItsFieldCountAndBeforeItOutgrowsItsBound) {
  constexpr uint32_t kThird = static_cast<uint32_t>(PendingReports::kMaxReportBytes / 3);
  struct Case {
    const char* name;
    uint32_t maxItems;
    std::vector<uint32_t> payloadBytes;  // one node each, a, b, c, ...
    std::vector<std::string> sentEarly;
    std::string pending;
  };
  const std::vector<Case> cases = {
      {"three small at 3 fields", 3, {10, 10, 10, 10}, {"Pr2 a b c"}, "Pr2 d"},
      {"the default field count", PendingReports::kDefaultMaxItems, {10, 10, 10}, {}, "Pr2 a b c"},
      {"a third each: two fit, the third goes after them", 50, {kThird, kThird, kThird},
       {"Pr2 a b"}, "Pr2 c"},
      {"one beyond the bound goes alone", 50, {10, 3 * kThird + 10, 10}, {"Pr2 a", "Pr2 b"},
       "Pr2 c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    session_.sent.clear();
    reports_.SetMaxItems(c.maxItems);
    char name[2] = {'a', 0};
    for (const uint32_t numBytes : c.payloadBytes) {
      reports_.AddNodeUpdate(name, Payload(numBytes), false);
      ++name[0];
    }
    EXPECT_EQ(Sent(), c.sentEarly);
    for (const MessageRef& msg : session_.sent) {
      if (msg->GetNumNames() > 1) {
        EXPECT_LE(msg->FlattenedSize64(), PendingReports::kMaxReportBytes);
      }
    }
    EXPECT_TRUE(session_.dirty);
    session_.sent.clear();
    reports_.Send();
    EXPECT_EQ(Sent(), std::vector<std::string>{c.pending});
  }

  // Index changes have no field count, only the byte bound.
  session_.sent.clear();
  reports_.SetMaxItems(1);
  const String longName(std::string(kThird, 'n').c_str());
  for (const char* path : {"i", "j", "k"}) reports_.AddIndexUpdate(path, '+', 0, longName);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Pr4 i j"}));
}

// A removal of a node whose update is pending sends that update (with every pending report)
// first and takes the node out of the unsent updates' index; a superseding update replaces the
// node's pending one here, or else its unsent one in the client's queue, adding nothing.
TEST_F(PendingReportsTest, RemovalsFollowTheirUpdatesAndSupersedingUpdatesReplaceThem) {
  reports_.AddIndexUpdate("i", '+', 0, "c");
  reports_.AddNodeUpdate("a", Payload(1), false);
  reports_.AddNodeUpdate("b", Payload(1), false);
  reports_.AddNodeUpdate("a", MessageRef(), false);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Pr2 a b", "Pr4 i"}));
  EXPECT_EQ(session_.forgotten, std::vector<std::string>{"a"});
  session_.sent.clear();

  reports_.AddNodeUpdate("c", MessageRef(), false);  // nothing pending of c: nothing sent early
  EXPECT_TRUE(session_.sent.empty());
  reports_.AddNodeUpdate("d", Payload(1), false);
  reports_.AddNodeUpdate("d", Payload(2), true);
  session_.unsent = {"e"};
  reports_.AddNodeUpdate("e", Payload(1), true);
  reports_.Send();
  ASSERT_EQ(Sent(), (std::vector<std::string>{"Pr2 !SnRd d"}));
  MessageRef d;
  ASSERT_TRUE(session_.sent[0]->FindMessage("d", 0, d).IsOK());
  EXPECT_FALSE(session_.sent[0]->FindMessage("d", 1, d).IsOK()) << "the superseded one is gone";
}

// Send empties both slots, the update first, and what they add up to starts anew; nothing is
// gathered while the owner cannot send it.
TEST_F(PendingReportsTest, SendingEmptiesTheSlotsAndNothingIsGatheredWhileDetached) {
  reports_.AddNodeUpdate("a", Payload(100), false);
  reports_.AddIndexUpdate("i", '+', 0, "c");
  EXPECT_GT(reports_.GetUpdateBytes(), 100u);
  EXPECT_GT(reports_.GetIndexBytes(), 0u);
  reports_.Send();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Pr2 a", "Pr4 i"}));
  EXPECT_FALSE(reports_.GetUpdateSlot());
  EXPECT_FALSE(reports_.GetIndexSlot());
  EXPECT_EQ(reports_.GetUpdateBytes(), 0u);
  EXPECT_EQ(reports_.GetIndexBytes(), 0u);

  session_.attached = false;
  session_.dirty = false;
  reports_.AddNodeUpdate("a", Payload(1), false);
  EXPECT_FALSE(reports_.GetUpdateSlot());
  EXPECT_FALSE(session_.dirty);
}

}  // namespace
}  // namespace kit
