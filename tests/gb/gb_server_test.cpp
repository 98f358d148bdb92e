// The GB28181 gateway link against a stand-in gateway: frames out, frames in, the link down,
// switched off, and over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/config.hpp"
#include "gb/gb_server.hpp"
#include "support/log_capture.hpp"
#include "support/task_turns.hpp"
#include "support/platform.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;
using tovra::Value;

constexpr const char* kPath = "/api/ws/gb/command";

// Starts from the defaults each time, so nothing set by an earlier test or case carries over. It
// has to be called before NewGBServer.
void Configure(std::string url, bool enabled = true, bool skipTLSVerify = false) {
  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->GBWebSocketEnabled = enabled;
  cfg->GBWebSocketServerAddress = std::move(url);
  cfg->WSClient = {.ReconnectInterval = 1, .HandshakeTimeout = 2, .SkipTLSVerify = skipTLSVerify};
  config::SetCfg(cfg);
}

// The keys are deliberately out of alphabetical order and the note holds characters that get
// escaped, so that the frame shows both effects.
const Value kPtz = {{"cameraId", "1"}, {"action", "up"}, {"speed", 5}, {"note", "<&>"}};
constexpr const char* kFrame =
    R"({"messageType":"Action_PTZ_Command","data":{"action":"up","cameraId":"1","note":"\u003c\u0026\u003e","speed":5}})";

class GBTest : public ::testing::Test {
 protected:
  // Declared before the context and thus destroyed after it.
  support::LogCapture log_;
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
};

TEST_F(GBTest, CommandsReachTheGatewayAndItsFramesAreLogged) {
  support::Platform gateway({.path = kPath});
  Configure(gateway.Url());
  auto gb = gb::NewGBServer(ctx_);
  gb->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GB WebSocket server"));
  EXPECT_EQ(log_.Count("connecting to GB WebSocket server: " + gateway.Url()), 1u);

  ASSERT_TRUE(gb->ProcessMessage("Action_PTZ_Command", kPtz).has_value());
  const auto frames = gateway.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, kFrame);
  EXPECT_TRUE(frames[0].text);

  ASSERT_TRUE(gateway.SendText("hello"));
  ASSERT_TRUE(gateway.SendBinary("b1"));
  // The number in the line is the kind of frame: 1 for the text frame and 2 for the binary one.
  EXPECT_TRUE(log_.WaitFor("receive message: 1 hello"));
  EXPECT_TRUE(log_.WaitFor("receive message: 2 b1"));
  gb->Stop();
}

TEST_F(GBTest, WhileTheGatewayIsDownCommandsFailAndTheLinkComesBack) {
  support::Platform gateway({.path = kPath});
  Configure(gateway.Url());
  auto gb = gb::NewGBServer(ctx_);
  gb->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GB WebSocket server"));

  gateway.Kill();
  // Down once the link's redial began.
  ASSERT_TRUE(support::WaitUntil([&] {
    auto m = log_.Messages();
    return std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.starts_with("reconnect " + gateway.Url()); });
  }));
  // A command given while the link is down fails with an error to the caller.
  const tovra::Status down = gb->ProcessMessage("Action_PTZ_Command", kPtz);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), "WebSocket " + gateway.Url() + " not connect");

  gateway.Restart();
  // The first connected line is from before the kill, so waiting for one would return at once; the
  // second marks the new connection.
  ASSERT_TRUE(log_.WaitFor("connected to GB WebSocket server", 2));
  ASSERT_TRUE(gb->ProcessMessage("Action_PTZ_Command", kPtz).has_value());
  const auto frames = gateway.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);  // nothing of the failed command came later
  EXPECT_EQ(frames[0].data, kFrame);
  // The count starts at 1, so 2 is the connection made after the restart.
  EXPECT_EQ(frames[0].connection, 2);
  gb->Stop();
}

