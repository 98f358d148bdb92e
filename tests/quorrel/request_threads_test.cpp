// Request threads: every job starts at once on a thread of its own, idle threads are reused
// and end after their idle time, destruction waits for running jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "request_threads.hpp"

namespace {

using namespace std::chrono_literals;

// Holds jobs until opened; counts the jobs that are inside.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// Waits until size threads are alive, idle of them idle.
bool WaitForSize(RequestThreads& threads, std::size_t size, std::size_t idle) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threads.size() != size || threads.idle() != idle) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RequestThreads, ABurstRunsTogetherWithoutWaitingForAFreeThread) {
  Gate gate;  // outlives the threads that wait in it
  RequestThreads threads;
  constexpr int kBurst = 64;
  for (int i = 0; i < kBurst; ++i) threads.run([&] { gate.Enter(); });
  EXPECT_TRUE(gate.WaitInside(kBurst));  // all of them run at once, none waits for another
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kBurst));
  gate.Open();
}

TEST(RequestThreads, IdleThreadsAreReusedAndEndAfterTheirIdleTime) {
  RequestThreads threads(300ms);
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    threads.run([&] {
      std::lock_guard lock(mutex);
      ran_on.insert(std::this_thread::get_id());
      done = true;
    });
    while (!done) std::this_thread::yield();
    ASSERT_TRUE(WaitForSize(threads, 1, 1));
  }
  EXPECT_EQ(ran_on.size(), 1u);  // one after the other: always the same idle thread
  EXPECT_TRUE(WaitForSize(threads, 0, 0));

  // A thread that ended is replaced by a new one.
  std::atomic<bool> again{false};
  threads.run([&] { again = true; });
  while (!again) std::this_thread::yield();
  EXPECT_EQ(threads.size(), 1u);
}

TEST(RequestThreads, DestructionWaitsForRunningJobs) {
  std::atomic<int> finished{0};
  {
    Gate gate;
    RequestThreads threads;
    for (int i = 0; i < 3; ++i) {
      threads.run([&] {
        gate.Enter();
        std::this_thread::sleep_for(50ms);
        ++finished;
      });
    }
    ASSERT_TRUE(gate.WaitInside(3));
    gate.Open();
  }
  EXPECT_EQ(finished, 3);
}

}  // namespace
