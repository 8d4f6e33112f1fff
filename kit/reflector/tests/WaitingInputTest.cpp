// The waiting input's rule, without a server: a fake session prices each Message by its "cost"
// field against the room it has been paid, starts a reply for a Message with a "reply" field,
// and handles the items of a Message with "items" fields as a batch.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kit/reflector/WaitingInput.h"
#include "kit/support/CompleteSetupSystem.h"

namespace kit {
namespace {

// A Message at least this costly could never fit.
constexpr int64_t kNeverFits = 100;

// Stands in for a storage session. It owns a WaitingInput, records in handled each Message it
// handles and in priced each one it prices, and keeps the room paid so far and whether a reply
// waits; the test's steps change these directly.
class FakeSession : public WaitingInput::Owner {
 public:
  virtual ~FakeSession() = default;

  // As the session's entry point: asks the queue, then handles.
  void Deliver(const MessageRef& msg) {
    // A Message that may not go now is not handled here. It reaches handled later only through
    // HandleWaitingMessage, which enters Deliver again and asks once more.
    if (!input.MayGoNow(msg)) return;
    handled += static_cast<char>(msg->what);
    MessageRef item;
    // Items are delivered between EnterBatch and LeaveBatch, and the cases expect them to go
    // unpriced. After B costs 3 of a room of 3, its items costing kNeverFits and 50 are still
    // handled.
    if (msg->HasName("items")) {
      input.EnterBatch();
      for (uint32_t i = 0; msg->FindMessage("items", i, item).IsOK(); ++i) Deliver(item);
      input.LeaveBatch();
    }
    // Set only after the items, so it is an item's own reply, not its batch's, that holds back the
    // items after it.
    if (msg->HasName("reply")) replyWaits = true;
  }

  bool IsReplyWaiting() const override { return replyWaits; }
  // A missing "cost" leaves cost 0, which always fits. A cost equal to the room fits: room 3 and
  // cost 3 give kNow and leave room 0, while cost 3 against room 2 gives kHeld and keeps room 2.
  InputAdmission::Verdict AdmitInput(const Message& msg) override {
    priced += static_cast<char>(msg.what);
    int64_t cost = 0;
    (void)msg.FindInt64("cost", 0, cost);
    if (cost >= kNeverFits) return InputAdmission::Verdict::kRefused;
    if (static_cast<uint64_t>(cost) > room) return InputAdmission::Verdict::kHeld;
    room -= static_cast<uint64_t>(cost);
    return InputAdmission::Verdict::kNow;
  }
  void HandleWaitingMessage(const MessageRef& msg) override { Deliver(msg); }

