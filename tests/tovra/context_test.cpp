/*
 * Checks how contexts end and how the end spreads: by an explicit cancel, by a timeout, or through
 * a parent. The waits use real clocks, with short timers where the timer should win and very long
 * ones where something else should. CheckCancel is tested as a sleep that reports true when the
 * context ended first.
 */
#include "tovra/context.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = tovra::Context::Background();
  auto child = tovra::Context::WithCancel(root);
  auto grandchild = tovra::Context::WithCancel(child);

  child->Cancel();
  EXPECT_FALSE(root->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err(), "context canceled");
  EXPECT_EQ(root->Err(), "");
}

TEST(Context, TimeoutEndsTheContextWithItsOwnReason) {
  auto ctx = tovra::Context::WithTimeout(tovra::Context::Background(), 20ms);
  ctx->Wait();
  EXPECT_EQ(ctx->Err(), "context deadline exceeded");
}

TEST(Context, CancelledParentBeforeTimeoutKeepsCancelReason) {
  auto root = tovra::Context::Background();
  auto ctx = tovra::Context::WithTimeout(root, 10s);
  root->Cancel();
  // One second is far below the 10s timeout, so only the parent's cancel can end the wait in time.
  EXPECT_TRUE(ctx->WaitFor(1s));
  EXPECT_EQ(ctx->Err(), "context canceled");
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto root = tovra::Context::Background();
  root->Cancel();
  EXPECT_TRUE(tovra::Context::WithCancel(root)->Done());
}

TEST(CheckCancel, AlreadyCancelledReturnsAtOnce) {
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  ctx->Cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tovra::CheckCancel(10s, ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CheckCancel, TimerFirstReturnsFalse) {
  EXPECT_FALSE(tovra::CheckCancel(10ms, tovra::Context::Background()));
}

TEST(CheckCancel, CancelFromAnotherThreadWakesTheWait) {
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  // The jthread joins when it leaves scope, so a failed expectation leaves no thread running.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_TRUE(tovra::CheckCancel(30s, ctx));
}

TEST(Context, DroppingATimedContextStopsItsTimer) {
  // Must not hang or crash: the timer thread goes with its context.
  for (int i = 0; i < 50; ++i) {
    // Each context is dropped with an hour left; waiting the timer out would hang the loop.
    auto ctx = tovra::Context::WithTimeout(tovra::Context::Background(), 1h);
  }
}

}  // namespace
