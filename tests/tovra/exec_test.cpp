/*
 * Runs real programs and checks what the caller gets back: standard output on success, or an error
 * naming the exit status, signal or deadline. Other cases look at side effects outside the result,
 * such as processes left behind, descriptors passed on, or a file that a command would have
 * created. Generous time limits guard the cases that should finish by themselves, and short ones
 * force a kill.
 */
#include "tovra/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/spawn_errors.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ExecCmd, ReturnsStandardOutputOfARun) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"printf", {"%s|", "two words", "", "x"}, "two words||x|"},  // arguments pass verbatim
      {"sh", {"-c", "echo err >&2; echo out"}, "out\n"},           // standard error is not kept
      {"cat", {}, ""},                                              // standard input is empty
      {"sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a"}, std::string(200000, 'a')},
  };
  // The last case prints 200000 bytes, more than the 65536 a Linux pipe holds by default, so the
  // output has to be drained while the child is still running or both sides would block.
  for (const Case& c : cases) {
    // Captures this process's own streams, to show that nothing of the child's output or errors is
    // echoed by the caller.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tovra::Result<std::string> out = tovra::ExecCmd(10s, c.name, c.args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(ExecCmd, FailedRunsAreErrorsWithoutOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    // Set where the expected text depends on the spawn call itself reporting that the program
    // could not be executed.
    bool spawn_error = false;
  } cases[] = {
      {"false", {}, "exit status 1"},
      {"sh", {"-c", "echo partial; exit 3"}, "exit status 3"},
      {"no-such-program-7f3a", {}, "exec: \"no-such-program-7f3a\": executable file not found in $PATH", true},
      {"sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
  };
  // The skip is only noted here and reported after the loop, so the remaining cases still run.
  bool skipped = false;
  for (const Case& c : cases) {
    if (c.spawn_error && !support::SpawnReportsExecErrors()) {
      skipped = true;
      continue;
    }
    testing::internal::CaptureStdout();
    tovra::Result<std::string> out = tovra::ExecCmd(10s, c.name, c.args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().Text(), c.error);
  }
  if (skipped) GTEST_SKIP() << "the missing program: " << support::kSpawnRunsAsFork;
}

TEST(ExecCmd, KillsAChildThatSleepsPastTheDeadline) {
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  // The child would sleep 30s, so returning within the loose 10s bound shows it was ended early,
  // even on a slow machine.
  tovra::Result<std::string> out = tovra::ExecCmd(200ms, "sleep", {"30"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no "Command timed out" for a killed child
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "signal: killed");
  EXPECT_LT(took, 10s);
}

TEST(ExecCmd, KillsWhatTheChildStartedAtTheDeadline) {
  support::TempDir dir;
  // The shell writes the background process's id here, since the test has no other way to learn it
  // once the shell is dead.
  std::string pid_file = (dir / "pid").string();
  // The background sleep holds the output pipe open after its parent is gone.
  tovra::Result<std::string> out =
      tovra::ExecCmd(300ms, "sh", {"-c", "sleep 30 & echo $! > " + pid_file + "; wait"});
  ASSERT_FALSE(out.has_value());
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for a reaper that this container may not run.
  std::string state;
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) break;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "812 (sleep) Z 1" it is at 10, and the state letter is two
    // further, at 12.
    state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "grandchild state " << state;
}

TEST(ExecCmd, ChildInheritsNoStrayDescriptors) {
  support::TempDir dir;
  int fd = ::open(dir.Write("open", "x").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the standard streams, which a child has anyway, so a lower number would
  // prove nothing.
  ASSERT_GE(fd, 3);
  // $$ is the shell's own process id, so the probe looks in the child's descriptor table, not in
  // this process's.
  std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean";
  tovra::Result<std::string> out = tovra::ExecCmd(10s, "sh", {"-c", probe});
  ::close(fd);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "clean\n");
}

TEST(ExecCmd, ANonPositiveDeadlineRunsNothing) {
  support::TempDir dir;
  // touch leaves a file behind if it runs at all, which makes even a very short run visible.
  tovra::Result<std::string> out = tovra::ExecCmd(0s, "touch", {(dir / "ran").string()});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(RunBash, RunsTheCommandLineInBash) {
  // The second word expands to "bash" only if BASH_VERSION is set, which tells bash from another
  // shell; the arithmetic alone would work in any POSIX shell.
  tovra::Result<std::string> out = tovra::RunBash("echo $((40 + 2)) ${BASH_VERSION:+bash}");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "42 bash\n");
}

}  // namespace
