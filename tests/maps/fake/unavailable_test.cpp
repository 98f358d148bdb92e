// Map commands while the robot's map service cannot be reached, on the scripted stand-in of
// libQuorrel: what waiting commands cost, and a shut-down that does not wait for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

#include "fake/fake_fixture.hpp"
#include "maps/maps_server.hpp"
#include "support/deadline.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "support/threads.hpp"

namespace {

using namespace std::chrono_literals;
using tovra::Value;

constexpr const char* kDropped = "maps command dropped, too many commands waiting: ";
constexpr const char* kCreateFailed = "create maps topic failed, err: ";

class MapsUnavailable : public fake::Unreachable<maps::MapsServer> {
 protected:
  void Send(int n) {
    const Value data{{"taskId", "T" + std::to_string(n)}, {"taskOpt", "Mapping_Start"}};
    ASSERT_TRUE(server_->ProcessMessage("Action_MAP_Command", data).has_value());
  }
  // Log lines that begin with `prefix`.
  std::size_t Lines(const std::string& prefix) const {
    const auto all = log_.Messages();
    return std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  }

  support::LogCapture log_;
};

TEST_F(MapsUnavailable, CommandsWaitingForTheClientCostOneThreadAndEachEndsLogged) {
  server_ = maps::NewMapsServer(ctx_, engine_, 4);
  constexpr int kCommands = 200;
  const std::size_t before = support::ThreadCount();
  std::size_t most = before;
  for (int n = 0; n < kCommands; ++n) {
    Send(n);
    most = std::max(most, support::ThreadCount());
  }
  ASSERT_TRUE(support::WaitUntil([&] { return Lines(kDropped) + Lines(kCreateFailed) == kCommands; }, 30s))
      << Lines(kDropped) << " dropped, " << Lines(kCreateFailed) << " failed";
  EXPECT_LE(most, before + 1);
  EXPECT_GT(Lines(kDropped), 0u);
  EXPECT_GT(Lines(kCreateFailed), 0u);
}

TEST_F(MapsUnavailable, StopDoesNotWaitForACreationAndTheCancellationEndsIt) {
  // Waits no test would sit out: only the cancellation ends them.
  engine::Engine slow({.RetryWait = 1h});
  slow.Init();
  server_ = maps::NewMapsServer(ctx_, slow, 4);
  const int before = lib_->creates[fake::kClient];
  for (int n = 0; n < 3; ++n) Send(n);
  EXPECT_TRUE(support::WaitUntil([&] { return lib_->creates[fake::kClient] > before; })) << "no creation began";

  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  // A Stop that waits for the creation is let go by the cancellation.
  EXPECT_TRUE(support::EndsWithin(stopped, 10s, "Stop waits for the creation", [&] { ctx_->Cancel(); }));
  ctx_->Cancel();
  EndHandler();  // before the bridge of this test goes
  EXPECT_EQ(Lines(kCreateFailed), 3u);
  // The one under way and the ones behind it.
  EXPECT_EQ(log_.Count(std::string(kCreateFailed) + "context canceled"), 3u);
  EXPECT_EQ(lib_->creates[fake::kClient] - before, 1);
}

}  // namespace