  // Hands the session to the input as the owner it asks and calls back.
  WaitingInput input{*this};
  bool replyWaits = false;
  uint64_t room = 0;
  std::string handled;
  std::string priced;
};

// Message `name` of that cost; startsReply: handling it starts a reply.
MessageRef Msg(char name, int64_t cost, bool startsReply = false,
               std::initializer_list<MessageRef> items = {}) {
  // The what code is the name's character, so handled and priced spell out the order as letters.
  MessageRef msg = GetMessageFromPool(static_cast<uint32_t>(name));
  EXPECT_TRUE(msg->AddInt64("cost", cost).IsOK());
  if (startsReply) {
    EXPECT_TRUE(msg->AddBool("reply", true).IsOK());
  }
  for (const MessageRef& item : items) {
    EXPECT_TRUE(msg->AddMessage("items", item).IsOK());
  }
  return msg;
}

MessageRef Batch(char name, int64_t cost, std::initializer_list<MessageRef> items) {
  return Msg(name, cost, false, items);
}

// One scripted action, and amount is read only for kPay. Pay and ReplyDone only change state, so a
// Read must follow before anything waiting can go.
struct Step {
  enum class Kind { kArrive, kPay, kReplyDone, kRead };
  Kind kind;
  MessageRef msg;
  uint64_t amount = 0;
};
Step Arrive(const MessageRef& msg) { return {Step::Kind::kArrive, msg}; }
Step Pay(uint64_t amount) { return {Step::Kind::kPay, MessageRef(), amount}; }
Step ReplyDone() { return {Step::Kind::kReplyDone, MessageRef()}; }
Step Read() { return {Step::Kind::kRead, MessageRef()}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* handled;  // in the order handled
  const char* priced;   // in the order priced
  bool heldAtEnd;       // the head waits for room
  bool waitingAtEnd;
};

TEST(WaitingInputTest, MessagesWaitInOrderAndGoByOneRule) {
  CompleteSetupSystem setup;
  // Trace of the second case. Room 1 pays for a. b costs 5, is priced and held, and c waits
  // unpriced behind it. The first Read prices b again, and it is still held. After Pay(6), the
  // next Read prices b (leaving room 1) and then c (leaving room 0), so priced reads "abbbc".
  const std::vector<Case> cases = {
      {"what fits goes at once",
       {Pay(2), Arrive(Msg('a', 1)), Arrive(Msg('b', 1))},
       "ab",
       "ab",
       false,
       false},
      {"one that does not fit holds those after it unpriced, and is priced again at each read",
       {Pay(1), Arrive(Msg('a', 1)), Arrive(Msg('b', 5)), Arrive(Msg('c', 1)), Read(), Pay(6),
        Read()},
       "abc",
       "abbbc",
       false,
       false},
      {"a later one that would fit still waits behind the head",
       {Arrive(Msg('a', 5)), Pay(1), Arrive(Msg('b', 1)), Read()},
       "",
       "aa",
       true,
       true},
      {"a refused one is dropped and the next goes on",
       {Arrive(Msg('x', kNeverFits)), Arrive(Msg('a', 2)), Arrive(Msg('y', kNeverFits)),
        Arrive(Msg('c', 1)), Pay(3), Read()},
       "ac",
       "xaayc",
       false,
       false},
      {"nothing goes while a reply waits, and the wait is not for room",
       {Pay(3), Arrive(Msg('a', 1, true)), Arrive(Msg('b', 1)), Arrive(Msg('c', 1)), Read()},
       "a",
       "a",
       false,
       true},
      {"once the reply has gone, what waited goes in order",
       {Pay(3), Arrive(Msg('a', 1, true)), Arrive(Msg('b', 1)), Arrive(Msg('c', 1)), ReplyDone(),
        Read()},
       "abc",
       "abc",
       false,
       false},
      {"a batch's items are priced with their batch",
       {Pay(3), Arrive(Batch('B', 3, {Msg('c', kNeverFits), Msg('d', 50)}))},
       "Bcd",
       "B",
       false,
       false},
      {"items after a reply their batch started wait for it, before what came after",
       {Pay(4), Arrive(Batch('B', 1, {Msg('c', 0, true), Msg('d', 1), Msg('e', 1)})),
        Arrive(Msg('f', 1)), ReplyDone(), Read()},
       "Bcdef",
       "Bdef",
       false,
       false},
      {"what a waiting Message defers in turn goes before the rest",
       {Arrive(Msg('a', 1)), Arrive(Batch('B', 1, {Msg('c', 0, true), Msg('d', 1), Msg('e', 1)})),
        Arrive(Msg('f', 1)), Pay(2), Read(), Arrive(Msg('g', 1)), ReplyDone(), Pay(4), Read()},
       "aBcdefg",
       "aaBdefg",
       false,
       false},
      {"what a deferred Message defers in turn goes first again",
       {Arrive(Msg('a', 1, true)),
        Arrive(Batch(
            'B', 0,
            {Msg('c', 0, true), Batch('D', 0, {Msg('g', 0, true), Msg('h', 0)}), Msg('e', 0)})),
        Arrive(Msg('f', 0)), Pay(1), Read(), ReplyDone(), Read(), ReplyDone(), Read(), ReplyDone(),
        Read()},
       "aBcDghef",
       "aaBDhef",
       false,
       false},
  };
  for (const Case& c : cases) {
    // A fresh session for each case, so room, the reply flag and both strings start empty.
    FakeSession session;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Kind::kArrive:
          session.Deliver(step.msg);
          break;
        case Step::Kind::kPay:
          session.room += step.amount;
          break;
        case Step::Kind::kReplyDone:
          session.replyWaits = false;
          break;
        case Step::Kind::kRead:
          session.input.HandleThoseDue();
          break;
      }
    }
    EXPECT_EQ(session.handled, c.handled) << c.name;
    EXPECT_EQ(session.priced, c.priced) << c.name;
    EXPECT_EQ(session.input.IsHeld(), c.heldAtEnd) << c.name;
    EXPECT_EQ(session.input.HasItems(), c.waitingAtEnd) << c.name;
  }
}

TEST(WaitingInputTest, WhatWaitsGoesWithClear) {
  CompleteSetupSystem setup;
  FakeSession session;
  session.Deliver(Msg('a', 1));
  session.Deliver(Msg('b', 1));
  // With room 0, a is held and b waits behind it.
  ASSERT_TRUE(session.input.IsHeld());
  // After Clear, neither a nor b is ever handled: with room 1, only c, which arrives afterward,
  // goes.
  session.input.Clear();
  EXPECT_FALSE(session.input.HasItems());
  session.room = 1;
  session.Deliver(Msg('c', 1));
  EXPECT_EQ(session.handled, "c");
}

}  // namespace
}  // namespace kit
