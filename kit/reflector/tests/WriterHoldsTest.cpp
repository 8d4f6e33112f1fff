#include "kit/reflector/WriterHolds.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kit {
namespace {

IPAddress Addr(const char* text) {
  IPAddress address;
  EXPECT_TRUE(address.SetFromString(text).IsOK()) << text;
  return address;
}

// What a receiver's gateway writes gives back the room of the writers whose reports went first,
// whatever the order the writers' bytes were queued in; a receiver's end gives back the rest.
TEST(WriterHoldsTest, WhatLeavesAReceiverGivesItsOldestWritersRoomBackFirst) {
  WriterHolds holds;
  const IPAddress a = Addr("10.0.0.1");
  const IPAddress b = Addr("10.0.0.2");
  WriterHolds::ReceiverHolds first;
  WriterHolds::ReceiverHolds second;
  holds.Hold(first, a, 100);
  holds.Hold(first, a, 50);  // merged with the one before
  holds.Hold(first, b, 200);
  holds.Hold(first, a, 25);
  holds.Hold(second, b, 400);
  EXPECT_EQ(first.GetNumItems(), 3u);
  EXPECT_EQ(holds.GetHeldFor(a), 175u);
  EXPECT_EQ(holds.GetHeldFor(b), 600u);
  EXPECT_EQ(holds.GetTotal(), 775u);

  holds.Release(first, 160);  // a's 150, then 10 of b's
  EXPECT_EQ(holds.GetHeldFor(a), 25u);
  EXPECT_EQ(holds.GetHeldFor(b), 590u);
  ASSERT_EQ(first.GetNumItems(), 2u);
  EXPECT_EQ(first.Head().numBytes, 190u);

  holds.ReleaseAll(first);
  EXPECT_TRUE(first.IsEmpty());
  EXPECT_EQ(holds.GetHeldFor(a), 0u);
  EXPECT_EQ(holds.GetHeldFor(b), 400u);
  EXPECT_EQ(holds.GetNumAddresses(), 1u) << "an address that holds nothing is forgotten";

  holds.Release(second, 1000);  // more than it held: nothing goes below zero
  EXPECT_EQ(holds.GetTotal(), 0u);
  EXPECT_EQ(holds.GetNumAddresses(), 0u);
}

// An address may hold the bound per address, or the server's bound shared by the addresses
// holding any, whichever is smaller: one address within its share waits for nobody else.
TEST(WriterHoldsTest, AnAddressMayHoldItsShareAndNoMore) {
  WriterHolds holds;
  holds.SetMaxBytesPerAddress(1000);
  holds.SetMaxBytesPerServer(3000);
  WriterHolds::ReceiverHolds receiver;
  const IPAddress big = Addr("10.0.0.1");
  holds.Hold(receiver, big, 2500);
  EXPECT_EQ(holds.GetShare(), 1000u) << "alone, the bound per address";
  EXPECT_TRUE(holds.IsOverShare(big));

  const IPAddress small = Addr("10.0.0.2");
  const IPAddress third = Addr("10.0.0.3");
  const IPAddress fourth = Addr("10.0.0.4");
  holds.Hold(receiver, small, 600);
  holds.Hold(receiver, third, 1);
  EXPECT_EQ(holds.GetShare(), 1000u);
  EXPECT_FALSE(holds.IsOverShare(small));
  holds.Hold(receiver, fourth, 1);
  EXPECT_EQ(holds.GetShare(), 750u) << "the server's bound shared by four addresses";
  EXPECT_FALSE(holds.IsOverShare(small)) << "600 is within a quarter of 3000";
  EXPECT_TRUE(holds.IsOverShare(big));
  EXPECT_FALSE(holds.IsOverShare(Addr("10.0.0.9"))) << "one that holds nothing";
}

}  // namespace
}  // namespace kit
