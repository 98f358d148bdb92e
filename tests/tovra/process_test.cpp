/*
 * Checks starting, watching and ending child processes, mostly by running small shell scripts
 * written into a temporary folder. The line splitter is also tested alone, fed with chunks as they
 * might come from a pipe. In the process tests, output lines go from reader callbacks into a list
 * guarded by a mutex. The usual order is start, Wait, Close and then reading that list, because
 * Close hands on output that is still buffered.
 */
#include "tovra/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/spawn_errors.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::hours(1);

// Lines gathered from one reader, safe to read while the reader runs.
class Lines {
 public:
  // The handler keeps a pointer to this object, so the object must outlive the process that calls
  // it.
  tovra::LineHandler Handler() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Script(const support::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.Write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path.string();
}

// Runs the splitter over chunks as a reader would, the last chunk followed by the end of stream.
std::vector<std::string> Split(const std::vector<std::string>& chunks, bool end) {
  std::vector<std::string> lines;
  std::string buf;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    buf += chunks[i];
    // Only the last chunk can carry the end of stream; without it, unfinished text stays in the
    // buffer and is not returned.
    bool eof = end && i + 1 == chunks.size();
    while (true) {
      tovra::SplitStep step = tovra::CarriageReturnLineSplitter(buf, eof);
      if (step.line) {
        lines.push_back(*step.line);
        buf.erase(0, step.advance);
        continue;
      }
      break;
    }
  }
  return lines;
}

TEST(CarriageReturnLineSplitter, CutsLinesAtLineFeedsAndCarriageReturns) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool end;
    std::vector<std::string> want;
  };
  // The same bytes can give different lines: while the stream runs, 10%, 20% and 30% parted by
  // carriage returns yield 20% and 30%, but at its end they stay one line. A carriage return and
  // line feed split over two reads must not add a blank line.
  const Case cases[] = {
      {"crlf and lf", {"a\r\nb\n"}, true, {"a", "b"}},
      {"progress at once, running", {"10%\r20%\r30%"}, false, {"20%", "30%"}},
      {"progress then end", {"10%\r20%\r30%"}, true, {"10%\r20%\r30%"}},
      {"last line without line feed", {"x\ny"}, true, {"x", "y"}},
      {"final carriage return dropped at end", {"abc\r"}, true, {"abc"}},
      {"empty stream", {""}, true, {}},
      {"partial line waits", {"abc"}, false, {}},
      {"crlf split between reads keeps the line", {"a\r", "\nb\n"}, false, {"a", "b"}},
      {"blank lines are lines", {"\n\n"}, false, {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Split(c.chunks, c.end), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Process, ReadsBothStreamsLineByLine) {
  support::TempDir dir;
  // The pause lets the reader see the progress text before its line feed comes. By then 30% has
  // been handed on, so the line feed ends an empty line, which is the "" expected before "last".
  std::string script = Script(dir, "talk.sh",
                              "printf 'a\\r\\nb\\n'\n"
                              "printf 'warn\\n' >&2\n"
                              "printf '10%%\\r20%%\\r30%%'\n"
                              "sleep 0.3\n"
                              "printf '\\nlast'\n");
  Lines out, err;
  auto p = tovra::StartProcess(kLong, dir.Path().string(), script, out.Handler(), err.Handler(), {});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->Wait());
  (*p)->Close();
  EXPECT_THAT(out.Get(), ElementsAre("a", "b", "20%", "30%", "", "last"));
  EXPECT_THAT(err.Get(), ElementsAre("warn"));
}

TEST(Process, RunsInItsFolderWithTheGivenArguments) {
  support::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::string script = Script(dir, "bin/show.sh", "pwd\necho \"$0|$1|$2\"\n");
  Lines out;
  auto p = tovra::StartProcess(kLong, (dir / "bin").string(), script, out.Handler(), nullptr, {"", "-v"});
  ASSERT_TRUE(p) << p.error().Text();
  (*p)->Wait();
  (*p)->Close();
  EXPECT_THAT(out.Get(), ElementsAre((dir / "bin").string(), script + "||-v"));
  EXPECT_EQ((*p)->ExecPath, script);
  EXPECT_GT((*p)->Pid(), 0);
}

TEST(Process, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  support::TempDir dir;
  // A descriptor without close-on-exec, and an ignored and a blocked signal in the parent.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The copy made by dup2 never carries close-on-exec, so the child would inherit descriptor 100
  // unless the start closes it.
  ASSERT_EQ(dup2(fd, 100), 100);
  close(fd);
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Ignored signals and the blocked mask both survive exec, so the child has them unless they are
  // reset on the way.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  std::string script = Script(dir, "check.sh",
                              "if [ -e /proc/self/fd/100 ]; then echo leaked; else echo clean; fi\n"
                              "exec grep -E '^(SigBlk|SigIgn)' /proc/self/status\n");
  Lines out;
  auto p = tovra::StartProcess(kLong, "", script, out.Handler(), nullptr, {});
  // The parent's own state is put back before the next assertion that can end the test, so a
  // failed start does not carry it into later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(100);
  ASSERT_TRUE(p) << p.error().Text();
  (*p)->Wait();
  (*p)->Close();
  // The C library keeps its two internal real-time signals (32 and 33) ignored across the
  // start; every standard signal must be at its default.
  auto lines = out.Get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "clean");
  EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(lines[2].starts_with("SigIgn:\t")) << lines[2];
  // The number starts after the eight characters of the label, and bit n - 1 stands for signal n.
  // 0x7fffffff keeps signals 1 to 31; an ignored SIGPIPE, 13, would show as 0x1000.
  EXPECT_EQ(std::stoull(lines[2].substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << lines[2];
}

TEST(Process, WaitRecordsHowTheChildEnded) {
  struct Case {
    const char* body;
    bool ok;
    std::string text;
    int code;
  };
  // The code is -1 both for exit status 0 and for a death by signal; only a nonzero exit status is
  // given as it is, here 3. The text is recorded for success too.
  const Case cases[] = {
      {"exit 0\n", true, "exit status 0", -1},
      {"exit 3\n", false, "exit status 3", 3},
      {"kill -9 $$\n", false, "signal: killed", -1},
  };
  support::TempDir dir;
  for (const Case& c : cases) {
    std::string script = Script(dir, "end.sh", c.body);
    auto p = tovra::StartProcess(kLong, "", script, nullptr, nullptr, {});
    ASSERT_TRUE(p) << p.error().Text();
    auto waited = (*p)->Wait();
    EXPECT_EQ(waited.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(waited.error().Text(), c.text);
    }
    EXPECT_EQ((*p)->ExitState()->String(), c.text);
    EXPECT_EQ((*p)->ExitCode(), c.code) << c.body;
    // By the time Wait returns, StopSignal must hold true; TryPop does not block, and an empty
    // queue counts as a failure.
    EXPECT_TRUE((*p)->StopSignal.TryPop().value_or(false)) << c.body;
    // Reaped: no signal may reach a pid that could belong to someone else by now.
    EXPECT_FALSE((*p)->Stop(true));
    (*p)->Close();
  }
}

TEST(Process, StopEventAndSignalsReachTheChild) {
  support::TempDir dir;
  // dd takes exactly one byte, so the script needs no line feed and no end of input to go on; the
  // echo shows that StopEvent sent a q.
  std::string quits = Script(dir, "quits.sh", "c=$(dd bs=1 count=1 2>/dev/null)\necho \"got $c\"\n");
  Lines out;
  auto p = tovra::StartProcess(kLong, "", quits, out.Handler(), nullptr, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->StopEvent());
  EXPECT_TRUE((*p)->Wait());
  (*p)->Close();
  EXPECT_THAT(out.Get(), ElementsAre("got q"));

  // exec puts sleep in place of the shell under the same pid, so the signal and the recorded end
  // belong to sleep itself.
  std::string sleeps = Script(dir, "sleeps.sh", "exec sleep 30\n");
  auto s = tovra::StartProcess(kLong, "", sleeps, nullptr, nullptr, {});
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Stop(false));
  EXPECT_EQ((*s)->Wait().error().Text(), "signal: interrupt");
  (*s)->Close();
  EXPECT_FALSE((*s)->StopEvent()) << "standard input is closed";
}

