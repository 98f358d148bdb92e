// Where the real agent sends "Action_PTZ_Command" by its configuration: the vendor camera
// server (robot_peer over DDS), the Raysense HTTP service, the UniPod gimbal (UDP) or nowhere;
// a frame that arrives while start-up waits on the Raysense service; SIGTERM with a command in
// flight.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/dds_env.hpp"
#include "support/http_server.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kParamPath = "/raysense-sensors/control_camera/set_rs1_param";
constexpr const char* kPTZPath = "/raysense-sensors/control_camera/camera_ptz_control";
constexpr const char* kAck = R"({"code":0,"message":"success"})";
// One frame that every handler can read: routing keys for the vendor server, action and speed
// for the cameras.
constexpr const char* kCommand =
    R"({"messageType":"Action_PTZ_Command","data":{"vendor":"raysense","cameraId":"1","request_type":"move",)"
    R"("request_id":"r1","action":"up","speed":3,"taskId":"t1","taskOpt":"o"}})";

// The text goes in unescaped, so a message with quotes needs its JSON backslashes. The closing
// quote rules out a match on a mere prefix.
std::string Msg(const std::string& text) { return "\"msg\":\"" + text + "\""; }

// The stand-ins around one agent: platform, Raysense HTTP service, UniPod gimbal.
class PtzRoute : public ::testing::Test {
 protected:
  // The files must be in place before Start launches the agent on this directory, and the routes
  // before the server takes its first request.
  PtzRoute() {
    CopyExampleConfiguration(dir_.Path());
    fs::copy_file(TOLVANE_QUORREL, dir_.Path() / "libQuorrel.so");
    raysense_.Routes().Get(kParamPath, [this](const httplib::Request& req, httplib::Response& res) {
      // The flag goes up before the sleep and the target is recorded after it. A test can thus
      // send a frame while this request is pending, and a PTZ request served meanwhile would stand
      // first in targets_.
      param_entered_ = true;
      std::this_thread::sleep_for(param_delay_.load());
      Record(req.target);
      res.set_content("ok", "text/plain");
    });
    raysense_.Routes().Get(kPTZPath, [this](const httplib::Request& req, httplib::Response& res) {
      Record(req.target);
      res.set_content("ok", "text/plain");
    });
    raysense_.Start();
  }

  // The agent with the camera switches; `extra` adds or replaces variables (an empty value
  // leaves the variable out).
  std::unique_ptr<AgentProcess> Start(bool vendorRoute, bool raysense, bool raysenseEnable, bool unipod,
                                      std::map<std::string, std::string> extra = {}) {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // The switches are written even when false, because a variable wins over the file: the example
    // has raysense false, yet the agent uses Raysense when the variable is true.
    std::map<std::string, std::string> env{
        {"TOLVANE_WebSocketServerAddress", platform_.Url("/api/ws/robot/%s")},
        {"TOLVANE_Camera_VendorRoute", b(vendorRoute)},
        {"TOLVANE_Camera_GBDevice", "false"},
        {"TOLVANE_Camera_Raysense", b(raysense)},
        {"TOLVANE_Camera_UniPod", b(unipod)},
        {"TOLVANE_RaysenseCamera_Enable", b(raysenseEnable)},
        {"TOLVANE_RaysenseCameraAddr", raysense_.Url("")},
        {"TOLVANE_UniPod_UDPAddr", gimbal_.Address()},
    };
    // Applied last, so `extra` wins over the switches. With unipod false the map holds "false" for
    // TOLVANE_Camera_UniPod; an empty extra erases that entry and the file's value counts again.
    for (auto& [k, v] : extra) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    return std::make_unique<AgentProcess>(std::vector<std::string>{"-w", dir_.Path().string()}, "/", env);
  }
  // A profile served by `service`; `enable` false leaves the vendor server without providers.
  static std::map<std::string, std::string> Profile(const std::string& service, bool enable = true) {
    // CameraID 1 and vendor raysense equal the routing keys in kCommand; change both sides
    // together.
    return {{"TOLVANE_CameraProfiles_0_CameraID", "1"},
            {"TOLVANE_CameraProfiles_0_Vendor", "raysense"},
            {"TOLVANE_CameraProfiles_0_Enable", enable ? "true" : "false"},
            {"TOLVANE_CameraProfiles_0_TopicName", service}};
  }

