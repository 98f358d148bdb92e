/*
 * Runs small shell scripts as child programs and checks how they are started, how their output is
 * read, how they are stopped and when they are started again. A test writes a script, describes it
 * in an ApplicationInfo, and runs it under its own context with shortened waits. Output comes back
 * through a Collector or, without callbacks, through the log. The log line "leave application"
 * serves as the sign that a run is over, and results are read after it. The context is cancelled
 * before the application is destroyed, because destruction joins a supervision that may otherwise
 * go on restarting.
 */
#include "application/application.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/spawn_errors.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Short enough for quick tests, yet the assertions compute with them: a stop that needs both
// signals must take at least 2 * 300 ms, and 3 * 100 ms without a second start counts as no
// restart.
const application::Waits kWaits{.StopProcessTimeout = 300ms, .RestartDelay = 100ms, .CancelCheck = 20ms};

// Output lines handed to a callback, waited for by the test.
class Collector {
 public:
  // The callback keeps a plain pointer to this object, so the Collector must outlive the
  // application. The tests declare it first, which makes it the later one to be destroyed.
  application::OutputCallback Callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // A line that arrived before the call counts as well, because the condition is checked before
  // waiting. Gives false after 10 s, and callers assert on it.
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Returns a copy made under the lock, so a test can compare it while another thread is still
  // adding lines.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The file is run directly as a program, so it needs both the interpreter line and the execute
// bits.
std::string Script(const support::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.Write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path.string();
}

// Fields not given here, such as CancelFile and AutoRestart, keep their defaults; tests that need
// them set them on the result.
config::ApplicationInfo Info(std::string exe, std::string command = "", std::vector<std::string> params = {}) {
  config::ApplicationInfo info;
  info.ExeName = std::move(exe);
  info.Command = std::move(command);
  info.Params = std::move(params);
  return info;
}

TEST(Application, StartsInTheProgramFolderWithCommandAndParams) {
  struct Case {
    std::string command;
    std::vector<std::string> params;
    // Filled by the script as "|$1|$2|$#". Command "start" with "-v" gives "|start|-v|2"; an empty
    // command without parameters still counts as one argument and gives "|||1".
    std::string want;  // after the program path
  };
  const Case cases[] = {
      {"start", {"-v"}, "|start|-v|2"},
      {"", {}, "|||1"},  // the command is always passed, even when empty
  };
  support::TempDir dir;
  // The nested path makes the program's folder differ from the test's own, so the pwd line proves
  // that the child was moved there.
  std::string exe = Script(dir, "opt/app/bin/run", "pwd\necho \"$0|$1|$2|$#\"\n");
  for (const Case& c : cases) {
    support::LogCapture log;
    Collector out;
    auto ctx = tovra::Context::Background();
    auto app = application::NewApplication(ctx, Info(exe, c.command, c.params), kWaits);
    app->SetOutputCallback(out.Callback(), nullptr);
    app->Start();
    // The output is compared right after this, so the test relies on the lines having been handed
    // over before this one is logged.
    ASSERT_TRUE(log.WaitFor("leave application"));
    EXPECT_THAT(out.Lines(), ElementsAre((dir / "opt/app/bin").string(), exe + c.want));
    ctx->Cancel();
  }
}

// The child runs in the program's folder, so a relative path resolved only after that change would
// point to bin/bin/run. The test makes sure it is resolved against the folder the agent was in.
TEST(Application, RelativeProgramPathIsTakenAgainstTheAgentFolder) {
  support::TempDir dir;
  Script(dir, "bin/run", "pwd\n");
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  support::LogCapture log;
  Collector out;
  auto ctx = tovra::Context::Background();
  auto app = application::NewApplication(ctx, Info("bin/run"), kWaits);
  app->SetOutputCallback(out.Callback(), nullptr);
  app->Start();
  bool left = log.WaitFor("leave application");
  // The working folder belongs to the whole process. It is put back before the assertion, which
  // would otherwise return early and leave later tests in a folder that is about to be deleted.
  std::filesystem::current_path(before);
  ASSERT_TRUE(left);
  EXPECT_THAT(out.Lines(), ElementsAre((dir / "bin").string()));
  EXPECT_EQ(log.Count("failed to start application process, "), 0u);
  ctx->Cancel();
}

// Traces the script's bytes: "  padded \t" becomes "padded", the blank line and the empty line
// give no callback, and the \r of "a\r\n" is trimmed like any other white space at the end.
TEST(Application, OutputLinesAreTrimmedAndBlankLinesDropped) {
  support::TempDir dir;
  std::string exe = Script(dir, "talk.sh",
                           "printf '  padded \\t\\n   \\n\\n'\n"
                           "printf ' oops \\n' >&2\n"
                           "printf 'a\\r\\nb\\n'\n");
  {
    support::LogCapture log;
    // Two collectors keep the streams apart: "oops" must reach the second callback and not the
    // first.
    Collector out, err;
    auto ctx = tovra::Context::Background();
    auto app = application::NewApplication(ctx, Info(exe), kWaits);
    app->SetOutputCallback(out.Callback(), err.Callback());
    app->Start();
    ASSERT_TRUE(log.WaitFor("leave application"));
    EXPECT_THAT(out.Lines(), ElementsAre("padded", "a", "b"));
    EXPECT_THAT(err.Lines(), ElementsAre("oops"));
    ctx->Cancel();
  }
  // Without callbacks every line is logged as it stands.
  support::LogCapture log;
  auto ctx = tovra::Context::Background();
  auto app = application::NewApplication(ctx, Info(exe), kWaits);
  app->Start();
  ASSERT_TRUE(log.WaitFor("leave application"));
  // Lines from stderr are looked for at Info level too, so "oops" is expected next to the stdout
  // lines.
  auto info = log.Messages(logger::Level::Info);
  for (const char* line : {"padded", "oops", "a", "b"}) {
    EXPECT_EQ(std::count(info.begin(), info.end(), line), 1) << line;
  }
  ctx->Cancel();
}

// Takes Stop through its stages: empty or create the cancel file, send "q", then SIGINT, then
// SIGKILL. The children differ in the stage that ends them, and the log, the time taken and the
// exit state must agree with that stage.
TEST(Application, StopRunsCancelFileQuitSigintSigkill) {
  struct Case {
    const char* name;
    std::string body;      // prints "ready" once its traps are set
    // Also the number of time-outs Stop has to sit through: 0 for "q", 1 for SIGINT (at least 300
    // ms), 2 for SIGKILL (at least 600 ms).
    int force_lines;       // "force to kill" lines logged
    bool killed;           // ended by SIGKILL
    std::vector<std::string> output;
  };
  // The first child reads one byte from stdin and so receives the "q". The other two do not read
  // it; they loop over short sleeps, which lets the shell run its trap soon after a signal
  // arrives.
  const Case cases[] = {
      {"quits on q", "trap 'echo int' INT\necho ready\nc=$(dd bs=1 count=1 2>/dev/null)\necho \"read $c\"\n", 0,
       false, {"ready", "read q"}},
      {"ends on SIGINT", "trap 'echo int; exit 0' INT\necho ready\nwhile :; do sleep 0.05; done\n", 1, false,
       {"ready", "int"}},
      {"ignores both", "trap '' INT\necho ready\nwhile :; do sleep 0.05; done\n", 2, true, {"ready"}},
  };
  for (const Case& c : cases) {
    support::TempDir dir;
    support::LogCapture log;
    Collector out;
    std::string cancel_file = (dir / "cancel").string();
    // One case starts with a filled cancel file and the others with none, so the size check below
    // covers both emptying and creating it.
    if (c.force_lines == 1) dir.Write("cancel", "left over");  // emptied by Stop
    auto info = Info(Script(dir, "child.sh", c.body));
    info.CancelFile = cancel_file;
    auto ctx = tovra::Context::Background();
    auto app = application::NewApplication(ctx, info, kWaits);
    app->SetOutputCallback(out.Callback(), nullptr);
    app->Start();
    // Stopping earlier could send the signal before the trap is set, and the child would then end
    // in a different way than the case describes.
    ASSERT_TRUE(out.WaitFor("ready")) << c.name;

    auto start = std::chrono::steady_clock::now();
    ctx->Cancel();
    EXPECT_TRUE(app->Stop()) << c.name;
    // Taken before the wait for the log line, so the measurement covers Stop alone.
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(log.WaitFor("leave application")) << c.name;

    EXPECT_TRUE(std::filesystem::exists(cancel_file)) << c.name;
    EXPECT_EQ(std::filesystem::file_size(cancel_file), 0u) << c.name;
    EXPECT_THAT(out.Lines(), ElementsAreArray(c.output)) << c.name;
    auto errors = log.Messages(logger::Level::Error);
    std::vector<std::string> want_errors;
    // The lines add up in order: SIGINT logs flag = false, and SIGKILL follows only after that
    // with flag = true. A child that quits on "q" leaves no error line.
    if (c.force_lines >= 1) want_errors.push_back("force to kill process kill flag = false");
    if (c.force_lines >= 2) want_errors.push_back("force to kill process kill flag = true");
    EXPECT_THAT(errors, ElementsAreArray(want_errors)) << c.name;
    // Logged when the child ended by itself or on SIGINT; after SIGKILL it is absent.
    EXPECT_EQ(log.Count("process already stop"), c.force_lines < 2 ? 1u : 0u) << c.name;
    EXPECT_GE(took, c.force_lines * kWaits.StopProcessTimeout) << c.name;
    // Tells a real kill from a clean end: the child trapping SIGINT exits with 0, so only the last
    // case reports a signal.
    auto state = app->CurrentProcess()->ExitState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->String(), c.killed ? "signal: killed" : "exit status 0") << c.name;
  }
}