TEST_F(GBTest, SwitchedOffLinksTakeCommandsAndSendNothing) {
  support::Platform gateway({.path = kPath});
  struct Case {
    const char* name;
    bool enabled;
    std::string url;
    const char* line;
  };
  const Case cases[] = {
      {"disabled", false, gateway.Url(), "GB WebSocket is disabled in configuration"},
      {"empty address", true, "", "GB WebSocket server address is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.url, c.enabled);
    auto gb = gb::NewGBServer(ctx_);
    gb->Run();
    EXPECT_EQ(log_.Count(c.line), 1u);
    // With the link switched off, a command still counts as a success, unlike one given while an
    // existing link is down.
    EXPECT_TRUE(gb->ProcessMessage("Action_PTZ_Command", kPtz).has_value());
    // The log is kept across both cases, so this line has been seen once after the first case and
    // twice after the second. The exact total is checked after the loop.
    EXPECT_GE(log_.Count("GB WebSocket client is nil"), 1u);
    gb->Stop();
  }
  EXPECT_EQ(log_.Count("GB WebSocket client is nil"), 2u);
  EXPECT_EQ(gateway.Connections(), 0);
}

TEST_F(GBTest, SecureGatewayWithATestCertificateNeedsSkipTLSVerify) {
  support::Platform gateway({.tls = true, .path = kPath});
  {
    Configure(gateway.Url(), true, false);
    auto gb = gb::NewGBServer(ctx_);
    gb->Run();
    // Waiting for the failed first connect makes sure that the command below meets a refused link
    // and not one that has yet to be tried.
    ASSERT_TRUE(support::WaitUntil([&] {
      auto m = log_.Messages();
      return std::any_of(m.begin(), m.end(),
                         [&](const std::string& l) { return l.starts_with("first connect " + gateway.Url() + " failed"); });
    }));
    EXPECT_FALSE(gb->ProcessMessage("Action_PTZ_Command", kPtz).has_value());
    gb->Stop();
    // A TLS handshake that the client breaks off does not count as a connection of the gateway.
    EXPECT_EQ(gateway.Connections(), 0);
  }
  // The same gateway and certificate as before; skipping the verification is the one setting that
  // differs.
  Configure(gateway.Url(), true, true);
  auto gb = gb::NewGBServer(ctx_);
  gb->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GB WebSocket server"));
  ASSERT_TRUE(gb->ProcessMessage("Action_PTZ_Command", kPtz).has_value());
  const auto frames = gateway.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, kFrame);
  gb->Stop();
}

// A turn of the link's frame or notice task throws once (a resource error while it logs).
class GBTurnTest : public GBTest, public ::testing::WithParamInterface<support::TurnCase> {};

TEST_P(GBTurnTest, ATurnThatThrowsDoesNotEndItsTask) {
  const support::TurnCase& c = GetParam();
  support::Platform gateway({.path = kPath});
  Configure(gateway.Url());
  // Set before Run, since the notices case throws on the very first connected line. That line is
  // still captured, as the wait for it below relies on it.
  log_.ThrowOn(c.throws_on);
  auto gb = gb::NewGBServer(ctx_);
  gb->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GB WebSocket server"));
  c.provoke(gateway);
  EXPECT_TRUE(log_.WaitFor(c.then, c.times));
  EXPECT_EQ(log_.Count(c.failure), 1u);
  gb->Stop();
}

// In the listener case, logging the first frame throws and the second must still be logged. In the
// notices case the link is dropped after the throw, and a second connected line must follow.
INSTANTIATE_TEST_SUITE_P(
    Tasks, GBTurnTest,
    ::testing::Values(
        support::TurnCase{"listener", "receive message: 1 first", "GB listener failed: injected: Too many open files",
                          support::SendFirstAndSecond, "receive message: 1 second", 1},
        support::TurnCase{"notices", "connected to GB WebSocket server",
                          "GB notice task failed: injected: Too many open files", support::DropLink,
                          "connected to GB WebSocket server", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
