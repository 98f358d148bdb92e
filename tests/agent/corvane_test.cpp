// The real agent runs the Corvane program when startLLM is set, and its request lines end as
// uploads to the platform.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/alarm_upload_server.hpp"
#include "support/model_server.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

// Runs the agent against a shell script that stands in for the Corvane program. The fixture writes
// the configuration, "llm.json", the image and the script into a temporary folder, and Env points
// the agent at local platform, model and upload servers. In the first test the script's request
// line leads the agent to ask the model about the image and to send an upload with the image's
// bytes. The second test turns startLLM off and checks that the script leaves no trace. Messages
// reduces the agent's output to its "msg" values, so that the order of events can be compared by
// index.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{")) msgs.push_back(nlohmann::json::parse(line).value("msg", ""));
  }
  return msgs;
}

// A run folder with the example configuration, "llm.json" and a Corvane script that asks for
// one image's analysis and marks that it ran.
class CorvaneRun : public ::testing::Test {
 protected:
  CorvaneRun()
      : platform_({.path = "/api/ws/robot/LOCAL-0001",
                   .header_name = "api-key",
                   .header_value = "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d"}) {
    CopyExampleConfiguration(dir.Path());
    dir.Write("llm.json", R"({"categories": [{"codeNumber": 7, "id": "smoke", "name": "烟雾", "enabled": true}],
                             "prompt": "detect: %s"})");
    image = dir.Write("shots/a.jpg", "jpeg bytes");
    // "ran" is created before the request is printed, so the file exists as soon as the script has
    // started, and its absence proves that it did not. The closing dd blocks on one byte of
    // standard input, which keeps the script alive after its request; otherwise it would exit at
    // once and the agent would have nothing to stop.
    script = dir.Write("corvane/run", "#!/bin/sh\ntouch " + (dir / "ran").string() +
                                          "\necho 'aiImage_S_{\"currentTime\":1700000000999,\"thumbnail\":\"" +
                                          image.string() + "\"}_S_'\nc=$(dd bs=1 count=1 2>/dev/null)\n");
    chmod(script.c_str(), 0755);
    // "smoke" is the id of the category in "llm.json", whose codeNumber 7 becomes the upload's
    // "type".
    model.Reply(R"({"alert_types": ["smoke"]})");
  }
  std::map<std::string, std::string> Env(bool startLLM) const {
    return {{"TOLVANE_WebSocketServerAddress", platform_.Url("/api/ws/robot/%s")},
            {"TOLVANE_ServerAddress", uploads.Address()},
            {"TOLVANE_DoubaoSeed_StartLLM", startLLM ? "true" : "false"},
            {"TOLVANE_DoubaoSeed_Address", model.Address()},
            {"TOLVANE_AIApplication_ExeName", script.string()}};
  }

  support::TempDir dir;
  support::Platform platform_;
  support::ModelServer model;
  support::AlarmUploadServer uploads;
  fs::path image;
  fs::path script;
};

TEST_F(CorvaneRun, AnalysisRequestBecomesAnUploadAndCorvaneStopsFirst) {
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(true));
  ASSERT_TRUE(uploads.WaitForUploads(1, std::chrono::seconds(20))) << agent.Out() << agent.Err();
  const auto up = uploads.Uploads().at(0);
  EXPECT_EQ(up.path, "/api/alarm/ai/upload");
  EXPECT_EQ(up.Part("type").content, "7");
  // currentTime is in milliseconds and the upload carries whole seconds: 1700000000999 is cut to
  // 1700000000, where rounding would give 1700000001.
  EXPECT_EQ(up.Part("happenTime").content, "1700000000");
  EXPECT_EQ(up.Part("fullImage").filename, "a.jpg_smoke.jpg");
  EXPECT_EQ(up.Part("fullImage").content, "jpeg bytes");
  ASSERT_TRUE(platform_.WaitForConnections(1)) << agent.Out();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  const auto msgs = Messages(agent.Out());
  // An absent message gives msgs.size(), so the check that "closed" is below the size, together
  // with "stopped" being below "closed", proves that both lines were logged.
  const auto at = [&](auto pred) { return std::find_if(msgs.begin(), msgs.end(), pred) - msgs.begin(); };
  const auto started = at([](const std::string& m) { return m == "启动Corvane: corvane"; });
  const auto stopped = at([](const std::string& m) { return m == "process already stop"; });
  const auto closed = at([](const std::string& m) { return m.ends_with(" client closed"); });
  EXPECT_LT(started, static_cast<long>(msgs.size())) << agent.Out();
  EXPECT_LT(stopped, closed) << agent.Out();
  EXPECT_LT(closed, static_cast<long>(msgs.size())) << agent.Out();
  EXPECT_EQ(model.Calls().size(), 1u);
  // The "%s" of the prompt is filled with the category's name and its id in brackets.
  EXPECT_EQ(model.Calls().at(0).body["messages"][0]["content"][1]["text"], "detect: 烟雾(smoke)");
}

TEST_F(CorvaneRun, WithoutStartLLMTheProgramNeverRuns) {
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(false));
  ASSERT_TRUE(platform_.WaitForConnections(1)) << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  EXPECT_EQ(agent.Out().find("启动Corvane"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_TRUE(fs::exists(image));
  EXPECT_TRUE(model.Calls().empty());
}

}  // namespace
}  // namespace agent_test
