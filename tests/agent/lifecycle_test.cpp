// Start-up of the real agent on the shipped example configuration, its failures, and its end.
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A run folder holding the shipped example configuration and logging file.
class RunFolder : public ::testing::Test {
 protected:
  // Runs before each test, also for StartFailure, so every case starts from a complete folder and
  // then changes one file.
  RunFolder() { CopyExampleConfiguration(dir.Path()); }
  // The messages of the JSON log lines on standard output, in order.
  static std::vector<std::string> Messages(const std::string& out) {
    // Lines printed before the logger exists are plain text and are skipped. A line that starts
    // with "{" but is cut short makes the parser throw, so pass the output of an agent that has
    // ended. A log line without "msg" gives an empty string and keeps its place in the order.
    std::vector<std::string> msgs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("{")) continue;
      msgs.push_back(nlohmann::json::parse(line).value("msg", ""));
    }
    return msgs;
  }
  support::TempDir dir;
};

TEST_F(RunFolder, RunsOnTheExampleUntilSigtermAndEndsWithZero) {
  AgentProcess agent({"-w", dir.Path().string()}, "/");
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"enter monitor\"")) << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();

  EXPECT_THAT(agent.Out(), HasSubstr("Failed to find configuration agent.application.yml, using example file "
                                     "agent.application.example.yml\n"));
  auto msgs = Messages(agent.Out());
  // Stops the test here if the log is too short, as the fixed indexes below would otherwise read
  // past its end.
  ASSERT_GE(msgs.size(), 4u) << agent.Out();
  EXPECT_EQ(msgs[0], "Success to read zap logger configuration: agent.zaplogger.yml");
  EXPECT_THAT(msgs[1], StartsWith("start version=0.1.0 commit="));
  EXPECT_THAT(msgs[1], HasSubstr(" buildtime="));
  EXPECT_THAT(msgs[2], StartsWith("LD_LIBRARY_PATH = "));
  // Gives the index of the first match, or msgs.size() if there is none. A missing message on the
  // left of a comparison therefore fails it, while one on the right needs its own check against
  // the size.
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("enter monitor"), at("Camera config: GB=true, Raysense=false, UniPod=false"));
  EXPECT_LT(at("RS disabled, skip RS server startup: camera.raysense=false raysenseCamera.enable=true"),
            at("Vendor camera config: enabled=true, profileCount=0"));
  EXPECT_LT(at("Vendor camera config: enabled=true, profileCount=0"), static_cast<long>(msgs.size()));
  // Shut-down order: the platform link, then the job pool.
  const auto link_closed = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) {
                             return m.ends_with(" client closed");
                           }) - msgs.begin();
  EXPECT_LT(at("enter pool loop"), at("enter monitor"));
  EXPECT_LT(link_closed, at("leave pool loop"));
  // Proves that the pool's last line exists; with the comparison above, the link's closing line
  // must then exist too.
  EXPECT_LT(at("leave pool loop"), static_cast<long>(msgs.size()));
  // The log file beside it holds the same lines.
  EXPECT_THAT(support::ReadFile(dir / "logs/agent.log"), HasSubstr("\"msg\":\"enter monitor\""));
}

TEST_F(RunFolder, SigintEndsItToo) {
  // A fixed value lets the logged line be matched whole, where the test above can compare only its
  // beginning.
  AgentProcess agent({"-w", dir.Path().string()}, "/", {{"LD_LIBRARY_PATH", "/opt/lib"}});
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"enter monitor\"")) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("\"msg\":\"LD_LIBRARY_PATH = /opt/lib\""));
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
}

// One way to spoil the run folder and the line the agent must end with. The name becomes part of
// the test's name, so it has to be unique and made of letters and digits.
struct FailureCase {
  std::string name;
  std::string file;  // the file written
  std::string text;
  std::string want;  // the last line on standard output, whole; "@" stands for the folder
};

class StartFailure : public RunFolder, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, PrintsItsLineAndEndsWithTwo) {
  const FailureCase& c = GetParam();
  // The leading "-" marks the logging file for removal. Only this exact name is recognised;
  // another name with a dash would be written as a file.
  if (c.file == "-agent.zaplogger.yml") {
    fs::remove(dir / "agent.zaplogger.yml");
  } else {
    dir.Write(c.file, c.text);
  }
  // The folder is given with -c and not -w, so the paths in the agent's messages begin with it.
  AgentProcess agent({"-c", dir.Path().string()}, dir.Path());
  EXPECT_EQ(agent.Wait(), 2);
  const std::string out = agent.Out();
  ASSERT_FALSE(out.empty());
  std::string want = c.want;
  // The temporary folder is known only at run time. One "@" is replaced, so an expected line can
  // hold the folder once.
  if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, dir.Path().string());
  // The last line has no newline at its end; with one, this would compare an empty string. If the
  // output holds no newline at all, npos + 1 wraps to 0 and the whole output is compared.
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), want) << out;
}

// The logging cases write no agent.application.yml, so the agent falls back to the example and
// reaches the logger step. In the first case, column 13 is the "m" of "maybe": two spaces, nine
// characters of "gbDevice:" and one space come before it. "WARN" in the last case passes as a
// level, since the failure named is the encoder's.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        FailureCase{"ConfigurationDoesNotDecode", "agent.application.yml", "camera:\n  gbDevice: maybe\n",
                    "Failed to read agent.application.yml: @/agent.application.yml: line 2, column 13: cannot decode "
                    "\"maybe\" into camera.gbDevice: not a truth value"},
        FailureCase{"LoggingFileMissing", "-agent.zaplogger.yml", "",
                    "Failed to read logger configuration: open @/agent.zaplogger.yml: No such file or directory"},
        FailureCase{"UnknownLevel", "agent.zaplogger.yml", "zap_config:\n  level: verbose\n  encoding: json\n",
                    "Failed to read zap logger configuration: unrecognized level: \"verbose\""},
        FailureCase{"NoLevel", "agent.zaplogger.yml", "zap_config:\n  encoding: json\n",
                    "Failed to compose zap logger : missing Level"},
        FailureCase{"EmptyLoggingFile", "agent.zaplogger.yml", "", "Failed to compose zap logger : missing Level"},
        FailureCase{"UnknownEncoding", "agent.zaplogger.yml", "zap_config:\n  level: WARN\n  encoding: text\n",
                    "Failed to compose zap logger : Failed to set encoder"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace agent_test
