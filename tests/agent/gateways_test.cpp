// The real agent between a stand-in platform and stand-in GB28181 and GA/T 1400 gateways.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

// Places the agent between three local WebSocket servers: the platform, the GB gateway and the GAT
// gateway. PTZ commands go from the platform through the agent to the GB gateway, and the result
// of that send comes back as the acknowledgement; frames from the GAT gateway travel the other
// way. Each test waits until the links it needs are up before it sends, because a command sent
// earlier would test the start-up instead of the routing.
constexpr const char* kSerialPath = "/api/ws/robot/LOCAL-0001";
constexpr const char* kPtz = R"({"messageType":"Action_PTZ_Command","data":{"cameraId":"1","action":"up","speed":5}})";
// The same command as kPtz with the keys of "data" in alphabetical order, so the gateway receives
// a newly encoded frame and a byte comparison with kPtz would fail.
constexpr const char* kGbFrame =
    R"({"messageType":"Action_PTZ_Command","data":{"action":"up","cameraId":"1","speed":5}})";
constexpr const char* kSuccess = R"({"code":0,"message":"success"})";

class AgentGateways : public ::testing::Test {
 protected:
  AgentGateways() { CopyExampleConfiguration(dir.Path()); }
  // The example configuration with the stand-ins' addresses.
  std::map<std::string, std::string> Env(bool gbDevice) const {
    // The agent fills "%s" with its serial, which gives kSerialPath. The reconnect interval leaves
    // time to send a command while the GB link is down.
    return {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
            {"TOLVANE_GBWebSocketServerAddress", gb.Url()},
            {"TOLVANE_GATWebSocketServerAddress", gat.Url()},
            {"TOLVANE_WSClient_ReconnectInterval", "3"},
            {"TOLVANE_Camera_GBDevice", gbDevice ? "true" : "false"}};
  }

  support::Platform platform{{.path = kSerialPath,
                              .header_name = "api-key",
                              .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"}};
  support::Platform gb{{.path = "/api/ws/gb/command"}};
  support::Platform gat{{.path = "/api/ws/gat/command"}};
  support::TempDir dir;
};

TEST_F(AgentGateways, PtzWithGbDeviceGoesToTheGbGatewayAndItsErrorsIntoTheAck) {
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(true));
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  ASSERT_TRUE(gb.WaitForConnections(1)) << agent.Out();
  // The gateway can see the connection before the agent has noted it as usable, so the agent's own
  // line is awaited too.
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"connected to GB WebSocket server\"")) << agent.Out();

  ASSERT_TRUE(platform.SendText(kPtz));
  auto frames = gb.WaitForFrames(1);
  ASSERT_EQ(frames.size(), 1u) << agent.Out();
  EXPECT_EQ(frames[0].data, kGbFrame);
  ASSERT_EQ(platform.WaitForFrames(1).size(), 1u);
  EXPECT_EQ(platform.Frames()[0].data, kSuccess);

  // The connection lost: until the redial (3 s later) the send error is the acknowledgement.
  gb.DropConnections();
  // Without this wait the command could go out before the agent has noticed the loss, and the
  // expected send error might not come.
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"reconnect " + gb.Url() + " attempt")) << agent.Out();
  ASSERT_TRUE(platform.SendText(kPtz));
  // Frame counts run from the start of the test: this is the acknowledgement of the first command
  // plus the one for the failed command.
  ASSERT_EQ(platform.WaitForFrames(2).size(), 2u);
  EXPECT_EQ(platform.Frames()[1].data, R"({"code":1,"message":"WebSocket )" + gb.Url() + R"( not connect"})");
  ASSERT_TRUE(gb.WaitForConnections(2)) << agent.Out();
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"reconnect " + gb.Url() + " success")) << agent.Out();
  ASSERT_TRUE(platform.SendText(kPtz));
  ASSERT_EQ(platform.WaitForFrames(3).size(), 3u);
  EXPECT_EQ(platform.Frames()[2].data, kSuccess);
  frames = gb.WaitForFrames(2);
  ASSERT_EQ(frames.size(), 2u);  // nothing of the failed command came later
  EXPECT_EQ(frames[1].data, kGbFrame);
  EXPECT_EQ(frames[1].connection, 2);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
}

TEST_F(AgentGateways, WithoutGbDevicePtzGoesNowhereAndIsAcknowledged) {
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(false));
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  // The GB link is up here as well, so the empty frame list at the end comes from the setting and
  // not from a missing connection.
  ASSERT_TRUE(gb.WaitForConnections(1)) << agent.Out();
  ASSERT_TRUE(platform.SendText(kPtz));
  ASSERT_EQ(platform.WaitForFrames(1).size(), 1u);
  EXPECT_EQ(platform.Frames()[0].data, kSuccess);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  EXPECT_TRUE(gb.Frames().empty());
}

TEST_F(AgentGateways, GatFramesReachThePlatformUnchanged) {
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(true));
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"connected to GAT WebSocket server\"")) << agent.Out();
  // The length is given because the first byte is zero, at which a plain C string would end. The
  // byte 0xff cannot occur in UTF-8, so this payload has to stay a binary frame.
  const std::string binary("\x00\x7f\xff", 3);
  ASSERT_TRUE(gat.SendText(R"({"Notify":{"x":1}})"));
  ASSERT_TRUE(gat.SendBinary(binary));
  const auto frames = platform.WaitForFrames(2);
  ASSERT_EQ(frames.size(), 2u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"Notify":{"x":1}})");
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[1].data, binary);
  EXPECT_FALSE(frames[1].text);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
}

}  // namespace
}  // namespace agent_test
