// The real agent passes map commands to robot_peer's "Location_opt" and reports the end of a
// mapping run to the stand-in platform.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sends two mapping commands through the agent to a DDS peer and checks what the peer and the
// platform receive. The first command is acknowledged at once, and its event follows when the
// delayed reply arrives. The second gets no reply, so SIGTERM meets a request that is still open,
// and the agent must end with 0 all the same. The library and the map file have to be in the
// folder before the commands that need them.
TEST(AgentMaps, AckFirstThenTheMapEventAndSigtermWithARequestInFlight) {
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001",
                              .header_name = "api-key",
                              .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"});
  support::TempDir dir;
  CopyExampleConfiguration(dir.Path());
  std::filesystem::copy_file(TOLVANE_QUORREL, dir / "libQuorrel.so");
  dir.Write("new.pgm", "P5 map");  // relative to the working folder
  // The first reply comes late; the second never.
  const json replies = json::array({json{{"delayMs", 1000}, {"taskResult", {{"pgmMapBase", "new.pgm"}, {"k", "v"}}}},
                                     json{{"reply", false}}});
  support::RobotPeer peer(json{{"services", {{"Location_opt", replies}}}});
  AgentProcess agent({"-w", dir.Path().string()}, "/",
                     {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")}});
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();

  ASSERT_TRUE(platform.SendText(
      R"({"messageType":"Action_MAP_Command","data":{"name":"n","taskId":"t1","mapId":"m1","taskOpt":"Mapping_Stop","x":[1]}})"));
  const auto frames = platform.WaitForFrames(2, 30s);
  ASSERT_EQ(frames.size(), 2u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"code":0,"message":"success"})");
  // The file named in the reply is replaced by its contents in base64: the six bytes "P5 map"
  // become the eight characters "UDUgbWFw". The other result key is passed on as it came.
  EXPECT_EQ(frames[1].data,
            R"({"messageType":"Action_Maps_Event","code":0,"message":"","taskId":"t1","taskOpt":"Mapping_Stop",)"
            R"("data":{"k":"v","pgmMapBase":"UDUgbWFw"}})");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The peer gets the whole "data" object with its keys sorted, including the array, but without
  // the messageType around it.
  EXPECT_EQ(requests[0]["taskData"], R"({"mapId":"m1","name":"n","taskId":"t1","taskOpt":"Mapping_Stop","x":[1]})");

  ASSERT_TRUE(platform.SendText(R"({"messageType":"Action_MAP_Command","data":{"taskId":"t2","taskOpt":"Mapping_Stop"}})"));
  // The signal must not be sent before the peer holds the request, or nothing would be in flight.
  ASSERT_TRUE(peer.WaitForRequests(2, 20s)) << agent.Out();
  EXPECT_EQ(platform.WaitForFrames(3).size(), 3u);  // the second command's ack
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Out() << agent.Err();
}

}  // namespace
}  // namespace agent_test
