/*
 * Checks the life of the connection: the dial with its key header, and the return after a
 * shutdown, a throwing notice, missing pongs or a plain loss. Each test publishes the
 * configuration for its own platform before StartLink, which registers a handler, connects and
 * opens dispatch. The platform numbers connections from 1, so a command acknowledged on connection
 * 2 or 3 proves that the redialled link carries frames again.
 */
#include <thread>

#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "support/log_capture.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using server_test::Recorder;
using support::Platform;
using support::WaitUntil;

constexpr const char* kCommand = R"({"messageType":"Action_NAV_Command","data":{}})";
constexpr const char* kSuccess = R"({"code":0,"message":"success"})";

// The handler is registered before dispatch opens, so the first command already finds it. The
// Recorder answers with its default status, which the link acknowledges as success.
std::shared_ptr<server::Server> StartLink(const tovra::ContextPtr& ctx, ws::ClientConfig link) {
  auto s = server::NewServer(ctx, link);
  s->RegisterMessage("Action_NAV_Command", std::make_shared<Recorder>());
  s->Run();
  s->StartDispatch();
  return s;
}

TEST(LinkTest, DialsTheConfiguredAddressWithTheKeyHeader) {
  Platform platform(server_test::PlatformFor());
  server_test::Configure(platform);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto link = StartLink(ctx, server_test::FastLink());
  ASSERT_TRUE(platform.WaitForConnections(1));
  auto request = platform.LastRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->target, "/api/ws/SN1");
  // The configuration spells the name "api-key"; HTTP header names do not depend on letter case.
  EXPECT_EQ(request->Header("Api-Key"), server_test::kKeyValue);
  EXPECT_EQ(platform.Refusals(), 0);
  link->Stop();
  EXPECT_FALSE(link->SendMessage({"after stop", ws::TextMessage}).has_value());
}

TEST(LinkTest, ComesBackAfterThePlatformWentAway) {
  Platform platform(server_test::PlatformFor());
  server_test::Configure(platform);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto link = StartLink(ctx, server_test::FastLink());
  ASSERT_TRUE(platform.WaitForConnections(1));

  platform.Kill();
  // A send that fails shows the link has noticed the loss; without this wait the restart could
  // come first.
  ASSERT_TRUE(WaitUntil([&] { return !link->SendMessage({"probe", ws::TextMessage}).has_value(); }));
  // Long enough for several redials at the 50 ms interval to fail while the platform is down.
  std::this_thread::sleep_for(200ms);
  platform.Restart();
  ASSERT_TRUE(platform.WaitForConnections(2));
  // The count above includes connections that have ended, so this makes sure one is open now.
  ASSERT_TRUE(WaitUntil([&] { return platform.OpenConnections() == 1; }));
  ASSERT_TRUE(platform.SendText(kCommand));
  auto frames = platform.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, kSuccess);
  EXPECT_EQ(frames[0].connection, 2);
  link->Stop();
}

// A notice whose turn throws must not end the notice task: an untaken notice would hold the
// dial after the next, and with it every frame.
TEST(LinkTest, ANoticeThatThrowsLeavesTheNextConnectionsWorking) {
  support::LogCapture log;
  // Set before the link starts, so the notice of the first connection is the one that throws.
  log.ThrowOn("connected to WebSocket server");
  Platform platform(server_test::PlatformFor());
  server_test::Configure(platform);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto link = StartLink(ctx, server_test::FastLink());
  for (int connection = 1; connection <= 3; ++connection) {
    ASSERT_TRUE(log.WaitFor("connected to WebSocket server", connection));
    if (connection < 3) platform.DropConnections();
  }
  ASSERT_TRUE(platform.SendText(kCommand));
  auto frames = platform.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].connection, 3);
  EXPECT_EQ(log.Count("connection notice task failed: injected: Too many open files"), 1u);
  link->Stop();
}

TEST(LinkTest, SilentPlatformIsDroppedAndRedialled) {
  Platform platform(server_test::PlatformFor());
  // The first connection is made while the platform is silent. Silence ends right after it, so the
  // redialled connection can live.
  platform.SetSilent(true);
  server_test::Configure(platform);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  auto link = StartLink(ctx, server_test::FastLink());
  ASSERT_TRUE(platform.WaitForConnections(1));
  platform.SetSilent(false);
  ASSERT_TRUE(platform.WaitForConnections(2, 5s));  // after ping interval plus ping timeout
  // The command is repeated because it may go to a connection that is just being dropped.
  ASSERT_TRUE(WaitUntil([&] { return platform.SendText(kCommand) && !platform.Frames().empty(); }, 5s));
  EXPECT_EQ(platform.Frames()[0].data, kSuccess);
  link->Stop();
}

// The link's own timings: the redial comes 5 s after the loss.
TEST(LinkTest, RedialsFiveSecondsAfterALoss) {
  Platform platform(server_test::PlatformFor());
  server_test::Configure(platform);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  // Empty settings leave the link its default waits.
  auto link = StartLink(ctx, {});
  ASSERT_TRUE(platform.WaitForConnections(1));
  auto lost_at = std::chrono::steady_clock::now();
  platform.DropConnections();
  ASSERT_TRUE(platform.WaitForConnections(2, 10s));
  auto waited = std::chrono::steady_clock::now() - lost_at;
  // The clock starts before the drop, so the measured time includes the drop itself.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
  link->Stop();
}

}  // namespace
