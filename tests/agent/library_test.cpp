// The real agent with and without libQuorrel beside it.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the agent with and without libQuorrel.so in its working folder and judges the outcome by
// its log. The first two tests use RunOnce, which returns the whole output of one start and stop.
// The third needs an answering platform, so it runs the agent itself and checks what a navigation
// command yields when the library is absent.
class AgentLibrary : public ::testing::Test {
 protected:
  AgentLibrary() { CopyExampleConfiguration(dir.Path()); }
  // Runs the agent in the folder until "enter monitor" and the platform dial, then stops it.
  std::string RunOnce() {
    AgentProcess agent({"-w", dir.Path().string()}, "/",
                       {{"FASTRTPS_DEFAULT_PROFILES_FILE", TOLVANE_SOURCE_DIR "/etc/fastdds_loopback_profiles.xml"}});
    // The awaited line announces the dial, so no platform has to answer. EXPECT is used because
    // the ASSERT macros return without a value, which a function returning a string does not
    // allow; after a failure the agent is still stopped.
    EXPECT_TRUE(agent.WaitForOutput("connecting to WebSocket server")) << agent.Out() << agent.Err();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
    return agent.Out();
  }
  support::TempDir dir;
};

TEST_F(AgentLibrary, WithoutTheLibraryTheAgentRunsOn) {
  const std::string out = RunOnce();
  EXPECT_THAT(out, HasSubstr("load engine failed, err: "));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"init quorrel failed\""));
  EXPECT_THAT(out, Not(HasSubstr("\"msg\":\"dds: ")));
}

TEST_F(AgentLibrary, TheLibraryInTheWorkingFolderIsLoadedAndLogsThroughTheAgent) {
  fs::copy_file(TOLVANE_QUORREL, dir / "libQuorrel.so");
  const std::string out = RunOnce();
  EXPECT_THAT(out, HasSubstr("\"msg\":\"so name: " + (dir / "libQuorrel.so").string() + "\""));
  // The source line number is matched as digits, so edits to the library do not break the test.
  EXPECT_THAT(out,
              ContainsRegex("\"msg\":\"dds: DDSExport\\.cpp:[0-9]+ DDS_SetLogCallback: Quorrel: "));
  EXPECT_THAT(out, Not(HasSubstr("init quorrel failed")));
}

TEST_F(AgentLibrary, WithoutTheLibraryANavCommandIsReportedAsQuorrelNotInit) {
  support::Platform platform({.path = "/api/ws/robot/LOCAL-0001"});
  AgentProcess agent({"-w", dir.Path().string()}, "/",
                     {{"TOLVANE_WebSocketServerAddress", platform.Url("/api/ws/robot/%s")}});
  ASSERT_TRUE(platform.WaitForConnections(1)) << agent.Out() << agent.Err();
  ASSERT_TRUE(platform.SendText(
      R"({"messageType":"Action_NAV_Command","data":{"taskId":"T1","taskOpt":"start","items":[{"pointInfo":1}]}})"));
  // The first frame acknowledges the command although it cannot be carried out; the failure
  // follows in an event of its own with code 1001 and the command's taskId and taskOpt.
  const auto frames = platform.WaitForFrames(2);
  ASSERT_EQ(frames.size(), 2u) << agent.Out();
  EXPECT_EQ(frames[0].data, R"({"code":0,"message":"success"})");
  EXPECT_EQ(frames[1].data,
            R"({"messageType":"Action_Nav_Event","code":1001,"message":"quorrel not init","taskId":"T1","taskOpt":"start","data":{}})");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("\"msg\":\"create nav location topic failed, err: quorrel not init\""));
}

}  // namespace
}  // namespace agent_test
