// Request threads: every job starts at once on a thread of its own, idle threads are reused
// (the latest to become idle first, waking no other, also when woken ahead of its job) and end
// after their idle time, destruction waits for running jobs.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// How often a thread of this process has given up its CPU by itself: a sleeping thread that
// is woken, even to sleep again, adds one.
long VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Runs a job and says which thread ran it.
pid_t RunAndSay(RequestThreads& threads) {
  std::atomic<pid_t> ran_on{0};
  threads.run([&] { ran_on = gettid(); });
  while (ran_on == 0) std::this_thread::yield();
  return ran_on;
}

// Runs a job, waits until its thread is idle again and says which thread it was.
pid_t RunOne(RequestThreads& threads) {
  const std::size_t size = threads.size();
  const std::size_t idle = threads.idle();
  const pid_t ran_on = RunAndSay(threads);
  EXPECT_TRUE(WaitForSize(threads, size, idle));
  return ran_on;
}

// Runs a job that stays in gate and says which thread runs it.
pid_t RunHeld(RequestThreads& threads, Gate& gate) {
  std::atomic<pid_t> ran_on{0};
  threads.run([&] {
    ran_on = gettid();
    gate.Enter();
  });
  EXPECT_TRUE(gate.WaitInside(1));
  return ran_on;
}

// Makes n idle threads, idle one after the other; their thread ids in that order.
std::vector<pid_t> IdleThreads(RequestThreads& threads, int n) {
  std::vector<Gate> gates(n);
  std::vector<pid_t> tids;
  for (Gate& gate : gates) tids.push_back(RunHeld(threads, gate));
  for (int i = 0; i < n; ++i) {
    gates[i].Open();
    EXPECT_TRUE(WaitForSize(threads, n, i + 1));
  }
  return tids;
}

TEST(RequestThreads, AJobGoesToTheLatestIdleThreadAndWakesNoOther) {
  RequestThreads threads;
  // Three threads become idle one after the other: first, second, third.
  constexpr int kThreads = 3;
  const std::vector<pid_t> tids = IdleThreads(threads, kThreads);

  const long first_switches = VoluntarySwitches(tids[0]);
  const long second_switches = VoluntarySwitches(tids[1]);
  ASSERT_GE(first_switches, 0);
  // One after the other, every job takes the thread that has just finished the one before.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RunOne(threads), tids[2]);
  EXPECT_EQ(VoluntarySwitches(tids[0]), first_switches);  // never woken
  EXPECT_EQ(VoluntarySwitches(tids[1]), second_switches);

  // While the latest is busy, the one idle before it takes the next job, then the first.
  Gate busy;
  EXPECT_EQ(RunHeld(threads, busy), tids[2]);
  Gate busy_too;
  EXPECT_EQ(RunHeld(threads, busy_too), tids[1]);
  EXPECT_EQ(RunOne(threads), tids[0]);
  busy.Open();
  busy_too.Open();
  ASSERT_TRUE(WaitForSize(threads, kThreads, kThreads));
}

TEST(RequestThreads, AThreadWokenAheadTakesTheNextJobOrBecomesIdleAgain) {
  RequestThreads threads;
  const std::vector<pid_t> tids = IdleThreads(threads, 2);
  const pid_t first = tids[0];
  const pid_t latest = tids[1];
  const long first_switches = VoluntarySwitches(first);

  threads.wake_ahead();
  threads.wake_ahead();  // one is woken ahead at a time
  EXPECT_EQ(threads.idle(), 1u);
  EXPECT_EQ(RunAndSay(threads), latest);
  EXPECT_TRUE(WaitForSize(threads, 2, 2));
  threads.end_wake_ahead();  // its job came: nothing to give back
  EXPECT_EQ(threads.idle(), 2u);

  // Woken ahead for a job that did not come: idle again, and still the latest.
  threads.wake_ahead();
  threads.end_wake_ahead();
  EXPECT_EQ(threads.idle(), 2u);
  EXPECT_EQ(RunOne(threads), latest);
  EXPECT_EQ(VoluntarySwitches(first), first_switches);  // never woken
}

TEST(RequestThreads, AThreadWokenAheadEndsAfterItsIdleTimeAndTheJobStartsAnother) {
  RequestThreads threads(200ms);
  const pid_t latest = IdleThreads(threads, 2)[1];
  threads.wake_ahead();
  ASSERT_TRUE(WaitForSize(threads, 0, 0));
  EXPECT_NE(RunAndSay(threads), latest);
  threads.end_wake_ahead();
  EXPECT_TRUE(WaitForSize(threads, 1, 1));

  // With no idle thread nothing is woken ahead, and a job still starts at once.
  ASSERT_TRUE(WaitForSize(threads, 0, 0));
  threads.wake_ahead();
  RunAndSay(threads);
  threads.end_wake_ahead();
  EXPECT_TRUE(WaitForSize(threads, 1, 1));
}

TEST(RequestThreads, DestructionEndsAThreadWokenAhead) {
  RequestThreads threads;
  IdleThreads(threads, 2);
  threads.wake_ahead();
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
