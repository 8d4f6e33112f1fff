/*
 * Tests that a CountedMessageIOGateway's outgoing byte count always equals the summed flattened
 * sizes of the Messages still in its queue. This is checked across adds, null entries, output that
 * moves a Message out of the queue into a pending frame, Reset, and adds refused by a hosed
 * gateway. Each test uses a fresh gateway on an in-memory data I/O whose write room limits how
 * much output leaves per call.
 */
#include "kit/iogateway/CountedMessageIOGateway.h"

#include <gtest/gtest.h>

#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/dataio/MemoryDataIO.h"

namespace kit {
namespace {

using gateway_testing::MakeMessage;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;

class CountedMessageIOGatewayTest : public ::testing::Test {
 protected:
  CountedMessageIOGatewayTest() : gateway_(new CountedMessageIOGateway), io_(new MemoryDataIO) {
    gateway_->SetDataIO(io_);
  }

  CompleteSetupSystem setup_;
  CountedMessageIOGatewayRef gateway_;
  MemoryDataIORef io_;
};

TEST_F(CountedMessageIOGatewayTest, CountsTheFlattenedSizeOfWhatIsQueued) {
  const MessageRef a = MakeMessage(1, 100);
  const MessageRef b = MakeMessage(2, 3000);
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), 0u);
  ASSERT_TRUE(gateway_->AddOutgoingMessage(a).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MessageRef()).IsOK());
  ASSERT_TRUE(gateway_->AddOutgoingMessage(b).IsOK());
  // The null entry counts for nothing.
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), a->FlattenedSize() + b->FlattenedSize());

  // The first frame goes out (and the null entry behind it is skipped) within a small budget.
  io_->SetWriteRoom(8 + a->FlattenedSize() + 5);
  EXPECT_TRUE(gateway_->DoOutput().IsOK());
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), 0u) << "the queue is empty: b's frame is pending";
  EXPECT_TRUE(gateway_->HasBytesToOutput());
}

TEST_F(CountedMessageIOGatewayTest, PoppingSubtractsAndRestartsFromAnEmptyQueue) {
  const MessageRef a = MakeMessage(1, 100);
  const MessageRef b = MakeMessage(2, 200);
  const MessageRef c = MakeMessage(3, 300);
  for (const MessageRef& msg : {a, b, c}) ASSERT_TRUE(gateway_->AddOutgoingMessage(msg).IsOK());
  io_->SetWriteRoom(0);  // nothing leaves, but the first Message becomes the pending frame
  EXPECT_EQ(gateway_->DoOutput().GetByteCount(), 0);
  // Only a has left the queue; b and c are still counted.
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), b->FlattenedSize() + c->FlattenedSize());

  io_->SetWriteRoom(MemoryDataIO::kUnlimited);
  EXPECT_GT(gateway_->DoOutput().GetByteCount(), 0);
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), 0u);
  // Adding c after the queue has emptied counts only c, with nothing left over from earlier
  // Messages.
  ASSERT_TRUE(gateway_->AddOutgoingMessage(c).IsOK());
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), c->FlattenedSize()) << "restarts from the new Message";
}

TEST_F(CountedMessageIOGatewayTest, ResetAndRefusalsKeepTheCountTrue) {
  ASSERT_TRUE(gateway_->AddOutgoingMessage(MakeMessage(1)).IsOK());
  gateway_->Reset();
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), 0u);

  const MessageRef a = MakeMessage(2);
  ASSERT_TRUE(gateway_->AddOutgoingMessage(a).IsOK());
  // The write error hoses the gateway, so the next add is refused and must not change the count.
  io_->writeError = IOError;
  EXPECT_TRUE(gateway_->DoOutput().IsError());
  ASSERT_TRUE(gateway_->IsHosed());
  EXPECT_EQ(gateway_->AddOutgoingMessage(MakeMessage(3)), BadObject);
  EXPECT_EQ(gateway_->GetOutgoingByteCount(), 0u) << "a refused Message is not counted";
}

}  // namespace
}  // namespace kit
