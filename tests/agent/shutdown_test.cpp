// SIGTERM while the real agent waits on an outside service that never answers: the wait ends at
// the cancellation, the agent ends with status 0 within 3 s and the service gets nothing more.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/alarm_upload_server.hpp"
#include "support/http_server.hpp"
#include "support/model_server.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kParamPath = "/raysense-sensors/control_camera/set_rs1_param";
constexpr const char* kPTZPath = "/raysense-sensors/control_camera/camera_ptz_control";
constexpr const char* kCommand = R"({"messageType":"Action_PTZ_Command","data":{"action":"up","speed":3}})";

class SigtermWhileWaiting;

// One wait: the switches that lead the agent there, the stand-in that holds the request and the
// path it holds, the PTZ frames the platform sends, and the log line of the ended wait (none
// where shut-down does not wait for the waiting task, as for the upload job).
struct Waiting {
  const char* name;
  std::map<std::string, std::string> env;
  support::HttpServer& (*service)(SigtermWhileWaiting&);
  const char* path;
  int frames;
  std::string (*ended)(SigtermWhileWaiting&);
};

// The agent beside its platform, a Raysense service, a model service that finds smoke in every
// image, the upload route, and a Corvane program that asks for two images' analysis.
class SigtermWhileWaiting : public ::testing::TestWithParam<Waiting> {
 public:
  SigtermWhileWaiting() {
    CopyExampleConfiguration(dir.Path());
    dir.Write("llm.json", R"({"categories": [{"codeNumber": 7, "id": "smoke", "name": "烟雾", "enabled": true}],
                             "prompt": "detect: %s"})");
    std::string body = "#!/bin/sh\n";
    for (const char* name : {"a.jpg", "b.jpg"}) {
      body += "echo 'aiImage_S_{\"currentTime\":1700000000999,\"thumbnail\":\"" +
              dir.Write(std::string("shots/") + name, "jpeg bytes").string() + "\"}_S_'\n";
    }
    script = dir.Write("corvane/run", body + "c=$(dd bs=1 count=1 2>/dev/null)\n");
    chmod(script.c_str(), 0755);
    model.Reply(R"({"alert_types": ["smoke"]})");
    raysense.Routes().Get(kParamPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    raysense.Routes().Get(kPTZPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    raysense.Start();
  }

  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env{{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                                           {"TOLVANE_RaysenseCameraAddr", raysense.Url("")},
                                           {"TOLVANE_DoubaoSeed_Address", model.Address()},
                                           {"TOLVANE_DoubaoSeed_TaskQueueSize", "1"},
                                           {"TOLVANE_AIApplication_ExeName", script.string()},
                                           {"TOLVANE_ServerAddress", uploads.Address()}};
    env.insert(extra.begin(), extra.end());
    return env;
  }
  // `message` as the JSON log line writes it.
  static std::string LogMessage(const std::string& message) { return "\"msg\":" + nlohmann::json(message).dump(); }

  support::TempDir dir;
  support::Platform platform{{.path = "/api/ws/robot/LOCAL-0001"}};
  support::HttpServer raysense;
  support::ModelServer model;
  support::AlarmUploadServer uploads;
  fs::path script;
};

TEST_P(SigtermWhileWaiting, EndsWithZeroWithinThreeSecondsAndSendsNothingMore) {
  const Waiting& w = GetParam();
  support::HttpServer& service = w.service(*this);
  service.Hold(w.path);
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(w.env));
  ASSERT_TRUE(platform.WaitForConnections(1, 20s)) << agent.Out() << agent.Err();
  for (int i = 0; i < w.frames; ++i) ASSERT_TRUE(platform.SendText(kCommand));
  ASSERT_TRUE(service.WaitForHeld(1, 30s)) << agent.Out() << agent.Err();
  const int requests = service.Requests();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(3s), 0) << agent.Out() << agent.Err();
  service.Stop();  // lets the held request go and waits for the handlers
  EXPECT_EQ(service.Requests(), requests);
  if (w.ended != nullptr) {
    EXPECT_NE(agent.Out().find(LogMessage(w.ended(*this))), std::string::npos) << agent.Out();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SigtermWhileWaiting,
    ::testing::Values(
        // The first command holds the dispatcher; the second must not be taken after the signal.
        Waiting{"RaysenseCommand",
                {{"TOLVANE_Camera_Raysense", "true"}, {"TOLVANE_RaysenseCamera_Enable", "true"}},
                [](SigtermWhileWaiting& t) -> support::HttpServer& { return t.raysense; }, kPTZPath, 2,
                [](SigtermWhileWaiting& t) {
                  return "process message error: Get \"" + t.raysense.Url(kPTZPath) +
                         "?camera_direction=1&camera_speed=3\": context canceled";
                }},
        // One worker: the second image waits in the queue.
        Waiting{"ModelRequest",
                {{"TOLVANE_DoubaoSeed_StartLLM", "true"}},
                [](SigtermWhileWaiting& t) -> support::HttpServer& { return t.model.Server(); }, "/", 0,
                [](SigtermWhileWaiting& t) {
                  return "发送请求失败: Post \"" + t.model.Address() + "/chat/completions\": context canceled";
                }},
        // One upload at a time: the second image's upload waits in the pool.
        Waiting{"AlarmUpload",
                {{"TOLVANE_DoubaoSeed_StartLLM", "true"}},
                [](SigtermWhileWaiting& t) -> support::HttpServer& { return t.uploads.Server(); }, "/", 0,
                nullptr}),
    [](const ::testing::TestParamInfo<Waiting>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent_test
