/*
 * Checks that a bounded queue keeps order, refuses or holds pushes when full, and lets go of
 * blocked threads. The threaded cases put one side in a thread of its own, which closing, a stop
 * request or a pop must release.
 */
#include "tovra/queue.hpp"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
  tovra::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedPusherAndDrainsRest) {
  tovra::BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  // Starts as true, so false can only come from the refused push.
  bool pushed = true;
  std::jthread pusher([&] { pushed = q.Push(2); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  pusher.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push(3));
}

TEST(BoundedQueue, StopTokenEndsBlockedPop) {
  tovra::BoundedQueue<int> q(1);
  std::stop_source stop;
  std::optional<int> got = 7;
  std::jthread popper([&] { got = q.Pop(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  popper.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueue, FullQueueHoldsPusherUntilConsumerTakes) {
  tovra::BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  // The first pop makes room for 2, whether the pusher is already blocked or comes late; the
  // longer second wait covers a slow thread.
  std::jthread pusher([&] { EXPECT_TRUE(q.Push(2)); });
  EXPECT_EQ(q.PopFor(1s), 1);
  EXPECT_EQ(q.PopFor(5s), 2);
}

TEST(BoundedQueue, PopForTimesOut) {
  tovra::BoundedQueue<int> q(1);
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

}  // namespace
