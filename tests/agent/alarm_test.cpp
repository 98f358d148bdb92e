// The real agent's alarm path: the strategy manager's start-up and its fallback, a strategy
// from the platform, an alarm row turned into an action at robot_peer and an upload, and a
// shut-down while an action still waits for its reply.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "config/config.hpp"
#include "model/rows.hpp"
#include "repository/repository.hpp"
#include "support/dds_env.hpp"
#include "support/http_server.hpp"
#include "support/platform.hpp"
#include "support/robot_peer.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Env gives the agent the same path with %s where LOCAL-0001 stands here, so the two have to be
// changed together.
constexpr const char* kPlatformPath = "/api/ws/robot/LOCAL-0001";

class AgentAlarms : public ::testing::Test {
 protected:
  AgentAlarms() { CopyExampleConfiguration(dir.Path()); }

  // AgentProcess drops inherited TOLVANE_ variables before it adds these, so settings in the
  // developer's shell don't leak into the agent.
  std::map<std::string, std::string> Env(const std::string& alarmFolder) const {
    return {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
            {"TOLVANE_AlarmConfigPath", alarmFolder},
            {"FASTRTPS_DEFAULT_PROFILES_FILE", support::DdsDefaultProfilesFile()}};
  }

  support::TempDir dir;
  support::Platform platform{{.path = kPlatformPath}};
};

TEST_F(AgentAlarms, FallsBackToTheWorkingDirectory) {
  // A regular file where a parent folder is needed makes mkdir fail with "Not a directory" for
  // every user, root included, which missing permissions would not.
  dir.Write("blocked", "x");
  const std::string folder = (dir / "blocked" / "alarms").string();
  // Started in "/" while -w names the folder, so the relative alarm_strategies.json turning up in
  // dir shows that -w took effect.
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env(folder));
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"enter monitor\"")) << agent.Out() << agent.Err();
  ASSERT_TRUE(platform.WaitForConnections(1));
  agent.Signal(SIGTERM);
  // Wait also gives the output readers up to 5 seconds to reach the end of their pipes, so the log
  // checks after it see the lines written just before the exit.
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("init alarm strategy manager with config folder failed, file=" + folder +
                                     "/alarm_strategies.json, err=mkdir " + (dir / "blocked").string() +
                                     "/alarms: Not a directory"));
  EXPECT_THAT(agent.Out(), HasSubstr("init alarm strategy manager success with fallback file=alarm_strategies.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "alarm_strategies.json"));
}

TEST_F(AgentAlarms, WithoutAManagerTheAgentEndsWithZeroAndAnswersNothing) {
  dir.Write("blocked", "x");
  fs::create_directory(dir / "alarm_strategies.json");  // no usable file in the working directory either
  AgentProcess agent({"-w", dir.Path().string()}, "/", Env((dir / "blocked").string()));
  // No signal is sent: the agent has to end by itself within the default 20 seconds, otherwise
  // Wait kills it and gives -1.
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("init alarm strategy manager fallback failed, file=alarm_strategies.json, err="));
  EXPECT_THAT(agent.Out(), HasSubstr("\"msg\":\"failed to initialize alarm action manager: global manager is nil\""));
  EXPECT_THAT(agent.Out(), Not(HasSubstr("Camera config:")));
  EXPECT_TRUE(platform.Frames().empty());
}

