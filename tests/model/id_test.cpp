/*
 * Checks the layout and the order of the ids. An id holds a count of 10 ms ticks from bit 14 up,
 * the node number in the six bits below and a sequence number in the lowest eight. The tests of a
 * full tick and of one second drive the node with a clock they control, the others use the real
 * one. The process-wide node is made once, so its settings are tried in child processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "model/id.hpp"
#include "tovra/node.hpp"

namespace {

using namespace std::chrono_literals;

// For example 17667 is 1 * 16384 + 5 * 256 + 3: tick 1, node 5, sequence 3.
std::int64_t Tick(std::int64_t id) { return id >> 14; }
std::int64_t NodeOf(std::int64_t id) { return (id >> 8) & 63; }
std::int64_t Seq(std::int64_t id) { return id & 255; }

// A monotonic clock that stands still for `frozen` readings and then moves 1 ms per reading.
struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  int frozen = 0;
  std::chrono::steady_clock::time_point operator()() {
    if (frozen > 0) {
      --frozen;
    } else {
      t += 1ms;
    }
    return t;
  }
};

TEST(NewNode, AcceptsOnlyNodeNumbersThatFitSixBits) {
  struct Case {
    std::int64_t node;
    bool ok;
  } cases[] = {{-1, false}, {0, true}, {1, true}, {63, true}, {64, false}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto n = tovra::NewNode(c.node);
    ASSERT_EQ(n.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(n.error().Text(), "Node number must be between 0 and 63");
    }
  }
}

TEST(Generate, FillsOneTickWith256IdsThenWaitsForTheNext) {
  auto clock = std::make_shared<FakeClock>();
  // The first 256 ids fill the tick and the 257th finds it full. From then on each reading moves
  // the clock 1 ms, so at most ten more readings reach the next tick; a clock that stayed frozen
  // would keep the call waiting.
  clock->frozen = 1 + 257;  // the node's own reading of its epoch, then 257 ids in one tick
  auto node = tovra::NewNode(5, [clock] { return (*clock)(); });
  ASSERT_TRUE(node);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back((*node)->Generate());

  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(Tick(ids[i]), Tick(ids[0])) << i;
    EXPECT_EQ(Seq(ids[i]), i);
  }
  EXPECT_EQ(Tick(ids[256]), Tick(ids[0]) + 1);
  EXPECT_EQ(Seq(ids[256]), 0);
  for (auto id : ids) {
    EXPECT_GT(id, 0);  // bit 63 stays clear
    EXPECT_EQ(NodeOf(id), 5);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Sorted and without equal neighbours means strictly increasing.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Generate, OneSecondIsOneHundredTicks) {
  auto clock = std::make_shared<FakeClock>();
  // More readings than two ids can use, so only the added second moves the clock: 1000 ms / 10 ms
  // = 100 ticks. The lambda shares the clock with the test, so the node sees that change.
  clock->frozen = 1000000;
  auto node = tovra::NewNode(1, [clock] { return (*clock)(); });
  ASSERT_TRUE(node);
  auto first = (*node)->Generate();
  clock->t += 1s;
  auto second = (*node)->Generate();
  EXPECT_EQ(Tick(second) - Tick(first), 100);
  EXPECT_EQ(Seq(second), 0);
}

TEST(Generate, TicksCountTenMillisecondsSinceTheEpoch) {
  auto node = tovra::NewNode(0);
  ASSERT_TRUE(node);
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto id = (*node)->Generate();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // The two system times bracket the id. The division by 10 turns milliseconds into ticks, and one
  // tick on either side allows for rounding and for the difference between the clocks.
  EXPECT_GE(Tick(id), (before - tovra::Epoch) / 10 - 1);
  EXPECT_LE(Tick(id), (after - tovra::Epoch) / 10 + 1);
}

TEST(Generate, RealClockNeverGivesMoreThan256IdsPerTick) {
  auto node = tovra::NewNode(3);
  ASSERT_TRUE(node);
  std::map<std::int64_t, std::vector<std::int64_t>> by_tick;
  std::int64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    auto id = (*node)->Generate();
    ASSERT_GT(id, last);
    last = id;
    by_tick[Tick(id)].push_back(Seq(id));
  }
  for (const auto& [tick, seqs] : by_tick) {
    ASSERT_LE(seqs.size(), 256u) << tick;
    // The sequence has to start at 0 in each tick and leave no gap: three ids in a tick are 0, 1,
    // 2.
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<std::int64_t>(i)) << tick;
  }
}

TEST(GenID, ManyThreadsGetDistinctIncreasingIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  {
    // got has its full size before the threads start, and each thread writes only its own element.
    // The jthreads join at the end of this block, so the reads below come after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(model::GenID());
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  // The set drops duplicates, so one repeated id among the 24000 would make it smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(MakeNode, FallsBackToNodeZeroOutsideTheRange) {
  struct Case {
    std::int64_t newId;
    std::int64_t node;
  } cases[] = {{5, 5}, {0, 0}, {63, 63}, {64, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newId);
    auto n = model::MakeNode(c.newId);
    ASSERT_TRUE(n);
    EXPECT_EQ(NodeOf((*n)->Generate()), c.node);
  }
}

// The process-wide node is made once, so each case runs in a fresh process.
class InitNodeTest : public ::testing::TestWithParam<std::pair<std::int64_t, std::int64_t>> {};

TEST_P(InitNodeTest, TakesTheNodeNumberFromTheConfiguration) {
  // This style runs the test program anew for the child, so no node made by an earlier test is
  // carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto [newId, node] = GetParam();
  EXPECT_EXIT(
      {
        auto cfg = std::make_shared<config::Config>(config::Defaults());
        cfg->Etcd.NewId = newId;
        config::SetCfg(cfg);
        model::InitNode();
        // A later change of the setting does not move the node.
        cfg = std::make_shared<config::Config>(config::Defaults());
        cfg->Etcd.NewId = 9;
        config::SetCfg(cfg);
        std::exit(NodeOf(model::GenID()) == node ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(NewId, InitNodeTest,
                         ::testing::Values(std::pair<std::int64_t, std::int64_t>{7, 7},
                                           std::pair<std::int64_t, std::int64_t>{64, 0},
                                           std::pair<std::int64_t, std::int64_t>{-1, 0}),
                         [](const auto& info) {
                           // A test name may not hold a minus sign, so -1 becomes minus1.
                           auto id = info.param.first;
                           return id < 0 ? "minus" + std::to_string(-id) : std::to_string(id);
                         });

}  // namespace
