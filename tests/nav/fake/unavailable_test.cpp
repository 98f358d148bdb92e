// Navigation commands while the robot's services cannot be reached, on the scripted stand-in
// of libQuorrel: what waiting commands cost, and a shut-down that does not wait for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fake/fake_fixture.hpp"
#include "nav/server.hpp"
#include "server/link_fixture.hpp"
#include "support/deadline.hpp"
#include "support/threads.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kThreads = 2;
constexpr const char* kQueueFull = "too many nav commands waiting";

class NavUnavailable : public fake::Unreachable<nav::NavServer> {
 protected:
  void SetUp() override {
    Unreachable::SetUp();
    link_ = server_test::StartCurrentLink(platform_, ctx_);
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }
  void TearDown() override {
    Unreachable::TearDown();
    server_test::StopCurrentLink(link_);
  }

  void Make(engine::Engine& bridge) {
    server_ = nav::NewNavServer(ctx_, {.Engine = &bridge,
                                       .StartService = "fake_nav_start",
                                       .ActionService = "fake_nav_action",
                                       .LocationTopic = "fake_nav_location",
                                       .CommandThreads = kThreads,
                                       .WaitingCommands = 4});
  }
  void Send(const std::string& opt, int n) {
    const json data = {{"name", "route"}, {"taskId", "T" + std::to_string(n)}, {"taskOpt", opt}, {"mapId", "m"}};
    ASSERT_TRUE(server_->ProcessMessage("Action_NAV_Command", data).has_value());
  }
  std::multiset<std::string> Failures(int n) { return server_test::FailureMessages(platform_, "Action_Nav_Event", n); }

  support::Platform platform_{server_test::PlatformFor()};
  std::shared_ptr<server::Server> link_;
};

TEST_F(NavUnavailable, CommandsWaitingForAClientCostBoundedThreadsAndEachGetsItsFailure) {
  Make(engine_);
  constexpr int kCommands = 200;
  const std::size_t before = support::ThreadCount();
  std::size_t most = before;
  for (int n = 0; n < kCommands; ++n) {
    Send(n % 3 == 0 ? "start" : n % 3 == 1 ? "pause" : "stop", n);
    most = std::max(most, support::ThreadCount());
  }
  const std::multiset<std::string> messages = Failures(kCommands);
  EXPECT_LE(most, before + kThreads);
  EXPECT_GT(messages.count("topic not create"), 0u);
  EXPECT_GT(messages.count(kQueueFull), 0u);
  EXPECT_EQ(messages.count("topic not create") + messages.count(kQueueFull), messages.size());
}

TEST_F(NavUnavailable, StopDoesNotWaitForACreationAndTheCancellationEndsIt) {
  // Waits no test would sit out: only the cancellation ends them.
  engine::Engine slow({.RetryWait = 1h});
  slow.Init();
  Make(slow);
  const int before = lib_->creates[fake::kClient];
  for (int n = 0; n < 5; ++n) Send("pause", n);
  EXPECT_TRUE(support::WaitUntil([&] { return lib_->creates[fake::kClient] > before; })) << "no creation began";

  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  // A Stop that waits for the creation is let go by the cancellation.
  EXPECT_TRUE(support::EndsWithin(stopped, 10s, "Stop waits for the creation", [&] { ctx_->Cancel(); }));
  ctx_->Cancel();
  EndHandler();  // before the bridge of this test goes
  const std::multiset<std::string> messages = Failures(5);
  // The one under way and the ones behind it.
  EXPECT_EQ(messages.count("context canceled"), 5u);
  EXPECT_EQ(lib_->creates[fake::kClient] - before, 1);
}

}  // namespace
