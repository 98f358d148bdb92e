// PTZ commands while the cameras' robot services cannot be reached, on the scripted stand-in of
// libQuorrel: what waiting commands cost, and a shut-down that does not wait for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "camera/camera_server.hpp"
#include "fake/fake_fixture.hpp"
#include "server/link_fixture.hpp"
#include "support/deadline.hpp"
#include "support/threads.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::Value;

constexpr const char* kQueueFull = "too many ptz commands waiting";

class PTZUnavailable : public fake::Unreachable<camera::CameraServer> {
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
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->Camera.VendorRoute = true;
    for (const char* id : {"a", "b"}) {
      cfg->CameraProfiles.push_back(
          config::CameraProfile{.CameraID = id, .Vendor = id, .Enable = true, .TopicName = std::string("svc_") + id});
    }
    server_ = camera::NewCameraServer(ctx_, {.Config = cfg, .Bridge = &bridge, .WaitingCommands = 4});
  }
  void Send(const std::string& vendor, int n) {
    const Value data{{"vendor", vendor}, {"request_type", "move"}, {"taskId", "T" + std::to_string(n)}};
    ASSERT_TRUE(server_->ProcessMessage("Action_PTZ_Command", data).has_value());
  }
  std::multiset<std::string> Failures(int n) { return server_test::FailureMessages(platform_, "Action_PTZ_Event", n); }

  support::Platform platform_{server_test::PlatformFor()};
  std::shared_ptr<server::Server> link_;
};

TEST_F(PTZUnavailable, CommandsWaitingForAClientCostBoundedThreadsAndEachGetsItsFailure) {
  Make(engine_);
  constexpr int kCommands = 300;
  const char* vendors[] = {"a", "b", "unknown"};
  const std::size_t before = support::ThreadCount();
  std::size_t most = before;
  for (int n = 0; n < kCommands; ++n) {
    Send(vendors[n % 3], n);
    most = std::max(most, support::ThreadCount());
  }
  const std::multiset<std::string> messages = Failures(kCommands);
  // One worker per camera and one for commands that name none.
  EXPECT_LE(most, before + 3);
  EXPECT_GT(messages.count("topic not create"), 0u);
  EXPECT_GT(messages.count(kQueueFull), 0u);
  EXPECT_EQ(messages.count("camera vendor not found: unknown") + messages.count("topic not create") +
                messages.count(kQueueFull),
            messages.size());
}

TEST_F(PTZUnavailable, StopDoesNotWaitForACreationAndTheCancellationEndsIt) {
  // Waits no test would sit out: only the cancellation ends them.
  engine::Engine slow({.RetryWait = 1h});
  slow.Init();
  Make(slow);
  const int before = lib_->creates[fake::kClient];
  for (int n = 0; n < 3; ++n) Send("a", n);
  EXPECT_TRUE(support::WaitUntil([&] { return lib_->creates[fake::kClient] > before; })) << "no creation began";

  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  // A Stop that waits for the creation is let go by the cancellation.
  EXPECT_TRUE(support::EndsWithin(stopped, 10s, "Stop waits for the creation", [&] { ctx_->Cancel(); }));
  ctx_->Cancel();
  EndHandler();  // before the bridge of this test goes
  const std::multiset<std::string> messages = Failures(3);
  // The one under way and the ones behind it.
  EXPECT_EQ(messages.count("context canceled"), 3u);
  EXPECT_EQ(lib_->creates[fake::kClient] - before, 1);
}

}  // namespace
