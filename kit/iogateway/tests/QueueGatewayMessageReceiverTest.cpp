/*
 * Checks that QueueGatewayMessageReceiver keeps every delivered Message in arrival order. Three
 * zlib-encoded frames are fed through a MessageIOGateway's memory input, and a null Message is
 * then passed in directly.
 */
#include "kit/iogateway/QueueGatewayMessageReceiver.h"

#include <gtest/gtest.h>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/iogateway/tests/GatewayTestSupport.h"
#include "kit/support/CompleteSetupSystem.h"
#include "testing/dataio/MemoryDataIO.h"

namespace kit {
namespace {

using gateway_testing::DoBracketedInput;
using gateway_testing::FramesOf;
using gateway_testing::MakeMessage;
using orvane::testing::MemoryDataIO;
using orvane::testing::MemoryDataIORef;

TEST(QueueGatewayMessageReceiverTest, KeepsEveryDeliveredMessageInOrder) {
  CompleteSetupSystem setup;
  MessageIOGatewayRef gateway(new MessageIOGateway);
  MemoryDataIORef io(new MemoryDataIO);
  gateway->SetDataIO(io);
  io->AppendInput(FramesOf({MakeMessage(1), MakeMessage(2), MakeMessage(3)}, MESSAGE_ENCODING_ZLIB_2));
  QueueGatewayMessageReceiver receiver;
  EXPECT_GT(DoBracketedInput(*gateway, receiver).GetByteCount(), 0);
  int userData = 0;
  // A direct call with a null Message and user data, after the three decoded ones.
  receiver.CallMessageReceivedFromGateway(MessageRef(), &userData);
  // Four items: the three decoded Messages plus the null one.
  ASSERT_EQ(receiver.GetMessages().GetNumItems(), 4u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(receiver.GetMessages()[i]->what, i + 1);
  EXPECT_FALSE(receiver.GetMessages()[3]) << "a null Message is kept as it came";
}

}  // namespace
}  // namespace kit