// Follows an alarm from a database row to a request at the robot peer and an upload, then shuts
// down with a second request unanswered. The strategy has to be confirmed before the first row
// goes in, and the first upload is checked before the second row does.
TEST_F(AgentAlarms, StrategyFromThePlatformActsOnAnAlarmAndTheAlarmIsUploaded) {
  // Used both as the peer's service and as the messageType of the strategy's action, which ties
  // the action to this peer. A name of its own keeps parallel tests apart.
  const std::string service = support::UniqueDdsName("agent_alarm_light");
  // The second request is never answered: the agent must still shut down at once.
  support::UseLoopbackDds();
  nlohmann::json script = {{"services", nlohmann::json::object()}};
  script["services"][service] = nlohmann::json::array({{{"message", "on"}}, {{"reply", false}}});
  support::RobotPeer peer(script);
  support::HttpServer upload;
  std::mutex mu;
  std::vector<std::string> uploads;
  upload.Routes().Post("/api/alarm/ai/upload", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a thread of the HTTP server, so uploads is only touched under mu.
    std::lock_guard lock(mu);
    uploads.push_back(req.get_file_value("type").content + " " + req.get_file_value("fullImage").content);
    res.set_content("ok", "text/plain");
  });
  upload.Start();

  // Camera 3, type 5, polled every second; the library beside the configuration.
  std::ifstream in(dir / "agent.application.example.yml");
  std::string yml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string list = "  alarams: []\n";
  // Without this check a changed example file would show up as an out_of_range exception from
  // replace instead of a plain failure.
  ASSERT_NE(yml.find(list), std::string::npos);
  yml.replace(yml.find(list), list.size(), "  alarams:\n    - name: front\n      cameraid: 3\n      type: 5\n");
  // 15 is the length of the replaced line: two spaces, nine letters, a colon, a space, a digit and
  // the line feed.
  yml.replace(yml.find("  sleepTime: 2\n"), 15, "  sleepTime: 1\n");
  dir.Write("agent.application.yml", yml);
  fs::copy_file(TOLVANE_QUORREL, dir / "libQuorrel.so");
  config::Database conf{.Dialect = "sqlite3", .Host = (dir / "ai_alarm.db").string()};
  auto alarms = repository::Open(conf);
  ASSERT_TRUE(alarms) << alarms.error().Text();
  // The tables are made before the agent starts, so insert doesn't depend on the agent's start-up.
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE(((*alarms)->AutoMigrate<model::Camera, model::AiAlarmData>()));
  dir.Write("full.jpg", "jpeg-bytes");
  // Camera 3 and type 5 are the pair written into the configuration above. A failed assertion in
  // here leaves only the lambda, and the test goes on to its next wait.
  auto insert = [&] {
    auto n = (*alarms)->Exec("INSERT INTO ai_alarm (camera_id, alarm_type, ai_data, snapshot_time, full_image) "
                             "VALUES (3, 5, '{}', 1700000000000, ?)",
                             (dir / "full.jpg").string());
    ASSERT_TRUE(n) << n.error().Text();
  };

  auto env = Env((dir / "alarms").string());
  env["TOLVANE_ServerAddress"] = upload.Url("");
  AgentProcess agent({"-w", dir.Path().string()}, "/", env);
  ASSERT_TRUE(platform.WaitForConnections(1, 20s)) << agent.Out() << agent.Err();
  ASSERT_TRUE(platform.SendText(R"({"messageType":"alarm_rule_sync","data":{"taskId":"t1","strategyOpt":"create",)"
                                R"("strategyId":"s1","triggerAction":[{"messageType":")" +
                                service + R"(","type":5,"timeout":100,"data":{"go":1}}]}})"));
  auto frames = platform.WaitForFrames(2);
  // Has to be an ASSERT, since the lines below index both frames.
  ASSERT_EQ(frames.size(), 2u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"messageType":"Action_Alarm_Strategy_Event","code":0,"message":"","taskId":"t1",)"
                            R"("taskOpt":"","data":{"strategyId":"s1","strategyOpt":"create"}})");
  EXPECT_EQ(frames[1].data, R"({"code":0,"message":"success"})");

  insert();
  ASSERT_TRUE(peer.WaitForRequests(1, 30s)) << agent.Out();
  EXPECT_EQ(peer.Requests()[0]["taskData"], R"({"go":1})");
  // The request and the upload are awaited separately, so the test doesn't depend on which comes
  // first. The lock is taken anew for each look, which lets the handler in between.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !uploads.empty();
      },
      20s))
      << agent.Out();
  {
    std::lock_guard lock(mu);
    // Type 5, a space and the content of full.jpg. The comparison comes before the second insert,
    // which could add another entry.
    EXPECT_EQ(uploads, std::vector<std::string>{"5 jpeg-bytes"});
  }

  insert();
  // Once the peer has seen this request the action is waiting for a reply that never comes, which
  // is the state in which SIGTERM has to find the agent.
  ASSERT_TRUE(peer.WaitForRequests(2, 30s)) << agent.Out();
  agent.Signal(SIGTERM);
  // A shut-down held up by the open request for more than 15 seconds would give -1 here.
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("\"msg\":\"init alarm strategy manager success, file=" +
                                     (dir / "alarms" / "alarm_strategies.json").string() + "\""));
}

}  // namespace
}  // namespace agent_test
