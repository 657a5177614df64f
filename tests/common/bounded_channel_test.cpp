// The bounded channel: room and refusals, the end seen when the senders are gone, the overflow
// queue bounded by bytes, and a waiting sender released when the receiver goes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_channel.hpp"

namespace zub {
namespace {

TEST(BoundedChannel, FullAndClosed) {
  auto [sender, receiver] = bounded_channel<int>(2);
  EXPECT_TRUE(sender.try_send({}));
  EXPECT_TRUE(sender.try_send({}));
  auto full = sender.try_send({});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "no available capacity");
  EXPECT_TRUE(receiver.receive_for(std::chrono::milliseconds(0)).value);
  EXPECT_TRUE(sender.try_send({}));
  receiver.close();
  auto closed = sender.try_send({});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "channel closed");
}

TEST(BoundedChannel, ReceiverSeesEndWhenSendersAreGone) {
  auto [sender, receiver] = bounded_channel<int>(4);
  {
    auto copy = sender;
    EXPECT_TRUE(copy.try_send(1));
  }
  { auto gone = std::move(sender); }
  auto first = receiver.receive_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first.value, 1);
  auto end = receiver.receive_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(end.value);
  EXPECT_TRUE(end.closed);
}

TEST(BoundedChannel, OfferQueuesBeyondTheRoomWithinTheByteBound) {
  // Room for 2, then an overflow of at most 10 bytes; each step's outcome and what is queued.
  auto [sender, receiver] = bounded_channel<int>(2, 10);
  struct Step {
    int value;
    std::size_t bytes;
    const char* refused;  // null: accepted
  } steps[] = {
      {1, 100, nullptr},              // room: bytes do not count
      {2, 100, nullptr},              // room
      {3, 6, nullptr},                // overflow 6
      {4, 5, "overflow queue full"},  // 11 > 10
      {5, 4, nullptr},                // overflow 10
      {6, 0, nullptr},                // a value of no bytes still fits
  };
  for (const auto& step : steps) {
    auto r = sender.offer(step.value, step.bytes);
    EXPECT_EQ(r ? std::string() : r.error(), step.refused ? step.refused : "") << step.value;
  }
  EXPECT_FALSE(sender.try_send(7)) << "try_send never jumps the overflow";
  // Taking one moves value 3 into the room: its 6 bytes are free again.
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(0)).value, 1);
  EXPECT_TRUE(sender.offer(8, 6));
  EXPECT_FALSE(sender.offer(9, 1));
  std::vector<int> rest;
  while (auto got = receiver.receive_for(std::chrono::milliseconds(0)).value) rest.push_back(*got);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 5, 6, 8}));
  // Emptied, the whole bound is there again.
  EXPECT_TRUE(sender.offer(10, 1));
  EXPECT_TRUE(sender.offer(11, 1));
  EXPECT_TRUE(sender.offer(12, 10));
}

TEST(BoundedChannel, ARoomBoundedByBytesSendsTheRestToTheOverflow) {
  // Room for 4 values and 8 bytes, then an overflow of at most 10 bytes.
  auto [sender, receiver] = bounded_channel<int>(4, 10, 8);
  EXPECT_TRUE(sender.offer(1, 5));   // room 5
  EXPECT_TRUE(sender.offer(2, 5));   // 10 > 8: overflow 5
  EXPECT_TRUE(sender.offer(3, 1));   // behind 2 in the overflow: 6
  EXPECT_FALSE(sender.offer(4, 5));  // overflow 11 > 10
  EXPECT_FALSE(sender.try_send(5)) << "never jumps the overflow";
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(0)).value, 1);
  EXPECT_TRUE(sender.offer(6, 10));  // 2 and 3 moved into the room (6 bytes): the overflow is free
  EXPECT_FALSE(sender.offer(7, 1));
  std::vector<int> rest;
  while (auto got = receiver.receive_for(std::chrono::milliseconds(0)).value) rest.push_back(*got);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 6}));

  // An empty room takes one value however large; the next waits in the overflow or is refused.
  auto [big_sender, big_receiver] = bounded_channel<int>(2, 0, 8);
  EXPECT_TRUE(big_sender.offer(1, 100));
  EXPECT_FALSE(big_sender.offer(2, 1));
  EXPECT_EQ(big_receiver.receive_for(std::chrono::milliseconds(0)).value, 1);
  EXPECT_TRUE(big_sender.offer(3, 8));
}

TEST(BoundedChannel, ClosingReceiverReleasesAWaitingSender) {
  // A receiver that goes away releases a waiting sender at once.
  auto [s2, r2] = bounded_channel<int>(1);
  EXPECT_TRUE(s2.try_send(1));
  std::thread closer([&r2 = r2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r2.close();
  });
  auto start = std::chrono::steady_clock::now();
  auto refused = s2.send_for(2, std::chrono::seconds(30));
  closer.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "channel closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zub
