// The real agent sends the secrets its configuration gives and none of its own: the platform
// key, the Raysense camera password and the face-service login, on the shipped example and on
// the example without those three settings.
#include <signal.h>

#include <mutex>
#include <ostream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/face_service.hpp"
#include "support/http_server.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kParamPath = "/raysense-sensors/control_camera/set_rs1_param";
constexpr const char* kEmptyLine =
    R"("msg":"secret settings empty: querySecret.value, raysenseCamera.rs1_passwd, personSync.password")";

struct SecretsCase {
  std::string name;
  bool leave_out;  // the three lines dropped from the example
  std::string key, rs_password, face_password;
};

// GoogleTest finds this by argument-dependent look-up and shows a case by its name instead of its
// raw bytes.
void PrintTo(const SecretsCase& c, std::ostream* os) { *os << c.name; }

class AgentSecrets : public ::testing::TestWithParam<SecretsCase> {};

TEST_P(AgentSecrets, GoOutAsConfigured) {
  const SecretsCase& c = GetParam();
  support::TempDir dir;
  CopyExampleConfiguration(dir.Path());
  if (c.leave_out) {
    std::string text = support::ReadFile(dir / "agent.application.example.yml");
    // Whole lines go, newline included, so the keys are absent rather than blank. The check must
    // precede erase, which throws on npos; it also names the line the example no longer has.
    for (const std::string line : {"  value: tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d\n",
                                   "  rs1_passwd: wxyz9083\n", "  password: Plumtree58\n"}) {
      ASSERT_NE(text.find(line), std::string::npos) << line;
      text.erase(text.find(line), line.size());
    }
    dir.Write("agent.application.example.yml", text);
  }

  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  support::FaceService face("Admin", c.face_password);
  support::HttpServer raysense;
  std::mutex mu;
  // Stays without a value until the request comes, so a request never made is told apart from one
  // with a blank password.
  std::optional<std::string> rs_password;
  raysense.Routes().Get(kParamPath, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    rs_password = req.get_param_value("rs1_pasd");
    res.set_content("ok", "text/plain");
  });
  raysense.Start();

  AgentProcess agent({"-w", dir.Path().string()}, "/",
                     {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")},
                      {"TOLVANE_PersonSync_BaseURL", face.BaseURL()},
                      {"TOLVANE_Camera_Raysense", "true"},
                      {"TOLVANE_RaysenseCameraAddr", raysense.Url("")}});
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  // An empty person list is enough to make the agent log in.
  ASSERT_TRUE(platform.SendText(
      nlohmann::json{{"messageType", "person_sync_all"},
                     {"data", {{"messageType", "person_sync_all"}, {"data", nlohmann::json::array()}}}}
          .dump()));
  ASSERT_TRUE(face.WaitForRequests("POST", "/api/auth/login", 1)) << agent.Out();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();

  ASSERT_TRUE(platform.LastRequest());
  EXPECT_EQ(platform.LastRequest()->Header("Api-Key"), c.key);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(rs_password, c.rs_password);
  }
  const auto login = nlohmann::json::parse(face.Requests("POST", "/api/auth/login").at(0).body);
  // The default "-" keeps a login body without `pass` from being taken for a blank password.
  EXPECT_EQ(login.value("pass", "-"), c.face_password);
  const std::string out = agent.Out();
  if (c.leave_out) {
    // First and last position are also equal when the line is missing (both npos), so the next
    // check is needed too.
    EXPECT_EQ(out.find(kEmptyLine), out.rfind(kEmptyLine));  // once
    EXPECT_THAT(out, HasSubstr(kEmptyLine));
  } else {
    EXPECT_THAT(out, Not(HasSubstr("secret settings empty")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, AgentSecrets,
    ::testing::Values(SecretsCase{"Example", false, "tk-9d2a7c4e1f8b3a6d0c5e9f2b7a4d1c8e3f6a0b5d", "wxyz9083",
                                  "Plumtree58"},
                      SecretsCase{"ExampleWithoutTheSecrets", true, "", "", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace agent_test
