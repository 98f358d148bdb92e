// The threads that serve the HTTP API's connections: kept for the next connection, bounded in
// number, ended once idle and at shut-down, and waited for when none can be made.
#include "router/connection_tasks.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.hpp"
#include "support/bounded_child.hpp"
#include "support/resource_cap.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool Alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Tasks that tell their thread once they run and then hold it until let go.
class Held {
 public:
  std::function<void()> Task() {
    auto ran = std::make_shared<std::promise<pid_t>>();
    ran_.push_back(ran->get_future());
    return [ran, gate = gate_] {
      ran->set_value(Tid());
      gate->wait();
    };
  }
  // The thread of the `i`th task, once it runs.
  pid_t Thread(std::size_t i) { return ran_.at(i).get(); }
  void Release() { gate_->count_down(); }

 private:
  std::shared_ptr<std::latch> gate_ = std::make_shared<std::latch>(1);
  std::vector<std::shared_future<pid_t>> ran_;
};

// Runs a task that ends at once and gives its thread; the thread then waits again.
pid_t RunOne(router::ConnectionTasks& tasks) {
  // Held by the task too: set_value may still be returning when get() does.
  auto ran = std::make_shared<std::promise<pid_t>>();
  EXPECT_TRUE(tasks.AwaitRoom());
  EXPECT_TRUE(tasks.Start([ran] { ran->set_value(Tid()); }));
  pid_t tid = ran->get_future().get();
  EXPECT_TRUE(apitest::Eventually([&] { return tasks.Waiting() > 0; }));
  return tid;
}

TEST(ConnectionTasks, AThreadThatWaitsServesTheNextTask) {
  router::HTTPLog log;
  router::ConnectionTasks tasks(log, 4, 1h);
  const pid_t first = RunOne(tasks);
  std::vector<pid_t> threads;
  for (int i = 0; i < 20; ++i) threads.push_back(RunOne(tasks));
  EXPECT_THAT(threads, Each(first));
  EXPECT_EQ(tasks.Waiting(), 1u);
}

// Of the waiting threads the one that waited least takes the next task, so that under a trickle
// of connections the others reach their idle time and end.
TEST(ConnectionTasks, TheThreadThatWaitedLeastTakesTheTask) {
  router::HTTPLog log;
  router::ConnectionTasks tasks(log, 4, 1h);
  Held first, second;
  ASSERT_TRUE(tasks.Start(first.Task()));
  ASSERT_TRUE(tasks.Start(second.Task()));
  const pid_t newer = second.Thread(0);
  first.Release();
  ASSERT_TRUE(apitest::Eventually([&] { return tasks.Waiting() == 1; }));
  second.Release();
  ASSERT_TRUE(apitest::Eventually([&] { return tasks.Waiting() == 2; }));
  for (int i = 0; i < 3; ++i) {
    Held next;
    ASSERT_TRUE(tasks.Start(next.Task()));
    EXPECT_EQ(next.Thread(0), newer) << i;
    next.Release();
    ASSERT_TRUE(apitest::Eventually([&] { return tasks.Waiting() == 2; }));
  }
}

TEST(ConnectionTasks, IdleThreadsEnd) {
  router::HTTPLog log;
  router::ConnectionTasks tasks(log, 4, 100ms);
  Held held;
  ASSERT_TRUE(tasks.Start(held.Task()));
  ASSERT_TRUE(tasks.Start(held.Task()));
  const std::set<pid_t> threads = {held.Thread(0), held.Thread(1)};
  held.Release();
  EXPECT_TRUE(apitest::Eventually([&] {
    return tasks.Waiting() == 0 && std::ranges::none_of(threads, Alive);
  }));
  // The next task gets a thread made for it.
  EXPECT_FALSE(threads.contains(RunOne(tasks)));
}

// A burst from the accepting thread: never more than the limit run or are made; every task runs.
TEST(ConnectionTasks, TheLimitHoldsUnderABurst) {
  constexpr std::size_t kLimit = 3;
  constexpr int kTasks = 12;
  router::HTTPLog log;
  router::ConnectionTasks tasks(log, kLimit, 1h);
  std::atomic<int> running{0}, most{0}, done{0};
  std::shared_ptr<std::latch> gate = std::make_shared<std::latch>(1);
  std::mutex mu;
  std::set<pid_t> threads;
  std::jthread accepting([&] {
    for (int i = 0; i < kTasks && tasks.AwaitRoom(); ++i) {
      EXPECT_TRUE(tasks.Start([&, gate] {
        {
          std::lock_guard lock(mu);
          threads.insert(Tid());
        }
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        gate->wait();
        --running;
        ++done;
      }));
    }
  });
  ASSERT_TRUE(apitest::Eventually([&] { return running == static_cast<int>(kLimit); }));
  std::this_thread::sleep_for(100ms);  // time for a task beyond the limit to start, were it let
  EXPECT_EQ(running, static_cast<int>(kLimit));
  gate->count_down();
  accepting.join();
  ASSERT_TRUE(apitest::Eventually([&] { return done == kTasks; }));
  EXPECT_EQ(most, static_cast<int>(kLimit));
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), kLimit);
}

