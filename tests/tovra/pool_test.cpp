#include "tovra/pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bounded_child.hpp"
#include "support/log_capture.hpp"
#include "support/resource_cap.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

constexpr auto kTick = 10ms;

// What the jobs of one test saw: the order they ran in and how many ran at once.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  int running = 0;
  int most_at_once = 0;
  bool gate_open = false;

  bool WaitRuns(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return order.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
};

class TestJob : public tovra::Job {
 public:
  TestJob(int id, Record& record, bool gated = false, bool throws = false)
      : id_(id), record_(record), gated_(gated), throws_(throws) {}

  bool Equal(const tovra::Job& other) const override { return this == &other; }
  tovra::Status Stop() override { return {}; }
  tovra::Status Execute() override {
    std::unique_lock lock(record_.mu);
    record_.order.push_back(id_);
    record_.most_at_once = std::max(record_.most_at_once, ++record_.running);
    record_.cv.notify_all();
    if (gated_) record_.cv.wait(lock, [&] { return record_.gate_open; });
    // Long enough that a second job started meanwhile would be seen running beside this one.
    lock.unlock();
    std::this_thread::sleep_for(2 * kTick);
    lock.lock();
    --record_.running;
    if (throws_) throw std::runtime_error("boom " + std::to_string(id_));
    return tovra::Fail("ignored");
  }

 private:
  int id_;
  Record& record_;
  bool gated_, throws_;
};

bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// No task of the pool holds it any more, so none can still log while the test and its log
// capture end.
bool Drained(const std::shared_ptr<tovra::Pool>& pool) {
  return Eventually([&] { return pool.use_count() == 1; });
}

TEST(Pool, DropsTheOldestWaitingJobsAndRunsTheRestInOrderOneAtATime) {
  struct Case {
    int max_waiting;
    int added;       // while job 0 holds the only worker
    int first_kept;  // the oldest of the added jobs that still runs
  };
  const Case cases[] = {
      {20, 25, 5},  // 21 may wait, not 20
      {0, 25, 1},   // no limit
      {3, 6, 3},
  };
  for (const Case& c : cases) {
    Record record;
    auto pool = tovra::Pool::NewPool(1, c.max_waiting, kTick);
    pool->Run();
    pool->Add(std::make_shared<TestJob>(0, record, /*gated=*/true));
    ASSERT_TRUE(record.WaitRuns(1));
    for (int id = 1; id <= c.added; ++id) pool->Add(std::make_shared<TestJob>(id, record));
    int kept = c.added - c.first_kept + 1;
    EXPECT_EQ(pool->WaitingTasks(), kept) << c.max_waiting;
    EXPECT_EQ(pool->RunningTasks(), 1);

    record.Open();
    ASSERT_TRUE(record.WaitRuns(1 + kept)) << c.max_waiting;
    ASSERT_TRUE(Eventually([&] { return pool->RunningTasks() == 0; }));
    pool->Close();

    std::vector<int> want{0};
    for (int id = c.first_kept; id <= c.added; ++id) want.push_back(id);
    std::lock_guard lock(record.mu);
    EXPECT_THAT(record.order, ElementsAreArray(want)) << c.max_waiting;
    EXPECT_EQ(record.most_at_once, 1);
    EXPECT_EQ(pool->WaitingTasks(), 0);
    EXPECT_TRUE(Drained(pool));
  }
}

TEST(Pool, LogsTheCountersAroundEachJobAndTheLoop) {
  support::LogCapture log;
  Record record;
  auto pool = tovra::Pool::NewPool(1, 20, kTick);
  pool->Run();
  pool->Add(std::make_shared<TestJob>(1, record));
  ASSERT_TRUE(record.WaitRuns(1));
  ASSERT_TRUE(Eventually([&] { return pool->RunningTasks() == 0; }));
  pool->Close();
  ASSERT_TRUE(log.WaitFor("leave pool loop"));
  EXPECT_THAT(log.Messages(), IsSupersetOf({"enter pool loop", "enter start task waiting task = 0, running task = 1",
                                            "leave running task waiting = 0, running task = 0",
                                            "pool loop stop signal", "leave pool loop"}));
  EXPECT_TRUE(Drained(pool));
}

