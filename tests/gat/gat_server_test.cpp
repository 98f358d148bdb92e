// The GA/T 1400 relay between a stand-in gateway and the real platform link to the stand-in
// platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/config.hpp"
#include "gat/gat_server.hpp"
#include "server/link_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/task_turns.hpp"
#include "tovra/context.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/api/ws/gat/command";

class GATTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = server_test::StartCurrentLink(platform_, ctx_);
    // This first connection is counted, so a test that drops the link waits for a count of 2 to
    // see the redial.
    ASSERT_TRUE(platform_.WaitForConnections(1));
  }
  void TearDown() override {
    server_test::StopCurrentLink(link_);
  }
  // The platform link's configuration with the gateway settings.
  void ConfigureGateway(bool enabled, std::string url) {
    // Copies the current configuration instead of the defaults, because the platform link's
    // settings are already in it and must survive.
    auto cfg = std::make_shared<config::Config>(*config::Cfg());
    cfg->GATWebSocketEnabled = enabled;
    cfg->GATWebSocketServerAddress = std::move(url);
    cfg->WSClient = {.ReconnectInterval = 1, .HandshakeTimeout = 2};
    config::SetCfg(cfg);
  }
  // Compares the start of the line, so a caller can leave out the rest of the address; the link's
  // address goes on with the serial after /api/ws/.
  bool Logged(const std::string& prefix) {
    auto m = log_.Messages();
    return std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  // Declared first and therefore destroyed last, so it is still there while the other members are
  // torn down.
  support::LogCapture log_;
  support::Platform platform_{server_test::PlatformFor()};
  support::Platform gateway_{{.path = kPath}};
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  std::shared_ptr<server::Server> link_;
};

TEST_F(GATTest, TextAndBinaryFramesReachThePlatformUnchanged) {
  ConfigureGateway(true, gateway_.Url());
  auto gat = gat::NewGATServer(ctx_);
  gat->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GAT WebSocket server"));
  EXPECT_EQ(log_.Count("connecting to GB WebSocket server: " + gateway_.Url()), 0u);

  // The length is given because the literal starts with a zero byte, and a string built from the
  // pointer alone would be empty.
  const std::string binary("\x00\x01\xfe\xff", 4);
  ASSERT_TRUE(gateway_.SendText(R"({"b":1, "a":"<x>"})"));
  ASSERT_TRUE(gateway_.SendBinary(binary));
  const auto frames = platform_.WaitForFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  // Key order, the space and the angle brackets must come through as sent, which shows that the
  // relay does not parse and rewrite the JSON.
  EXPECT_EQ(frames[0].data, R"({"b":1, "a":"<x>"})");
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[1].data, binary);
  EXPECT_FALSE(frames[1].text);
  EXPECT_TRUE(log_.WaitFor(R"(forwarded message to server: {"b":1, "a":"<x>"})"));
  EXPECT_TRUE(gat->ProcessMessage("Action_PTZ_Command", tovra::Value::object()).has_value());
  gat->Stop();
}

TEST_F(GATTest, AFrameWhileThePlatformIsDownIsDroppedForGood) {
  ConfigureGateway(true, gateway_.Url());
  auto gat = gat::NewGATServer(ctx_);
  gat->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GAT WebSocket server"));

  platform_.Kill();
  // Down once the link's redial began.
  ASSERT_TRUE(support::WaitUntil([&] { return Logged("reconnect " + platform_.Url("/api/ws/")); }));
  ASSERT_TRUE(gateway_.SendText("lost"));
  // Waits for an error of whatever kind, then compares the whole list, so a second or different
  // error fails the test as well.
  ASSERT_TRUE(support::WaitUntil([&] { return !log_.Messages(logger::Level::Error).empty(); }));
  EXPECT_EQ(log_.Messages(logger::Level::Error),
            std::vector<std::string>{"failed to forward message to server: WebSocket " +
                                     platform_.Url("/api/ws/") + server_test::kSerial + " not connect"});

  platform_.Restart();
  ASSERT_TRUE(platform_.WaitForConnections(2));
  ASSERT_TRUE(gateway_.SendText("after"));
  const auto frames = platform_.WaitForFrames(1);
  // The one frame is "after" and it came on the second connection, so "lost" was neither kept nor
  // sent again after the redial.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, "after");
  EXPECT_EQ(frames[0].connection, 2);
  gat->Stop();
}

TEST_F(GATTest, SwitchedOffLinksMakeNoClient) {
  struct Case {
    const char* name;
    bool enabled;
    std::string url;
    const char* line;
  };
  // The second case is switched on, so that it gets past the enabled check and reaches the one for
  // the address.
  const Case cases[] = {
      {"disabled", false, gateway_.Url(), "GAT WebSocket is disabled in configuration"},
      {"empty address", true, "", "GAT WebSocket server address is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureGateway(c.enabled, c.url);
    auto gat = gat::NewGATServer(ctx_);
    gat->Run();
    // Checked without waiting: Run has to log the reason before it returns.
    EXPECT_EQ(log_.Count(c.line), 1u);
    gat->Stop();
  }
  EXPECT_EQ(gateway_.Connections(), 0);
}

// A turn of the link's frame or notice task throws once (a resource error while it logs).
class GATTurnTest : public GATTest, public ::testing::WithParamInterface<support::TurnCase> {};

TEST_P(GATTurnTest, ATurnThatThrowsDoesNotEndItsTask) {
  const support::TurnCase& c = GetParam();
  ConfigureGateway(true, gateway_.Url());
  // Has to be set before Run, because the notices case throws on the line logged at the first
  // connection.
  log_.ThrowOn(c.throws_on);
  auto gat = gat::NewGATServer(ctx_);
  gat->Run();
  ASSERT_TRUE(log_.WaitFor("connected to GAT WebSocket server"));
  c.provoke(gateway_);
  // In the notices case the connected line must appear twice: the first one threw, and the second
  // comes after the link was dropped and redialled. A task that ended with the throw would not log
  // it.
  EXPECT_TRUE(log_.WaitFor(c.then, c.times));
  EXPECT_EQ(log_.Count(c.failure), 1u);
  gat->Stop();
}

// In the relay case, logging the first frame throws, the failure is logged once, and the second
// frame must still be forwarded and logged.
INSTANTIATE_TEST_SUITE_P(
    Tasks, GATTurnTest,
    ::testing::Values(
        support::TurnCase{"relay", "forwarded message to server: first", "GAT relay failed: injected: Too many open files",
                          support::SendFirstAndSecond, "forwarded message to server: second", 1},
        support::TurnCase{"notices", "connected to GAT WebSocket server",
                          "GAT notice task failed: injected: Too many open files", support::DropLink,
                          "connected to GAT WebSocket server", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