TEST(ConnectionTasks, StopAndJoinEndTheWaitingThreads) {
  router::HTTPLog log;
  router::ConnectionTasks tasks(log, 4, 1h);
  Held held;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tasks.Start(held.Task()));
  std::vector<pid_t> threads;
  for (std::size_t i = 0; i < 3; ++i) threads.push_back(held.Thread(i));
  held.Release();
  ASSERT_TRUE(apitest::Eventually([&] { return tasks.Waiting() == 3; }));

  tasks.Stop();
  EXPECT_FALSE(tasks.AwaitRoom());
  bool ran = false;
  EXPECT_FALSE(tasks.Start([&] { ran = true; }));
  tasks.Join();  // would wait the idle hour otherwise
  EXPECT_FALSE(ran);
  for (pid_t tid : threads) EXPECT_FALSE(Alive(tid)) << tid;
  EXPECT_EQ(tasks.Waiting(), 0u);
}

// Join lets the tasks under way end first: a connection being served is served to its end.
TEST(ConnectionTasks, JoinWaitsForTheTasksUnderWay) {
  router::HTTPLog log;
  auto tasks = std::make_unique<router::ConnectionTasks>(log, 4, 1h);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(tasks->Start([&] {
    std::this_thread::sleep_for(200ms);
    ended = true;
  }));
  tasks.reset();  // Join
  EXPECT_TRUE(ended);
}

// While no thread can be made a task waits for one: a thread that waits takes it at once; else
// one freed by its task, or one made once threads are free again; a stop ends the wait without
// running it. The failed start is logged once however often it is tried. Each case runs in a
// bounded child that gives up root and has RLIMIT_NPROC 0, so that thread starts really fail.
enum class Frees { AWaitingThread, ATaskEnds, TheCapIsReleased, AStop };

struct ShortCase {
  const char* name;
  Frees frees;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class WithoutThreads : public ::testing::TestWithParam<ShortCase> {};

TEST_P(WithoutThreads, ATaskWaitsForAThread) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = std::chrono::seconds(20)})) return;
  const Frees frees = GetParam().frees;
  router::HTTPLog log;
  router::ConnectionTasks tasks(log, 4, 1h);
  Held held;
  pid_t kept = 0;  // made before the cap
  if (frees == Frees::AWaitingThread || frees == Frees::ATaskEnds) {
    ASSERT_TRUE(tasks.Start(held.Task()));
    kept = held.Thread(0);
  }
  if (frees == Frees::AWaitingThread) {
    held.Release();
    ASSERT_TRUE(apitest::Eventually([&] { return tasks.Waiting() == 1; }));
  }
  // Made before the cap as well: ends the held task or stops, 300 ms into the cap.
  std::promise<void> capped;
  std::jthread helper([&, at = capped.get_future()] {
    at.wait();
    std::this_thread::sleep_for(300ms);
    if (frees == Frees::ATaskEnds) held.Release();
    if (frees == Frees::AStop) tasks.Stop();
  });

  apitest::StdoutCapture out;
  std::optional<support::ThreadCap> cap;
  cap.emplace();
  if (frees == Frees::TheCapIsReleased) cap->ReleaseAfter(300ms);
  capped.set_value();
  ASSERT_TRUE(cap->Held());
  auto ran = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> ran_on = ran->get_future();
  const auto begin = std::chrono::steady_clock::now();
  const bool started = tasks.Start([ran] { ran->set_value(Tid()); });
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::string printed = out.Stop();

  const std::string cannot = "cannot start a task for a connection: Resource temporarily unavailable";
  std::size_t logged = 0;
  for (auto at = printed.find(cannot); at != std::string::npos; at = printed.find(cannot, at + 1)) ++logged;
  if (frees == Frees::AWaitingThread) {
    EXPECT_EQ(logged, 0u) << printed;
    EXPECT_LT(took, 250ms);
  } else {
    EXPECT_EQ(logged, 1u) << printed;
    EXPECT_GE(took, 250ms) << "returned before a thread was free";
  }
  EXPECT_EQ(started, frees != Frees::AStop);
  if (!started) {
    tasks.Join();
    EXPECT_EQ(ran_on.wait_for(0s), std::future_status::timeout) << "a task not started has run";
    return;
  }
  ASSERT_EQ(ran_on.wait_for(10s), std::future_status::ready);
  if (kept != 0) {
    EXPECT_EQ(ran_on.get(), kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutThreads,
                         ::testing::Values(ShortCase{"AWaitingThread", Frees::AWaitingThread},
                                           ShortCase{"ATaskEnds", Frees::ATaskEnds},
                                           ShortCase{"TheCapIsReleased", Frees::TheCapIsReleased},
                                           ShortCase{"AStop", Frees::AStop}),
                         [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// Through the server: a connection that comes while no thread can be made waits in the
// server's hands and is served once one can.
TEST(ConnectionTasks, TheServerServesAConnectionOnceAThreadCanBeMade) {
  if (auto why = support::ThreadCap::Unavailable()) GTEST_SKIP() << *why;
  if (support::RanInBoundedChild({.time = std::chrono::seconds(20)})) return;
  apitest::ApiServer api(
      [](router::Server& s) { s.GET("/ping", [](router::Context& c) { return c.Blob(200, "text/plain", "pong"); }); },
      /*start_up_setup=*/false);
  apitest::StdoutCapture out;
  support::ThreadCap cap;
  ASSERT_TRUE(cap.Held());
  cap.ReleaseAfter(300ms);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THAT(apitest::RawRequest(api.Port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("pong"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
  EXPECT_THAT(out.Stop(), HasSubstr("cannot start a task for a connection: Resource temporarily unavailable"));
}

}  // namespace