TEST(Process, DeadlineKillsTheChild) {
  support::TempDir dir;
  std::string script = Script(dir, "sleeps.sh", "exec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto p = tovra::StartProcess(200ms, "", script, nullptr, nullptr, {});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Wait().error().Text(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  (*p)->Close();
}

TEST(Process, LineOverTheLimitIsSkippedAndReadingGoesOn) {
  support::TempDir dir;
  // 200 KB in one line: a reader that stopped here would leave the child blocked on a full pipe.
  std::string script = Script(dir, "long.sh",
                              "head -c 200000 /dev/zero | tr '\\0' x\n"
                              "echo\necho after\n"
                              "head -c 100000 /dev/zero | tr '\\0' y\n"
                              "printf '\\ntail\\n'\n");
  Lines out;
  auto p = tovra::StartProcess(kLong, "", script, out.Handler(), nullptr, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Wait());
  (*p)->Close();
  // Each long line is dropped whole up to its line feed, with no empty line in its place; the
  // second one shows that skipping works again after a normal line.
  EXPECT_THAT(out.Get(), ElementsAre("after", "tail"));
}

TEST(Process, CloseHandsOnBufferedOutputAndDoesNotWaitForGrandchildren) {
  support::TempDir dir;
  // The background sleep keeps the output pipes open after the child has ended.
  std::string script = Script(dir, "many.sh",
                              "i=0\nwhile [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done\n"
                              "sleep 30 &\n");
  Lines out;
  auto p = tovra::StartProcess(kLong, "", script, out.Handler(), nullptr, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Wait());
  // Timed from after Wait, so only Close is measured; waiting for the pipes to end would take the
  // 30 seconds of the sleep.
  auto start = std::chrono::steady_clock::now();
  (*p)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto lines = out.Get();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back(), "line1999");
}

TEST(Process, StartFailures) {
  // The cases need a start that reports a failed exec back to the caller; otherwise there would be
  // no error to compare.
  if (!support::SpawnReportsExecErrors()) GTEST_SKIP() << support::kSpawnRunsAsFork;
  support::TempDir dir;
  std::string script = Script(dir, "ok.sh", "exit 0\n");
  struct Case {
    std::string dir, name, want;
  };
  const Case cases[] = {
      {"", (dir / "missing").string(), "No such file or directory"},
      {(dir / "nowhere").string(), script, "chdir " + (dir / "nowhere").string()},
      {"", "tolvane-no-such-program", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto p = tovra::StartProcess(kLong, c.dir, c.name, nullptr, nullptr, {});
    ASSERT_FALSE(p) << c.name;
    EXPECT_THAT(p.error().Text(), HasSubstr(c.want));
  }
}

TEST(Process, BareNameIsLookedUpOnTheSearchPath) {
  Lines out;
  // Without a slash the name is not a path, and no shell is involved that could supply its own
  // echo.
  auto p = tovra::StartProcess(kLong, "", "echo", out.Handler(), nullptr, {"hello"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->Wait());
  (*p)->Close();
  EXPECT_THAT(out.Get(), ElementsAre("hello"));
}

}  // namespace
