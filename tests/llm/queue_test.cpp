/*
 * Tests of the bounded task queue: tasks are pushed by file name, then either drained on the test
 * thread or taken by worker threads that run a recording processor. Queues without workers make
 * the order and the drops exact. Queues with workers use a processor that can hold its task, so a
 * test can look at the queue while tasks are in hand. The recorder keeps its counts under one
 * mutex, and each test declares it before the queue, so it outlives the workers that call into it.
 */
#include "llm/queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Both waits are 10 ms, so the 50 ms and 100 ms sleeps in the tests span several of them.
const llm::QueueWaits kWaits{.SlotWait = 10ms, .IdleSleep = 10ms};

llm::Task TaskFor(const std::string& file) { return {.FileName = file, .Req = {.Images = {file}}}; }

// Pops until nullopt, so the result is in pop order and the queue ends up empty. No worker may be
// running, or it would take some of the names.
std::vector<std::string> Drain(llm::TaskQueue& q) {
  std::vector<std::string> names;
  while (auto t = q.Pop()) names.push_back(t->FileName);
  return names;
}

// Counts the tasks processed, optionally holding each until released.
class Recorder {
 public:
  // The callable captures this, so the recorder must outlive the workers. While held, the wait
  // gives up mu_, which lets other workers enter and raise running_.
  llm::TaskProcessor Processor(bool hold = false) {
    return [this, hold](const tovra::ContextPtr&, const llm::Task& task) {
      std::unique_lock lock(mu_);
      ++running_;
      cv_.notify_all();
      if (hold) cv_.wait(lock, [&] { return released_; });
      --running_;
      // Recorded before the throw below, so a failing task still counts in WaitDone().
      done_.push_back(task.FileName);
      cv_.notify_all();
      if (task.FileName == "throws") throw std::runtime_error("boom");
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // running_ falls again as tasks finish, so a count above one is dependable only while the
  // processor holds its tasks. Returns false after 10 s.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  bool WaitDone(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_.size() >= n; });
  }
  std::vector<std::string> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
  std::vector<std::string> done_;
};

TEST(TaskQueue, FullQueueDropsItsOldestTask) {
  support::TempDir dir;
  const auto a = dir.Write("a", "x").string();
  support::LogCapture log;
  llm::TaskQueue q(3, 0, nullptr, kWaits);
  for (const std::string& name : {a, std::string("b"), std::string("c"), std::string("d")}) q.Push(TaskFor(name));
  EXPECT_EQ(log.Count("任务队列已满(3), 删除最早的任务"), 1u);
  EXPECT_THAT(Drain(q), ElementsAre("b", "c", "d"));
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(a));  // dropped unanalysed, its image left
}

TEST(TaskQueue, LengthIsLoggedOnlyAboveFive) {
  support::LogCapture log;
  llm::TaskQueue q(100, 0, nullptr, kWaits);
  // The lengths run from 1 to 7, and only 6 and 7 are above five, hence two lines.
  for (int i = 0; i < 7; ++i) q.Push(TaskFor(std::to_string(i)));
  EXPECT_THAT(log.Messages(), ElementsAre("添加任务到队列, 当前队列长度: 6", "添加任务到队列, 当前队列长度: 7"));
}

TEST(TaskQueue, SizesBelowTheirRangeWorkAsTheSmallestUsable) {
  support::LogCapture log;
  Recorder rec;
  // Capacity 0 works as 1 and -2 workers as none, so pushing b drops a.
  llm::TaskQueue q(0, -2, rec.Processor(), kWaits);
  q.StartWorkers(tovra::Context::Background());
  q.Push(TaskFor("a"));
  q.Push(TaskFor("b"));
  EXPECT_EQ(log.Count("任务队列已满(1), 删除最早的任务"), 1u);
  std::this_thread::sleep_for(100ms);  // no worker exists to take it
  EXPECT_THAT(Drain(q), ElementsAre("b"));
  EXPECT_TRUE(rec.Done().empty());
}

TEST(TaskQueue, NoWorkersAnalyseNothing) {
  Recorder rec;
  llm::TaskQueue q(2, 0, rec.Processor(), kWaits);
  q.StartWorkers(tovra::Context::Background());
  for (const char* name : {"a", "b", "c"}) q.Push(TaskFor(name));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec.Done().empty());
  EXPECT_EQ(q.Len(), 2u);
}

TEST(TaskQueue, WorkersRunTasksAtOnceUpToTheirNumberAndSurviveFailures) {
  support::LogCapture log;
  Recorder rec;
  llm::TaskQueue q(100, 3, rec.Processor(/*hold=*/true), kWaits);
  q.StartWorkers(tovra::Context::Background());
  for (const char* name : {"throws", "b", "c", "d", "e"}) q.Push(TaskFor(name));
  ASSERT_TRUE(rec.WaitRunning(3));
  // Leaves time for a fourth task to be taken, which the length below would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(q.Len(), 2u);  // three in hand, none more
  rec.Release();
  ASSERT_TRUE(rec.WaitDone(5));
  // The recorder counts the task before it throws, so the log line may come after WaitDone() has
  // returned.
  EXPECT_TRUE(log.WaitFor("处理任务panic: boom"));  // thrown after the task was counted
  EXPECT_EQ(log.Count("开始处理任务, fileName: throws"), 1u);
  q.StopWorkers();
}

TEST(TaskQueue, StopWaitsForTheTaskInHandAndKeepsTheQueuedOnes) {
  Recorder rec;
  llm::TaskQueue q(100, 1, rec.Processor(/*hold=*/true), kWaits);
  q.StartWorkers(tovra::Context::Background());
  q.Push(TaskFor("a"));
  ASSERT_TRUE(rec.WaitRunning(1));
  q.Push(TaskFor("b"));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    q.StopWorkers();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped);  // the task in hand still runs
  rec.Release();
  stopper.join();
  EXPECT_THAT(rec.Done(), ElementsAre("a"));
  EXPECT_THAT(Drain(q), ElementsAre("b"));
}

}  // namespace
