/*
 * Checks delivery order, failure on lag, and closing of the broadcast channel.
 */
#include "server/live/broadcast.hpp"

#include <gtest/gtest.h>

#include "server/app_state.hpp"

namespace tolvek {
namespace {

using Status = BroadcastReceiver::Status;

TEST(Broadcast, ReceiversGetMessagesSentAfterTheySubscribedInOrder) {
  Broadcast channel(64);
  // No message is stored for a receiver that subscribes later.
  EXPECT_EQ(channel.send("dropped: nobody listens"), 0u);
  auto receiver = channel.subscribe();
  int wakes = 0;
  receiver->on_ready([&wakes] { ++wakes; });
  EXPECT_EQ(channel.send("one"), 1u);
  EXPECT_EQ(channel.send("two"), 1u);
  // The wake callback runs once for each queued message.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(receiver->try_receive().message, "one");
  EXPECT_EQ(receiver->try_receive().message, "two");
  EXPECT_EQ(receiver->try_receive().status, Status::Empty);

  receiver.reset();
  // Releasing the only shared pointer is enough for the channel to forget the receiver.
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(Broadcast, AReceiverMoreThanCapacityBehindFails) {
  Broadcast channel(kHmrCapacity);
  auto keeping_up = channel.subscribe();
  for (int i = 0; i < 64; ++i) channel.send(std::to_string(i));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(keeping_up->try_receive().message, std::to_string(i));

  auto lagging = channel.subscribe();
  // These expectations hold for a capacity of 64: the 65th message overflows a queue already
  // holding 64 and fails the receiver.
  for (int i = 0; i < 65; ++i) channel.send("x");
  EXPECT_EQ(lagging->try_receive().status, Status::Lagged);
  EXPECT_EQ(lagging->try_receive().status, Status::Lagged);  // and stays failed
  // keeping_up read none of this second batch, so its queue overflows the same way.
  EXPECT_EQ(keeping_up->try_receive().status, Status::Lagged);  // it stopped reading too
}

TEST(Broadcast, ReceiversSeeTheChannelClose) {
  auto channel = std::make_unique<Broadcast>(4);
  auto receiver = channel->subscribe();
  channel->send("last");
  channel.reset();
  // Messages queued before the channel was destroyed are still delivered; only after them does
  // Closed show.
  EXPECT_EQ(receiver->try_receive().message, "last");
  EXPECT_EQ(receiver->try_receive().status, Status::Closed);
}

}  // namespace
}  // namespace tolvek
