// The real agent drives the face service on "person_sync_all" and binds the device with the
// outside gateway at start-up when told to.
#include <signal.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/face_service.hpp"
#include "support/gateway.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kBindPath = "/platform/living/cloud/user/binding/device/batch/bind";
// Far below the requests' own time-outs (30 s for the face service, `httpTimeout` 120 s for
// the gateway).
constexpr auto kPromptExit = 3s;
constexpr const char* kToken = R"({"code":0,"data":{"expireTime":60,"accessToken":"at-x","refreshToken":"rt-x"}})";

class AgentServices : public ::testing::Test {
 protected:
  AgentServices()
      : platform({.path = "/api/ws/robot/LOCAL-0001",
                  .header_name = "api-key",
                  .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"}) {
    CopyExampleConfiguration(dir.Path());
    // The token reply is in place before the agent starts, so the bind tests script just
    // kBindPath.
    gateway.Script("/platform/cloud/token", {{200, kToken}});
  }

  std::map<std::string, std::string> Env(bool bind) const {
    std::map<std::string, std::string> env = {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                                              {"TOLVANE_PersonSync_BaseURL", face.BaseURL()}};
    // With bind false these settings are left to the example, which has binding off, as the first
    // test's log line shows.
    if (bind) {
      env["TOLVANE_ThirdPartyAPI_EnableBatchBind"] = "true";
      env["TOLVANE_ThirdPartyAPI_BaseDomain"] = gateway.Domain();
      env["TOLVANE_ThirdPartyAPI_SkipSSLVerify"] = "true";
    }
    return env;
  }

  support::TempDir dir;
  support::Platform platform;
  support::FaceService face;
  support::Gateway gateway;
};

TEST_F(AgentServices, PersonSyncReachesTheFaceServiceAndBindIsOff) {
  // This person is not in the list sent below, so a single person left at the end shows that the
  // sync removed it.
  face.SetPersons({{.id = 3, .name = "old"}});
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(false));
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  const nlohmann::json persons = nlohmann::json::array({{{"id", 1}, {"name", "Wang"}, {"imageUrl", "aGk="}}});
  ASSERT_TRUE(platform.SendText(
      nlohmann::json{{"messageType", "person_sync_all"},
                     {"data", {{"messageType", "person_sync_all"}, {"data", persons}}}}
          .dump()));
  const auto frames = platform.WaitForFrames(1, 20s);
  ASSERT_EQ(frames.size(), 1u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"code":0,"message":"success"})");
  // Read without waiting, which relies on the ack going out after the sync has finished.
  const auto held = face.Persons();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].name, "Wang");
  // imageUrl carries base64: "aGk=" reaches the service as the two bytes "hi".
  EXPECT_EQ(held[0].image, "hi");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr(R"("msg":"BatchBind disabled in configuration, skipping...")"));
  EXPECT_TRUE(gateway.Requests().empty());
}

TEST_F(AgentServices, BindsWithTheCredentialsFilesDevice) {
  {
    std::ofstream(dir.Path() / "license")
        << R"({"Version":"1","ProductInfo":{"AppKey":"ak-9","ProductKey":"pk-9","DeviceName":"dev-9"}})";
  }
  gateway.Script(kBindPath, {{200, R"({"code":200,"data":{"resultList":[{"bindCode":0,"iotId":"iot-5"}]}})"}});
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(true));
  // Binding runs before the platform link is made, so this log line, not a connection, marks its
  // end.
  ASSERT_TRUE(agent.WaitForOutput(R"("msg":"BatchBind() completed successfully")")) << agent.Out() << agent.Err();
  const std::string out = agent.Out();
  EXPECT_LT(out.find("BatchBind enabled, calling BatchBind() before WebSocket connection..."),
            out.find("BatchBind() completed successfully"));
  const auto binds = gateway.Requests(kBindPath);
  ASSERT_EQ(binds.size(), 1u);
  // dev-9, pk-9 and ak-9 come from the license file; AppKey goes out under the name openIdAppKey.
  EXPECT_THAT(binds[0].body, HasSubstr(R"("deviceList":[{"deviceName":"dev-9","productKey":"pk-9"}])"));
  EXPECT_THAT(binds[0].body, HasSubstr(R"("openIdAppKey":"ak-9")"));
  std::ifstream license(dir.Path() / "license");
  // The iotId of the gateway's reply is stored back into the same file, under ProductInfo.
  EXPECT_EQ(nlohmann::json::parse(license, nullptr, false)["ProductInfo"]["IotID"], "iot-5");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
}

// SIGTERM while a request waits on a stand-in that never answers: the request ends at once,
// nothing more goes out, and the agent exits well within the request's own time-out.
TEST_F(AgentServices, SigtermWhileASyncWaitsOnTheFaceServiceEndsTheAgentAtOnce) {
  face.SetPersons({{.id = 3, .name = "old"}});
  face.SetStall("/civil/face/person/add", 1h);  // until the stand-in ends
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(false));
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  // Two persons, because the first addition hangs and the second must stay unsent.
  const nlohmann::json persons =
      nlohmann::json::array({{{"id", 1}, {"name", "Wang"}, {"imageUrl", "aGk="}}, {{"id", 2}, {"name", "Li"}}});
  ASSERT_TRUE(platform.SendText(
      nlohmann::json{{"messageType", "person_sync_all"},
                     {"data", {{"messageType", "person_sync_all"}, {"data", persons}}}}
          .dump()));
  ASSERT_TRUE(face.WaitForRequests("POST", "/civil/face/person/add", 1)) << agent.Out();
  // Taken once the stalled addition has arrived. It counts requests to every path, so a retry or
  // the second addition would raise it.
  const std::size_t seen = face.Requests().size();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kPromptExit), 0) << agent.Out() << agent.Err();
  EXPECT_EQ(face.Requests().size(), seen);
  // Id 1 was in flight and counts as failed, id 2 was never sent: 1 of 2 for each.
  EXPECT_THAT(agent.Out(),
              HasSubstr("person sync incomplete: 1 of 2 additions failed; cancelled, not sent: 1 of 2 additions"));
}

TEST_F(AgentServices, SigtermWhileTheBindRequestIsInFlightEndsTheAgentAtOnce) {
  gateway.Script(kBindPath, {{.held = true}});
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(true));
  ASSERT_TRUE(gateway.WaitForRequests(kBindPath, 1)) << agent.Out() << agent.Err();
  const std::size_t seen = gateway.Requests().size();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kPromptExit), 0) << agent.Out() << agent.Err();
  EXPECT_EQ(gateway.Requests().size(), seen);
  // The agent logs JSON, so the quotes around the address stand in the output with a backslash,
  // hence the triple escapes.
  EXPECT_THAT(agent.Out(), HasSubstr("BatchBind() failed: 设备绑定失败，已重试1次: Post \\\"" + gateway.Url(kBindPath) +
                                     "\\\": context canceled"));
}

TEST_F(AgentServices, SigtermDuringTheRetryWaitEndsTheAgentAtOnce) {
  gateway.Script(kBindPath, {{503, "later"}});
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(true));
  // This line announces the one-minute wait after the 503, so the signal falls into the wait and
  // not into a request. Leaving within 10 s then means the wait was cut short.
  ASSERT_TRUE(agent.WaitForOutput("等待1分钟后重试...")) << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("BatchBind() failed: 设备绑定失败，已重试1次: 503 Service Unavailable later"));
  // One request: the retry due after the wait was never sent.
  EXPECT_EQ(gateway.Requests(kBindPath).size(), 1u);
}

}  // namespace
}  // namespace agent_test
