/*
 * Checks that reading a flattened Message while an UnflattenAllocationLimit exists charges the
 * memory its objects will take, not only the flattened bytes. It also checks that a read past the
 * limit is refused, and that with nested limits only the innermost one charges.
 */
#include "kit/message/UnflattenAllocationLimit.h"

#include <gtest/gtest.h>

#include "kit/message/Message.h"
#include "kit/message/TypeCodes.h"
#include "kit/support/ByteBuffer.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

constexpr uint8_t kOneByte = 0x42;

// One-byte raw items: five bytes each flattened, a buffer object each when read.
MessageRef MakeTinyItems(uint32_t numItems) {
  MessageRef msg = GetMessageFromPool(1);
  for (uint32_t i = 0; i < numItems; ++i) {
    EXPECT_TRUE(msg->AddData("e", TYPE_RAW_DATA, &kOneByte, 1).IsOK());
  }
  return msg;
}

// The limit is built before the read and queried before it goes out of scope, so the charge
// returned is this read's alone.
Status ReadUnderLimit(const ByteBuffer& bytes, uint64_t maxBytes, uint64_t* optRetCharged = nullptr) {
  const UnflattenAllocationLimit limit(maxBytes);
  Message msg;
  const Status status = msg.UnflattenFromBytes(bytes.GetBuffer(), bytes.GetNumBytes());
  if (optRetCharged != nullptr) *optRetCharged = limit.GetNumBytesCharged();
  return status;
}

TEST(UnflattenAllocationLimitTest, ObjectsCountNotOnlyTheirBytes) {
  CompleteSetupSystem setup;
  orvane::testing::LogCapture log;
  const ByteBufferRef bytes = MakeTinyItems(10000)->FlattenToByteBuffer();
  ASSERT_TRUE(bytes);
  // Ten thousand five-byte items make about 50000 bytes, so this bound shows the flattened form
  // stays small while the objects it turns into do not.
  ASSERT_LT(bytes->GetNumBytes(), 60u * 1000u);

  uint64_t charged = 0;
  EXPECT_TRUE(ReadUnderLimit(*bytes, 100ull * 1000 * 1000, &charged).IsOK());
  EXPECT_GT(charged, 10000u * (sizeof(ByteBuffer) + UnflattenAllocationLimit::kObjectOverheadBytes))
      << "every item's object is charged";

  EXPECT_EQ(ReadUnderLimit(*bytes, 2 * bytes->GetNumBytes()), BadData)
      << "twice the flattened size does not hold ten thousand objects";
  EXPECT_TRUE(log.Contains(LogLevel::Debug, "Reading would allocate more than")) << log.Dump();
}

TEST(UnflattenAllocationLimitTest, SubMessagesStringsAndNestedLimits) {
  CompleteSetupSystem setup;
  MessageRef outer = GetMessageFromPool(1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(outer->AddMessage("m", GetMessageFromPool(2)).IsOK());
    // An empty string still costs a String object when read.
    ASSERT_TRUE(outer->AddString("s", "").IsOK());
  }
  const ByteBufferRef bytes = outer->FlattenToByteBuffer();
  ASSERT_TRUE(bytes);
  uint64_t charged = 0;
  ASSERT_TRUE(ReadUnderLimit(*bytes, ~0ull, &charged).IsOK());
  EXPECT_GT(charged, 1000u * (sizeof(Message) + sizeof(String)));
  // One byte less than the measured charge is refused, so the charge for the same bytes is
  // repeatable and the limit holds to the byte.
  EXPECT_EQ(ReadUnderLimit(*bytes, charged - 1), BadData);

  // The innermost limit applies; without any, nothing is charged or refused.
  const UnflattenAllocationLimit outerLimit(~0ull);
  EXPECT_EQ(ReadUnderLimit(*bytes, charged - 1), BadData);
  // The inner limit took the whole charge while it existed, so nothing reached outerLimit.
  EXPECT_EQ(outerLimit.GetNumBytesCharged(), 0u);
  Message msg;
  EXPECT_TRUE(msg.UnflattenFromBytes(bytes->GetBuffer(), bytes->GetNumBytes()).IsOK());
  EXPECT_EQ(outerLimit.GetNumBytesCharged(), charged) << "the outer limit is in force again";
}

}  // namespace
}  // namespace kit
