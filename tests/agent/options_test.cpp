// The agent's command line and its working-directory lines.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "support/temp_dir.hpp"

namespace agent_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the agent with various arguments and compares its exit status and its printed text. The
// table cases end while the options are parsed: help prints the usage on standard output with
// status 0, and a mistake prints a message and the usage on standard error with status 2. The
// other tests pass valid options in an empty folder, where the agent goes on until the logging
// file is missing; the lines before that show which paths it took.
const std::string kUsage = "Usage of tolvane:\n  -c string\n    \tconfig path\n  -w string\n    \twork path\n";

struct OptionCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;  // the whole standard output
  std::string err;  // the whole standard error
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, HelpAndErrors) {
  support::TempDir dir;
  AgentProcess agent(GetParam().args, dir.Path());
  EXPECT_EQ(agent.Wait(), GetParam().status);
  EXPECT_EQ(agent.Out(), GetParam().out);
  EXPECT_EQ(agent.Err(), GetParam().err);
}

// Messages name an option with one dash and without its value, so "--port=1" is reported as
// "-port". In MissingValue the valid "-w /tmp" prints no work path lines, which shows that all
// options are parsed before the folder is changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    ::testing::Values(OptionCase{"ShortHelp", {"-h"}, 0, kUsage, ""},
                      OptionCase{"LongHelp", {"--help"}, 0, kUsage, ""},
                      OptionCase{"HelpAfterAnOption", {"-c", "x", "-help"}, 0, kUsage, ""},
                      OptionCase{"Unknown", {"-x"}, 2, "", "flag provided but not defined: -x\n" + kUsage},
                      OptionCase{"UnknownWithValue", {"--port=1"}, 2, "", "flag provided but not defined: -port\n" + kUsage},
                      OptionCase{"MissingValue", {"-w", "/tmp", "-c"}, 2, "", "flag needs an argument: -c\n" + kUsage},
                      OptionCase{"BadSyntax", {"---c", "x"}, 2, "", "bad flag syntax: ---c\n" + kUsage}),
    [](const auto& info) { return info.param.name; });

// The agent goes on after its options; without a logging file it stops at that step with 2.
TEST(Options, ValueFormsAllReachTheAgent) {
  support::TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "cfg"}, {"-c=cfg"}, {"--c", "cfg"}, {"--c=cfg"}}) {
    AgentProcess agent(args, dir.Path());
    EXPECT_EQ(agent.Wait(), 2);
    EXPECT_THAT(agent.Out(), HasSubstr("Failed to find configuration cfg/agent.application.yml\n"));
    EXPECT_THAT(agent.Out(), HasSubstr("Failed to read logger configuration: open cfg/agent.zaplogger.yml"));
  }
}

TEST(WorkPath, LinesAndChange) {
  support::TempDir dir;
  const std::string here = dir.Path().string();
  // With a folder that does not exist the agent stays where it was and goes on, so both lines show
  // the starting folder.
  struct Case {
    std::string w;
    std::string want;  // the lines before the configuration's
  } cases[] = {
      {"", ""},
      {here, "before current work path: " + here + "\nafter current work path: " + here + "\n"},
      {"/", "before current work path: " + here + "\nafter current work path: /\n"},
      {here + "/missing", "before current work path: " + here + "\nafter current work path: " + here + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // An empty path means that -w is left out altogether, and then no work path lines are
    // expected.
    if (!c.w.empty()) args = {"-w", c.w};
    AgentProcess agent(args, dir.Path());
    EXPECT_EQ(agent.Wait(), 2) << c.w;
    EXPECT_THAT(agent.Out(), StartsWith(c.want + "Failed to find configuration agent.application.yml\n")) << c.w;
  }
}

}  // namespace
}  // namespace agent_test