TEST(Pool, AFailingJobIsLoggedAndTheNextOneStillRuns) {
  support::LogCapture log;
  Record record;
  auto pool = tovra::Pool::NewPool(1, 20, kTick);
  pool->Add(std::make_shared<TestJob>(1, record, false, /*throws=*/true));
  pool->Add(std::make_shared<TestJob>(2, record));
  pool->Run();
  ASSERT_TRUE(record.WaitRuns(2));
  ASSERT_TRUE(Eventually([&] { return pool->RunningTasks() == 0; }));
  pool->Close();
  auto messages = log.Messages();
  auto panic = std::find_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Worker exits from a panic: boom 1\n"); });
  ASSERT_NE(panic, messages.end());
  EXPECT_THAT(*panic, HasSubstr("\nStack trace: "));
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Worker exits from a panic"); }),
            1);
  EXPECT_TRUE(Drained(pool));
}

TEST(Pool, CloseDoesNotWaitForTheRunningJobAndLeavesWaitingJobsUnrun) {
  Record record;
  // The real one-second look: Close must still return at once.
  auto pool = tovra::Pool::NewPool(1, 20);
  pool->Run();
  pool->Add(std::make_shared<TestJob>(1, record, /*gated=*/true));
  ASSERT_TRUE(record.WaitRuns(1));
  pool->Add(std::make_shared<TestJob>(2, record));

  // Returns while job 1 is still held at its gate.
  pool->Close();
  EXPECT_EQ(pool->RunningTasks(), 1);

  record.Open();
  ASSERT_TRUE(Eventually([&] { return pool->RunningTasks() == 0; }));
  pool->Add(std::make_shared<TestJob>(3, record));
  EXPECT_TRUE(Drained(pool));
  std::lock_guard lock(record.mu);
  EXPECT_THAT(record.order, ElementsAreArray({1}));
  EXPECT_EQ(pool->WaitingTasks(), 2);
}

// A job's task that cannot start (no thread, descriptor or memory left) leaves the job first in
// line for the next turn; the loop goes on.
TEST(Pool, AJobWhoseTaskCannotStartRunsAtALaterTurn) {
  support::LogCapture log;
  log.ThrowOn("enter start task waiting task = 1, running task = 1", 2);
  Record record;
  auto pool = tovra::Pool::NewPool(1, 20, kTick);
  pool->Add(std::make_shared<TestJob>(1, record));
  pool->Add(std::make_shared<TestJob>(2, record));
  pool->Run();
  ASSERT_TRUE(record.WaitRuns(2));
  ASSERT_TRUE(Eventually([&] { return pool->RunningTasks() == 0; }));
  pool->Close();
  {
    std::lock_guard lock(record.mu);
    EXPECT_THAT(record.order, ElementsAreArray({1, 2}));
  }
  EXPECT_EQ(log.Count("cannot start a task for a job: injected: Too many open files"), 2u);
  EXPECT_EQ(pool->WaitingTasks(), 0);
  EXPECT_TRUE(Drained(pool));
}

// Run waits for a thread for the loop while none can be made (the case runs in a bounded child
// without root and with RLIMIT_NPROC 0), until its context is done; Close then has no loop to
// wait for.
TEST(Pool, RunGivesUpWaitingForAThreadWhenItsContextIsDone) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = 20s})) return;
  support::LogCapture log;
  Record record;
  auto pool = tovra::Pool::NewPool(1, 20, kTick);
  pool->Add(std::make_shared<TestJob>(1, record));
  // Its timer's thread is made before the cap.
  const tovra::ContextPtr ctx = tovra::Context::WithTimeout(tovra::Context::Background(), 300ms);
  support::ThreadCap cap;
  ASSERT_TRUE(cap.Held());
  const auto begin = std::chrono::steady_clock::now();
  pool->Run(ctx);
  pool->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_GE(log.Count("pool loop failed: Resource temporarily unavailable"), 1u);
  EXPECT_EQ(log.Count("pool loop not started: context deadline exceeded"), 1u);
  cap.Release();
  EXPECT_EQ(pool->WaitingTasks(), 1) << "no loop, so the job never ran";
  EXPECT_TRUE(Drained(pool));
}

}  // namespace
