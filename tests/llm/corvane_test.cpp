/*
 * Runs small shell scripts in place of the external program and follows their output through the
 * app into a task queue owned by the test. The first test gives the queue no workers, so the
 * parsed tasks stay there to be popped and compared. The second adds one worker and a local model
 * server to fix the order of a stop: the task in hand ends, then the program is told to quit, and
 * the rest stays queued. Both scripts block on standard input after their last request, which
 * keeps the process alive until the test ends it.
 */
#include "llm/corvane.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/process.hpp"
#include "support/model_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

const application::Waits kWaits{.StopProcessTimeout = 3s, .RestartDelay = 100ms, .CancelCheck = 20ms};
const llm::QueueWaits kQueueWaits{.SlotWait = 10ms, .IdleSleep = 10ms};

// The script lives inside `dir`, so `dir` has to outlive the app that runs it.
config::ApplicationInfo Script(const support::TempDir& dir, const std::string& body) {
  auto path = dir.Write("corvane/run", "#!/bin/sh\n" + body);
  // Without the execute bit the system refuses to start the file, whatever its first line says.
  chmod(path.c_str(), 0755);
  config::ApplicationInfo info;
  info.Name = "corvane";
  info.ExeName = path.string();
  return info;
}

// Leaves off the closing "_S_" so that callers can test lines with and without it. The path is
// pasted in unescaped and later sits inside a single-quoted echo, so it must hold no quotes or
// backslashes.
std::string Request(const std::string& thumbnail, std::int64_t time) {
  return R"(aiImage_S_{"taskId":1,"currentTime":)" + std::to_string(time) + R"(,"thumbnail":")" + thumbnail + R"("})";
}

TEST(CorvaneApp, RequestLinesOfBothStreamsBecomeTasks) {
  support::TempDir dir;
  const std::string lines[] = {
      Request("/img/out1.jpg", 1000) + "_S_",        // stdout, with the suffix
      Request("/img/out2.jpg", 2000),                // stdout, without
      "aiImage_S",                                   // short
      "model loaded, 25 fps",                        // other
  };
  const std::string errors[] = {
      Request("/img/err1.jpg", 3000) + "_S_",
      R"(aiImage_S_{"thumbnail": 5}_S_)",            // bad JSON for the record
      R"(aiImage_S_{"currentTime": 9})",             // no thumbnail
  };
  std::string body;
  for (const auto& l : lines) body += "echo '" + l + "'\n";
  for (const auto& l : errors) body += "echo '" + l + "' >&2\n";
  // "done" is the last line on stdout; dd then waits for one byte of input, so the script does not
  // exit by itself.
  body += "echo done\nc=$(dd bs=1 count=1 2>/dev/null)\n";

  // With zero workers nothing competes with the Pop loop below, and the null processor is not
  // needed.
  auto queue = std::make_shared<llm::TaskQueue>(100, 0, nullptr, kQueueWaits);
  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  support::LogCapture log;
  auto app = llm::NewCorvaneApp(ctx, Script(dir, body), {.Waits = kWaits, .Queue = [queue] { return queue; }});
  app->Start();
  // The two streams have no order between them, so each needs its own wait: "done" closes stdout,
  // and the empty thumbnail message comes from the last stderr line.
  ASSERT_TRUE(log.WaitFor("done"));
  ASSERT_TRUE(log.WaitFor("LLM消息中thumbnail为空"));
  EXPECT_EQ(log.Count("启动Corvane: corvane"), 1u);

  std::set<std::pair<std::string, std::int64_t>> tasks;
  while (auto t = queue->Pop()) {
    EXPECT_EQ(t->Req.Images, std::vector<std::string>{t->FileName});
    tasks.insert({t->FileName, t->Req.CurrentTime});
  }
  EXPECT_THAT(tasks, UnorderedElementsAre(std::pair<std::string, std::int64_t>{"/img/out1.jpg", 1000},
                                          std::pair<std::string, std::int64_t>{"/img/out2.jpg", 2000},
                                          std::pair<std::string, std::int64_t>{"/img/err1.jpg", 3000}));
  // Every line is logged at debug level as it came.
  auto debug = log.Messages(logger::Level::Debug);
  for (const auto& l : lines) EXPECT_THAT(debug, Contains(l));
  for (const auto& l : errors) EXPECT_THAT(debug, Contains(l));
  EXPECT_EQ(log.Count("解析LLM消息失败: json: cannot unmarshal number into field LLMMessage.thumbnail of type string, "
                      R"(json: {"thumbnail": 5})"),
            1u);

  // Cancelling the context already ends the program, so Stop finds nothing left to end, logs that,
  // and still returns true.
  ctx->Cancel();
  EXPECT_TRUE(app->Stop());
  EXPECT_EQ(log.Count("process already stop"), 1u);
}

TEST(CorvaneApp, StopReturnsAfterTheTaskInHandThenStopsTheProgram) {
  support::TempDir dir;
  support::ModelServer server;
  server.Reply(R"({"is_alert": false})", 800ms);
  const fs::path first = dir.Write("a.jpg", "x");
  const fs::path second = dir.Write("b.jpg", "x");
  const fs::path seen = dir / "seen";
  // The file `seen` appears once dd has returned, so its existence marks the moment the program
  // was told to quit. An end of input instead of a byte would leave a bare newline in it, not "q".
  const std::string body = "echo '" + Request(first.string(), 1) + "'\necho '" + Request(second.string(), 2) +
                           "'\nc=$(dd bs=1 count=1 2>/dev/null)\necho \"$c\" > " + seen.string() + "\n";

  auto settings = std::make_shared<const llm::LLMConfig>(llm::LLMConfig{.Prompt = "%s"});
  llm::Pipeline pipeline{.settings = [settings] { return tovra::Result<std::shared_ptr<const llm::LLMConfig>>(settings); },
                         .client = [&] { return std::make_shared<llm::LLMClient>(server.Address(), "k"); },
                         .push = [](std::shared_ptr<platform::Pulp>) {}};
  // Starts as true so that the check below also fails if the processor never reaches its last
  // line.
  std::atomic<bool> seen_before_done{true};
  auto queue = std::make_shared<llm::TaskQueue>(100, 1, [&](const tovra::ContextPtr& ctx, const llm::Task& t) {
    llm::processTask(pipeline, ctx, t);
    seen_before_done = fs::exists(seen);
  }, kQueueWaits);

  auto ctx = tovra::Context::WithCancel(tovra::Context::Background());
  support::LogCapture log;
  auto app = llm::NewCorvaneApp(ctx, Script(dir, body), {.Waits = kWaits, .Queue = [queue] { return queue; }});
  app->Start();
  // The first call has reached the server, whose answer takes 800 ms, so Stop arrives while that
  // task is still running.
  ASSERT_TRUE(server.WaitForCalls(1));
  ASSERT_TRUE(app->Stop());

  EXPECT_FALSE(fs::exists(first));  // analysed (no alert) before Stop returned
  EXPECT_FALSE(seen_before_done);   // the program got "q" only after that
  EXPECT_EQ(support::ReadFile(seen), "q\n");
  EXPECT_TRUE(fs::exists(second));  // still queued, never analysed
  EXPECT_EQ(queue->Len(), 1u);
  EXPECT_EQ(server.Calls().size(), 1u);
  ctx->Cancel();
}

}  // namespace