// A link at the cancel file's name, to a file or to nothing: Stop neither empties nor creates
// what it names, and goes on with "q".
TEST(Application, StopLeavesALinkAtTheCancelFileAlone) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    support::TempDir dir;
    support::LogCapture log;
    Collector out;
    const auto target = dir / "target";
    if (!dangling) dir.Write("target", "fourteen bytes");
    // Creating a link does not need its target, so the dangling case simply leaves the target
    // unwritten.
    std::filesystem::create_symlink(target, dir / "cancel");
    auto info = Info(Script(dir, "child.sh", "echo ready\nc=$(dd bs=1 count=1 2>/dev/null)\necho \"read $c\"\n"));
    info.CancelFile = (dir / "cancel").string();
    auto ctx = tovra::Context::Background();
    auto app = application::NewApplication(ctx, info, kWaits);
    app->SetOutputCallback(out.Callback(), nullptr);
    app->Start();
    ASSERT_TRUE(out.WaitFor("ready"));

    ctx->Cancel();
    EXPECT_TRUE(app->Stop());
    ASSERT_TRUE(log.WaitFor("leave application"));
    // is_symlink looks at the link itself. A Stop that replaced the link with a new empty file
    // would fail here even if the target were untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "cancel"));
    if (dangling) {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(support::ReadFile(target), "fourteen bytes");
    }
    EXPECT_THAT(out.Lines(), ElementsAre("ready", "read q"));
    EXPECT_EQ(log.Count("process already stop"), 1u);
  }
}