  void Record(const std::string& target) {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> PTZRequests() {
    std::vector<std::string> out;
    for (const auto& t : Targets()) {
      if (t.starts_with(kPTZPath)) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> FrameTexts() {
    std::vector<std::string> out;
    for (const auto& f : platform_.Frames()) out.push_back(f.data);
    return out;
  }
  void Stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  }

  support::TempDir dir_;
  // The key equals the `value` line of the example configuration that the agent reads, so the two
  // must change together.
  support::Platform platform_{{.path = "/api/ws/robot/LOCAL-0001",
                               .header_name = "api-key",
                               .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"}};
  support::HttpServer raysense_;
  support::UdpReceiver gimbal_;
  std::atomic<bool> param_entered_{false};
  // Set by a test while the server already runs; the request that reads it comes from the agent.
  std::atomic<std::chrono::milliseconds> param_delay_{std::chrono::milliseconds(0)};
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST_F(PtzRoute, VendorRouteWithAUsableProfileTakesThePTZCommand) {
  // A fixed name could be answered by another test process in the same DDS domain. The peer and
  // the profile must share this one.
  const std::string service = support::UniqueDdsName("agent_ptz");
  support::RobotPeer peer(json{{"services", {{service, {{"taskResult", {{"ok", true}}}}}}}});
  // The other cameras are switched on too, so their empty records below show that the vendor route
  // comes first.
  auto agent = Start(true, true, true, true, Profile(service));
  ASSERT_TRUE(platform_.WaitForConnections(1)) << agent->Out();
  ASSERT_TRUE(platform_.SendText(kCommand));
  ASSERT_EQ(platform_.WaitForFrameCount(2, 30s), 2u) << agent->Out();
  EXPECT_EQ(FrameTexts(),
            (std::vector<std::string>{
                kAck, R"({"messageType":"Action_PTZ_Event","code":0,"message":"","taskId":"t1","taskOpt":"o",)"
                      R"("data":{"cameraId":"1","request_id":"r1","request_type":"move","result":{"ok":true},)"
                      R"("vendor":"raysense"}})"}));
  ASSERT_EQ(peer.Requests().size(), 1u);
  // taskData is JSON inside a string. request_id and request_type become reqId and reqType; action
  // and speed do not travel, and parameters is empty as the frame has none.
  EXPECT_EQ(peer.Requests()[0]["taskData"], R"({"parameters":{},"reqId":"r1","reqType":"move"})");
  EXPECT_TRUE(agent->WaitForOutput(Msg("PTZ command routed to vendor DDS-RPC camera handler")));
  // A profile without timeout sends 30.
  EXPECT_TRUE(agent->WaitForOutput(R"(\"timeout\":30,)")) << agent->Out();
  // Read after the event has arrived, when the command is finished; earlier an empty list would
  // prove nothing.
  EXPECT_TRUE(PTZRequests().empty());
  EXPECT_TRUE(gimbal_.Received().empty());
  Stop(*agent);
}

// The other rows: the command is handled on the dispatcher, so its outcome is known by the ack.
struct LegacyRow {
  const char* name;
  // The rows fill these by position, in the order of Start's parameters. A swapped pair still
  // compiles and tests another configuration.
  bool vendorRoute, raysense, raysenseEnable, unipod;
  const char* lands;  // "raysense", "unipod" or "" (no handler)
};

class PtzLegacyRoute : public PtzRoute, public ::testing::WithParamInterface<LegacyRow> {};

TEST_P(PtzLegacyRoute, CommandLandsWhereTheRuleSays) {
  const LegacyRow& row = GetParam();
  // The profile is disabled in every row, so vendorRoute true also ends at the legacy handlers and
  // no peer is needed.
  auto agent = Start(row.vendorRoute, row.raysense, row.raysenseEnable, row.unipod,
                     Profile(support::UniqueDdsName("unused"), false));
  ASSERT_TRUE(platform_.WaitForConnections(1)) << agent->Out();
  ASSERT_TRUE(platform_.SendText(kCommand));
  ASSERT_EQ(platform_.WaitForFrameCount(1, 20s), 1u) << agent->Out();
  EXPECT_TRUE(agent->WaitForOutput(Msg("PTZ command routed to legacy camera handlers"))) << agent->Out();
  // Gives an unwanted event 300 ms to appear. The result is ignored because the next check demands
  // exactly one frame.
  platform_.WaitForFrameCount(2, 300ms);
  EXPECT_EQ(FrameTexts(), std::vector<std::string>{kAck});

  const std::string lands = row.lands;
  // The action "up" becomes direction 1 and the speed 3 is passed on. The whole list is compared,
  // so a repeated request fails as well as a missing one.
  EXPECT_EQ(PTZRequests(), lands == "raysense"
                               ? std::vector<std::string>{std::string(kPTZPath) + "?camera_direction=1&camera_speed=3"}
                               : std::vector<std::string>{});
  // The ack does not prove that a datagram has been received, so the gimbal rows get up to 2 s. In
  // the others the awaited count is 0 and the size check catches a stray one.
  const auto datagrams = gimbal_.WaitFor(lands == "unipod" ? 1 : 0, 2s);
  ASSERT_EQ(datagrams.size(), lands == "unipod" ? 1u : 0u);
  if (lands == "unipod") {
    EXPECT_EQ(support::Hex(datagrams[0].data), "AA 55 10 02 01 12");
  }
  if (row.raysense && !row.raysenseEnable) {
    EXPECT_TRUE(agent->WaitForOutput(
        Msg("RS disabled, skip RS server startup: camera.raysense=true raysenseCamera.enable=false")));
  }
  Stop(*agent);
}

// The lambda makes each row's name the suffix of its test, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, PtzLegacyRoute,
    ::testing::Values(LegacyRow{"VendorRouteWithoutUsableProfileFallsToRaysense", true, true, true, false, "raysense"},
                      LegacyRow{"UniPodReplacesRaysense", false, true, true, true, "unipod"},
                      LegacyRow{"RaysenseWithoutItsEnableIsNotMade", false, true, false, false, ""},
                      LegacyRow{"UniPodAlone", true, false, false, true, "unipod"},
                      LegacyRow{"AllOffAcknowledgesSuccess", false, false, false, false, ""}),
    [](const ::testing::TestParamInfo<LegacyRow>& info) { return std::string(info.param.name); });

TEST_F(PtzRoute, FrameSentWhileStartUpWaitsOnRaysenseIsServedAfterTheTableIsComplete) {
  param_delay_ = 2s;
  auto agent = Start(false, true, true, false);
  ASSERT_TRUE(platform_.WaitForConnections(1)) << agent->Out();
  ASSERT_TRUE(support::WaitUntil([&] { return param_entered_.load(); }, 20s));
  ASSERT_TRUE(platform_.SendText(kCommand));
  ASSERT_EQ(platform_.WaitForFrameCount(1, 20s), 1u) << agent->Out();
  EXPECT_EQ(FrameTexts(), std::vector<std::string>{kAck});
  const auto targets = Targets();
  // The parameter request is recorded after its 2 s sleep. Finding it first means the command
  // waited for it; a command served at once would be targets[0].
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_TRUE(targets[0].starts_with(kParamPath)) << targets[0];
  EXPECT_EQ(targets[1], std::string(kPTZPath) + "?camera_direction=1&camera_speed=3");
  Stop(*agent);
}

// Start-up chooses the PTZ handler from the configuration it made the handlers from: a reload
// while step 24 waits on Raysense (here turning UniPod on) does not change the choice.
TEST_F(PtzRoute, ReloadDuringStartUpDoesNotChangeTheRoute) {
  // Must outlast writing the file and the agent's reload; otherwise the route is chosen first and
  // the order check at the end fails.
  param_delay_ = 2500ms;
  // Without the UniPod variable the file decides that switch, so the edit below can turn it on.
  // Raysense stays on through its variable.
  auto agent = Start(false, true, true, false, {{"TOLVANE_CONFIG_DEBUG", "true"}, {"TOLVANE_Camera_UniPod", ""}});
  ASSERT_TRUE(support::WaitUntil([&] { return param_entered_.load(); }, 20s)) << agent->Out();
  {
    std::ifstream in(dir_.Path() / "agent.application.example.yml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both lines are searched together to pin the place of the unipod switch. The check must
    // precede replace, which throws on npos.
    const std::string off = "  raysense: false\n  unipod: false\n";
    ASSERT_NE(text.find(off), std::string::npos);
    text.replace(text.find(off), off.size(), "  raysense: false\n  unipod: true\n");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // wait for the reload.
    std::ofstream(dir_.Path() / "agent.application.yml") << text;
  }
  ASSERT_TRUE(agent->WaitForOutput("Loading configurations from file 'agent.application.yml'...")) << agent->Out();
  ASSERT_TRUE(platform_.SendText(kCommand));
  ASSERT_EQ(platform_.WaitForFrameCount(1, 20s), 1u) << agent->Out();
  EXPECT_EQ(FrameTexts(), std::vector<std::string>{kAck});
  EXPECT_EQ(PTZRequests(), std::vector<std::string>{std::string(kPTZPath) + "?camera_direction=1&camera_speed=3"});
  EXPECT_TRUE(gimbal_.WaitFor(1, 300ms).empty());
  // The reload came before the route was chosen.
  const std::string out = agent->Out();
  // Compares where the two lines first stand in the output. With the route chosen first, the test
  // would not have exercised a reload during start-up.
  EXPECT_LT(out.find("Loading configurations from file 'agent.application.yml'"),
            out.find(Msg("PTZ command routed to legacy camera handlers")));
  Stop(*agent);
}

TEST_F(PtzRoute, SigtermWithAVendorCommandInFlightEndsWithZero) {
  const std::string service = support::UniqueDdsName("agent_ptz_slow");
  support::RobotPeer peer(json{{"services", {{service, {{"delayMs", 5000}}}}}});
  auto agent = Start(true, false, false, false, Profile(service));
  ASSERT_TRUE(platform_.WaitForConnections(1)) << agent->Out();
  ASSERT_TRUE(platform_.SendText(kCommand));
  // Waiting for the peer's request, not just the ack, puts the signal inside the 5 s before the
  // reply.
  ASSERT_TRUE(peer.WaitForRequests(1, 30s)) << agent->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Out() << agent->Err();
  // Shut-down did not wait for the reply: no event was sent before the link closed.
  EXPECT_EQ(FrameTexts(), std::vector<std::string>{kAck});
}

}  // namespace
}  // namespace agent_test
