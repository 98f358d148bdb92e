/*
 * Checks how many jobs tovra::Workers accepts, the order they run in, what closing does and what a
 * throwing job leaves behind. The jobs come from a Gate, which records each start and then holds
 * the job until Open, so a test can bring threads and queue to a known state before it looks.
 * Thread counts of the whole process are compared with one taken before the pool is built.
 */
#include "tovra/workers.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/threads.hpp"

using namespace std::chrono_literals;

namespace {

// Jobs that record their start and wait until let go; they share the gate, which lets them go
// when the test ends on a failure.
struct Gate : std::enable_shared_from_this<Gate> {
  // Guards open, started and finished. Jobs and the test wait on the same condition variable for
  // different things, so each change has to wake all waiters.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> started;
  int finished = 0;

  std::function<void()> Job(int n) {
    // The copy in self keeps the Gate alive as long as the job exists, which makes the raw this
    // usable. It needs a Gate owned by a shared_ptr, hence make_shared in every test.
    return [this, self = shared_from_this(), n] {
      std::unique_lock lock(mu);
      started.push_back(n);
      cv.notify_all();
      // Waiting releases the mutex, so other jobs can record their start while this one is held.
      cv.wait(lock, [&] { return open; });
      ++finished;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Lets the held jobs go even when an ASSERT leaves the test early.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  };
  // False when the wait runs out first.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    // The predicate runs with the mutex held, so it may read started and finished directly.
    return cv.wait_for(lock, 10s, pred);
  }
};

TEST(Workers, RunsAtMostItsThreadsAndQueuesAtMostItsCapacity) {
  struct Case {
    std::size_t threads;
    std::size_t capacity;
  };
  for (const Case c : {Case{1, 0}, Case{1, 3}, Case{4, 2}, Case{8, 64}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.capacity << " waiting");
    const auto shared = std::make_shared<Gate>();
    const Gate::OpenAtEnd openAtEnd{shared};
    Gate& gate = *shared;
    const std::size_t before = support::ThreadCount();
    {
      tovra::Workers workers(c.threads, c.capacity);
      // Capacity counts waiting jobs only: 4 threads and capacity 2 take 6 jobs, and capacity 0
      // still takes one per thread.
      const int accepted = static_cast<int>(c.threads + c.capacity);
      for (int n = 0; n < accepted; ++n) EXPECT_TRUE(workers.Post(gate.Job(n))) << n;
      ASSERT_TRUE(gate.WaitFor([&] { return gate.started.size() == c.threads; }));
      // A refused job that ran all the same would put -1 into started.
      for (int n = 0; n < 100; ++n) EXPECT_FALSE(workers.Post(gate.Job(-1)));
      EXPECT_EQ(workers.Threads(), c.threads);
      // An upper bound, as threads of an earlier round may be counted in before and end in the
      // meantime.
      EXPECT_LE(support::ThreadCount(), before + c.threads);
      gate.Open();
      ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == accepted; }));
      std::vector<int> order(accepted);
      for (int n = 0; n < accepted; ++n) order[n] = n;
      // Several threads start jobs in no fixed order, so only the set of numbers is compared.
      std::sort(gate.started.begin(), gate.started.end());
      EXPECT_EQ(gate.started, order);
    }
  }
}

TEST(Workers, OneThreadRunsJobsInTheirOrder) {
  const auto shared = std::make_shared<Gate>();
    const Gate::OpenAtEnd openAtEnd{shared};
  Gate& gate = *shared;
  tovra::Workers workers(1, 10);
  // Ten jobs fit the queue even if the thread has not taken one yet.
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(workers.Post(gate.Job(n)));
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == 10; }));
  EXPECT_EQ(gate.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Workers, CloseRefusesNewJobsRunsQueuedOnesAndEndsItsThreads) {
  const auto shared = std::make_shared<Gate>();
    const Gate::OpenAtEnd openAtEnd{shared};
  Gate& gate = *shared;
  const std::size_t before = support::ThreadCount();
  auto workers = std::make_unique<tovra::Workers>(2, 4);
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(workers->Post(gate.Job(n)));
  // Two jobs now run and four wait, so the close meets both kinds.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.started.size() == 2; }));
  workers->Close();
  EXPECT_FALSE(workers->Post(gate.Job(-1)));
  // Closing and destroying do not wait for the running jobs.
  workers.reset();
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == 6; }));
  // The threads end on their own after the last job, so this polls for up to 1000 * 10 ms = 10 s.
  for (int i = 0; i < 1000 && support::ThreadCount() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(support::ThreadCount(), before);
}

TEST(Workers, AJobThatThrowsLeavesItsThreadToTheNext) {
  const auto shared = std::make_shared<Gate>();
    const Gate::OpenAtEnd openAtEnd{shared};
  Gate& gate = *shared;
  tovra::Workers workers(1, 2);
  ASSERT_TRUE(workers.Post([] { throw std::runtime_error("boom"); }));
  // Runs on the pool's only thread, so its end shows that the exception did not take the thread
  // down.
  ASSERT_TRUE(workers.Post(gate.Job(1)));
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == 1; }));
  EXPECT_EQ(workers.Threads(), 1u);
}

}  // namespace
