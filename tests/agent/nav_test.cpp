// The real agent with libQuorrel carries a navigation command to robot_peer over DDS on the
// robot's own service names, and ends at SIGTERM while a point waits for the robot.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/dds_env.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kStartFrame =
    R"({"messageType":"Action_NAV_Command","data":{"name":"n","taskId":"T1","taskOpt":"start","mapId":"m",)"
    R"("items":[{"pointInfo":1,"posX":1.5},{"pointInfo":2}]}})";

TEST(AgentNav, PointReachesTheRobotAndSigtermEndsTheWait) {
  // The first point is answered, the second never.
  const json script = {{"services", {{"yrn_robot_nav_start", json::array({json::object(), {{"reply", false}}})}}}};
  support::RobotPeer peer(script);
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  support::TempDir dir;
  CopyExampleConfiguration(dir.Path());
  fs::copy_file(TOLVANE_QUORREL, dir / "libQuorrel.so");
  AgentProcess agent({"-w", dir.Path().string()}, "/",
                     {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                      {"FASTRTPS_DEFAULT_PROFILES_FILE", TOLVANE_SOURCE_DIR "/etc/fastdds_loopback_profiles.xml"}});
  ASSERT_TRUE(platform.WaitForConnections(1, 30s)) << agent.Out() << agent.Err();

  ASSERT_TRUE(platform.SendText(kStartFrame));
  const auto frames = platform.WaitForFrames(2, 60s);
  ASSERT_EQ(frames.size(), 2u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"code":0,"message":"success"})");
  EXPECT_EQ(frames[1].data,
            R"({"messageType":"Action_Nav_Event","code":0,"message":"","taskId":"T1","taskOpt":"start","data":)"
            R"({"item":{"taskId":"T1","angleYaw":0,"pointInfo":1,"posX":1.5,"posY":0,"posZ":0,"speed":0},)"
            R"("result":{},"taskId":"T1"}})");
  ASSERT_TRUE(peer.WaitForRequests(2, 30s)) << agent.Out();
  const auto requests = peer.Requests();
  EXPECT_EQ(requests[0]["service"], "yrn_robot_nav_start");
  EXPECT_EQ(requests[0]["taskData"], R"({"taskId":"T1","angleYaw":0,"pointInfo":1,"posX":1.5,"posY":0,"posZ":0,"speed":0})");

  const auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Out() << agent.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// No robot service answers: each command waits for a client that its creation never makes.
TEST(AgentNav, SigtermEndsCommandsWaitingForAbsentRobotServices) {
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  support::TempDir dir;
  CopyExampleConfiguration(dir.Path());
  fs::copy_file(TOLVANE_QUORREL, dir / "libQuorrel.so");
  const std::string camera = support::UniqueDdsName("ptz_absent");
  AgentProcess agent({"-w", dir.Path().string()}, "/",
                     {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                      {"FASTRTPS_DEFAULT_PROFILES_FILE", TOLVANE_SOURCE_DIR "/etc/fastdds_loopback_profiles.xml"},
                      {"TOLVANE_Camera_VendorRoute", "true"},
                      {"TOLVANE_CameraProfiles_0_CameraID", "1"},
                      {"TOLVANE_CameraProfiles_0_Vendor", "raysense"},
                      {"TOLVANE_CameraProfiles_0_Enable", "true"},
                      {"TOLVANE_CameraProfiles_0_TopicName", camera}});
  ASSERT_TRUE(platform.WaitForConnections(1, 30s)) << agent.Out() << agent.Err();

  for (int n = 0; n < 10; ++n) {
    const std::string task = std::to_string(n);
    ASSERT_TRUE(platform.SendText(json{{"messageType", "Action_NAV_Command"},
                                       {"data", {{"name", "n"}, {"taskId", "N" + task}, {"taskOpt", "pause"}}}}
                                      .dump()));
    ASSERT_TRUE(platform.SendText(
        json{{"messageType", "Action_PTZ_Command"},
             {"data", {{"vendor", "raysense"}, {"cameraId", "1"}, {"request_type", "move"}, {"taskId", "P" + task}}}}
            .dump()));
  }
  EXPECT_EQ(platform.WaitForFrames(20, 30s).size(), 20u) << "every command is acknowledged";
  // Both creations have made one attempt and go on.
  ASSERT_TRUE(agent.WaitForOutput("failed to init client: yrn_robot_nav_action", 30s)) << agent.Out();
  ASSERT_TRUE(agent.WaitForOutput("failed to init client: " + camera, 30s)) << agent.Out();

  // The agent ends with _exit without waiting for the command tasks, so the line of the
  // creation that the cancellation ends may or may not be out by then: only the status and the
  // time are the agent's to keep. That the cancellation ends the creation and fails every
  // command behind it is NavUnavailable.StopDoesNotWaitForACreationAndTheCancellationEndsIt's.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(3s), 0) << agent.Out() << agent.Err();
}

}  // namespace
}  // namespace agent_test