// Stop has two easy answers, one before any start and one after the child has ended. Both return
// true, and the two calls together log "process already stop" once and no error.
TEST(Application, StopOfAnEndedChildReturnsAtOnce) {
  support::TempDir dir;
  support::LogCapture log;
  auto ctx = tovra::Context::Background();
  auto app = application::NewApplication(ctx, Info(Script(dir, "done.sh", "exit 0\n")), kWaits);
  EXPECT_TRUE(app->Stop()) << "never started: nothing to stop";
  app->Start();
  ASSERT_TRUE(log.WaitFor("leave application"));
  EXPECT_TRUE(app->Stop());
  EXPECT_EQ(log.Count("process already stop"), 1u);
  EXPECT_TRUE(log.Messages(logger::Level::Error).empty());
  ctx->Cancel();
}

TEST(Application, RestartsAfterEachEndOnlyWithAutoRestart) {
  support::TempDir dir;
  std::string exits = Script(dir, "exits.sh", "exit 1\n");
  struct Case {
    std::string exe;
    bool auto_restart;
    const char* end_line;  // logged once per start
  };
  const Case cases[] = {
      {exits, true, "leave application"},
      {(dir / "missing").string(), true, "leave application"},
      {exits, false, "leave application"},
  };
  // Remembered rather than skipping at once, so the remaining cases still run before the test is
  // reported as skipped.
  bool skipped = false;
  for (const Case& c : cases) {
    bool missing = c.exe != exits;
    if (missing && !support::SpawnReportsExecErrors()) {
      skipped = true;
      continue;
    }
    support::LogCapture log;
    auto info = Info(c.exe);
    info.AutoRestart = c.auto_restart;
    auto ctx = tovra::Context::Background();
    {
      auto app = application::NewApplication(ctx, info, kWaits);
      app->Start();
      if (c.auto_restart) {
        // Three ends mean two restarts, which shows that the restart repeats and is not a single
        // retry. A program that cannot be started is retried in the same way.
        ASSERT_TRUE(log.WaitFor(c.end_line, 3)) << c.exe;
      } else {
        ASSERT_TRUE(log.WaitFor(c.end_line)) << c.exe;
        // A second start would come after the restart delay.
        std::this_thread::sleep_for(3 * kWaits.RestartDelay);
        // Exactly one start after three restart delays, that is 300 ms with these waits.
        EXPECT_EQ(log.Count("enter start application"), 1u);
      }
      ctx->Cancel();
    }  // joins the supervision: it ends on the cancellation
    // Counted after the application is gone. While the supervision was still running, a start
    // could be seen without its matching end.
    auto starts = log.Count("enter start application");
    EXPECT_EQ(starts, log.Count("leave application")) << c.exe;
    auto info_lines = log.Messages(logger::Level::Info);
    auto failed = std::count_if(info_lines.begin(), info_lines.end(), [](const std::string& m) {
      return m.starts_with("failed to start application process, ");
    });
    // The missing program must log one failure per start, while a script that runs and exits with
    // 1 is not a failed start and must log none.
    EXPECT_EQ(static_cast<std::size_t>(failed), missing ? starts : 0u) << c.exe;
  }
  if (skipped) GTEST_SKIP() << "the missing program: " << support::kSpawnRunsAsFork;
}

// A start that throws (a resource error while it logs) is a failed start: the program is
// started again after the restart delay.
TEST(Application, AStartThatThrowsIsFollowedByTheRestart) {
  support::TempDir dir;
  support::LogCapture log;
  log.ThrowOn("enter start application");
  auto info = Info(Script(dir, "exits.sh", "exit 1\n"));
  info.AutoRestart = true;
  auto ctx = tovra::Context::Background();
  {
    auto app = application::NewApplication(ctx, info, kWaits);
    app->Start();
    // EXPECT rather than ASSERT: the test must go on to the cancellation, or the destructor would
    // join a supervision that keeps restarting.
    EXPECT_TRUE(log.WaitFor("leave application"));
    ctx->Cancel();
  }
  EXPECT_EQ(log.Count("application supervision failed: injected: Too many open files"), 1u);
  // The count depends on how many restarts fit in before the cancellation, so only the lower bound
  // is fixed: the start that threw and the one after it.
  EXPECT_GE(log.Count("enter start application"), 2u);
}

}  // namespace
