// The real agent on the example configuration holds its platform link to a stand-in platform
// and acknowledges what it sends.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

TEST(AgentLink, ConnectsWithSerialAndKeyAndAcknowledgesFrames) {
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001",
                              .header_name = "api-key",
                              .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"});
  support::TempDir dir;
  CopyExampleConfiguration(dir.Path());
  // The example's address with the stand-in's port.
  AgentProcess agent({"-w", dir.Path().string()}, "/",
                     {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")}});
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();

  ASSERT_TRUE(platform.SendText(R"({"messageType":"no_such_type","data":{}})"));
  ASSERT_TRUE(platform.SendText("not json"));
  const auto frames = platform.WaitForFrames(2);
  ASSERT_EQ(frames.size(), 2u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"code":0,"message":"success"})");
  EXPECT_TRUE(frames[1].data.starts_with(R"({"code":1,"message":"invalid character)")) << frames[1].data;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
}

}  // namespace
}  // namespace agent_test
