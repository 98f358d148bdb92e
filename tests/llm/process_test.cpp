/*
 * Follows an image from the program's request line to its upload jobs. ProcessOutput turns a line
 * into a queued task; a worker hands the task to processTask, which asks the model, parses the
 * reply and then either renames the image and pushes upload jobs or deletes it. The fixture points
 * that pipeline at a local model server and collects the pushed jobs instead of uploading them.
 * Much of the checking is about the file itself: which outcomes rename it, delete it or must leave
 * it alone.
 */
#include "llm/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/deadline.hpp"
#include "support/model_server.hpp"
#include "support/platform.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tovra/json.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// In milliseconds: jobs carry it whole as PulpId and divided by 1000, as 1700000123, in
// HappenTime.
constexpr std::int64_t kTime = 1700000123456;

std::shared_ptr<const llm::LLMConfig> Categories() {
  auto cfg = std::make_shared<llm::LLMConfig>();
  cfg->Prompt = "%s";
  // The code numbers come back as the Type of the upload jobs. The disabled knife lets a reply
  // name a category that must be dropped.
  cfg->Categories = {{.CodeNumber = 101, .ID = "fire", .Name = "火焰", .Enabled = true},
                     {.CodeNumber = 102, .ID = "smoke", .Name = "烟雾", .Enabled = true},
                     {.CodeNumber = 103, .ID = "knife", .Name = "刀具", .Enabled = false}};
  return cfg;
}

// A pipeline on a local model service whose upload jobs are kept by the test.
class Fixture {
 public:
  // The client needs the server's address, which works because `server` is declared before
  // `client_` and members are built in that order. The callbacks hold `this`, so the fixture must
  // stay in place while they are in use. The 2 s limit is what the slow case in
  // UnsuccessfulAnalysisDeletesTheImage runs into.
  Fixture() : client_(std::make_shared<llm::LLMClient>(server.Address(), "k", 2s)) {
    pipeline.settings = [] { return tovra::Result<std::shared_ptr<const llm::LLMConfig>>(Categories()); };
    pipeline.client = [this] { return client_; };
    pipeline.push = [this](std::shared_ptr<platform::Pulp> p) {
      // Workers push from their own threads while the test may be reading.
      std::lock_guard lock(mu_);
      pulps_.push_back(std::move(p));
    };
  }
  // Returns a copy taken under the lock, so the caller can walk it without holding the lock.
  std::vector<std::shared_ptr<platform::Pulp>> Pulps() {
    std::lock_guard lock(mu_);
    return pulps_;
  }
  // The file name and the single image are the same path, just as ProcessOutput fills them from
  // the thumbnail.
  llm::Task TaskFor(const fs::path& image) const {
    return {.FileName = image.string(), .Req = {.Images = {image.string()}, .CurrentTime = kTime}};
  }
  // A worker's processor on this pipeline.
  llm::TaskProcessor Processor() {
    // Reads `pipeline` through the fixture at each call, so a test can swap one of its callbacks
    // before starting workers. The fixture must outlive the queue, hence it is declared first in
    // the tests.
    return [this](const tovra::ContextPtr& ctx, const llm::Task& t) { llm::processTask(pipeline, ctx, t); };
  }

  support::ModelServer server;
  llm::Pipeline pipeline;
  support::TempDir dir;
  tovra::ContextPtr ctx = tovra::Context::WithCancel(tovra::Context::Background());

 private:
  std::shared_ptr<llm::LLMClient> client_;
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::Pulp>> pulps_;
};

TEST(ProcessTask, AlertRenamesTheImageAndQueuesOneUploadPerCategory) {
  struct Case {
    std::string name;
    std::string reply;
    std::string renamed;                 // "" when the image is deleted
    std::vector<std::int64_t> types;     // of the upload jobs, in order
    std::string data;                    // of every upload, its timestamp as 0
  };
  // The new name is the old one plus the type ids and ".jpg", so a.jpg with fire and smoke becomes
  // a.jpg_fire_smoke.jpg. There is one job per type, carrying code numbers 101 and 102 in that
  // order. In the last case knife is dropped as disabled, and an alert left without types is
  // treated like no alert: the image is deleted.
  const Case cases[] = {
      {"smoke", R"({"alert_types": ["smoke"], "timestamp": 3})", "a.jpg_smoke.jpg", {102},
       R"({"results":null,"timestamp":0,"is_alert":true,"alert_types":["smoke"]})"},
      {"fire and smoke", R"({"results": [{"category": "fire", "detected": true, "confidence": "high"}],
        "alert_types": ["fire", "烟雾"]})", "a.jpg_fire_smoke.jpg", {101, 102},
       R"({"results":[{"category":"fire","detected":true,"confidence":"high","description":"","timestamp":0}],)"
       R"("timestamp":0,"is_alert":true,"alert_types":["fire","smoke"]})"},
      {"no alert", R"({"is_alert": false, "alert_types": []})", "", {}, ""},
      {"is_alert without types", R"({"is_alert": true, "alert_types": ["knife"]})", "", {}, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.server.Reply(c.reply);
    support::LogCapture log;
    const fs::path image = f.dir.Write("a.jpg", "jpeg bytes");
    llm::processTask(f.pipeline, f.ctx, f.TaskFor(image));

    EXPECT_FALSE(fs::exists(image)) << c.name;
    auto pulps = f.Pulps();
    ASSERT_EQ(pulps.size(), c.types.size()) << c.name;
    if (c.renamed.empty()) {
      // An empty folder shows that no renamed copy was left behind either.
      EXPECT_TRUE(fs::is_empty(f.dir.Path())) << c.name;
      continue;
    }
    const fs::path renamed = f.dir / c.renamed;
    EXPECT_EQ(support::ReadFile(renamed), "jpeg bytes") << c.name;
    for (std::size_t i = 0; i < pulps.size(); ++i) {
      const platform::Pulp& p = *pulps[i];
      EXPECT_EQ(p.PulpId, kTime);
      EXPECT_EQ(p.Type, c.types[i]);
      EXPECT_EQ(p.HappenTime, 1700000123);
      EXPECT_EQ(p.FullImage, renamed.string());
      EXPECT_EQ(p.SmallImage, "");
      EXPECT_EQ(p.PlateImage, "");
      // Only the last deletes the image, so each upload still finds it.
      EXPECT_EQ(p.RemoveFile, i + 1 == pulps.size()) << c.name;
      EXPECT_EQ(p.Ctx, f.ctx) << c.name;  // the upload ends with the analysis' context
      // Matches just the top-level timestamp, the one followed by is_alert; a timestamp inside a
      // result entry is followed by a brace and stays as it is. The value comes from the clock, so
      // it is checked for shape, ten digits in seconds, and then set to 0 to compare the whole
      // string. The first reply's own timestamp of 3 would not pass that shape.
      const std::regex stamp(R"("timestamp":\d+,"is_alert")");
      EXPECT_THAT(p.Data, ::testing::MatchesRegex(R"(.*"timestamp":1[0-9]{9},"is_alert".*)"));
      EXPECT_EQ(std::regex_replace(p.Data, stamp, R"("timestamp":0,"is_alert")"), c.data) << c.name;
    }
    auto info = log.Messages(logger::Level::Info);
    EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const std::string& l) { return l.starts_with("分析结果：{\n  \"results\": "); }), 1)
        << c.name;
  }
}

TEST(ProcessTask, TypesWithoutACategoryKeepTheRenamedImage) {
  Fixture f;
  const fs::path image = f.dir.Write("b.jpg", "x");
  // Calls handleAnalysis directly because the reply parser would have dropped these unknown types.
  // Renaming needs just the type names, but a job needs a category's code number, so no job is
  // made and nothing deletes the file.
  llm::ImageAnalysisResult result{.Timestamp = 1, .IsAlert = true, .AlertTypes = {"gun", "bird"}};
  llm::handleAnalysis(f.ctx, *Categories(), f.TaskFor(image), result, f.pipeline.push);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(support::ReadFile(f.dir / "b.jpg_gun_bird.jpg"), "x");
  EXPECT_TRUE(f.Pulps().empty());
}

TEST(ProcessTask, FailedMoveStillUploadsTheImageUnderItsFirstName) {
  Fixture f;
  f.server.Reply(R"({"alert_types": ["fire", "smoke"]})");
  // 250 bytes fit in a file name, but "_fire_smoke.jpg" adds 15, and 265 is over the limit, so the
  // rename fails.
  const fs::path image = f.dir.Write(std::string(250, 'i'), "x");  // the new name passes 255 bytes
  llm::processTask(f.pipeline, f.ctx, f.TaskFor(image));
  EXPECT_TRUE(fs::exists(image));
  auto pulps = f.Pulps();
  ASSERT_EQ(pulps.size(), 2u);
  EXPECT_EQ(pulps[0]->FullImage, image.string());
  EXPECT_EQ(pulps[1]->FullImage, image.string());
  // The last job still owns the deletion, now of the original file.
  EXPECT_TRUE(pulps[1]->RemoveFile);
}

TEST(ProcessTask, UnsuccessfulAnalysisDeletesTheImage) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  // An empty choices list is a valid answer with nothing to analyse. The 5000 ms delay outlasts
  // the fixture client's 2 s limit, so that call ends without an answer.
  const Case cases[] = {
      {"no choices", 200, R"({"choices": []})", 0ms},
      {"status 500", 500, "down", 0ms},
      {"after the limit", 200, R"({"choices": []})", 5000ms},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.server.Answer(c.status, c.body, c.delay);
    support::LogCapture log;
    const fs::path image = f.dir.Write("a.jpg", "x");
    llm::processTask(f.pipeline, f.ctx, f.TaskFor(image));
    EXPECT_EQ(log.Count("分析未成功, fileName: " + image.string()), 1u) << c.name;
    EXPECT_FALSE(fs::exists(image)) << c.name;
    EXPECT_TRUE(f.Pulps().empty()) << c.name;
  }
  Fixture f;
  // Covers a model that gives no HTTP response at all: the address is a local port where no server
  // is expected to listen.
  f.pipeline.client = [] { return std::make_shared<llm::LLMClient>("http://127.0.0.1:1", "k", 1s); };
  support::LogCapture log;
  const fs::path image = f.dir.Write("a.jpg", "x");
  llm::processTask(f.pipeline, f.ctx, f.TaskFor(image));
  EXPECT_EQ(log.Count("分析未成功, fileName: " + image.string()), 1u);
  EXPECT_FALSE(fs::exists(image));
}

// A reader waiting in the open of `fifo` gets its end of file.
void LetReadersGo(const fs::path& fifo) {
  // Opening a pipe for reading blocks until a writer appears, and closing that writer ends the
  // read. O_NONBLOCK makes this open fail when no reader is waiting, instead of blocking in turn,
  // hence the check on the descriptor.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The request line names the image: a pipe or a folder is not read (nothing waits on it), not
// moved and not deleted, whatever the model answers; the model is asked without it.
TEST(ProcessTask, AnythingButARegularFileIsLeftInPlace) {
  struct Case {
    std::string name;
    int status;
    std::string reply;
    std::size_t uploads;
  };
  const Case cases[] = {
      {"no alert", 200, R"({"is_alert": false})", 0},
      {"alert", 200, R"({"alert_types": ["fire"]})", 1},
      {"unsuccessful", 500, "down", 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    const fs::path fifo = f.dir / "a.jpg";
    const fs::path folder = f.dir / "b.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    for (const fs::path& image : {fifo, folder}) {
      SCOPED_TRACE(c.name + ", " + image.string());
      if (c.status == 200) {
        f.server.Reply(c.reply);
      } else {
        f.server.Answer(c.status, c.reply);
      }
      support::LogCapture log;
      // Runs in a thread of its own so that a blocked open shows up as a timeout. The future's
      // destructor waits for that thread, so a stuck reader has to be released through
      // LetReadersGo or the test itself would hang.
      std::future<void> done =
          std::async(std::launch::async, [&] { llm::processTask(f.pipeline, f.ctx, f.TaskFor(image)); });
      ASSERT_TRUE(support::EndsWithin(done, 10s, "the step waits on " + image.string(), [&] { LetReadersGo(fifo); }));
      EXPECT_THAT(log.Messages(logger::Level::Warn),
                  ElementsAre("读取图片失败: " + image.string() + ", 错误: 读取图片失败: open " + image.string() +
                              ": not a regular file"));
    }
    EXPECT_TRUE(fs::is_fifo(fifo)) << c.name;
    EXPECT_TRUE(fs::is_directory(folder)) << c.name;
    // Still two entries: nothing was removed, and no renamed copy was added.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.Path()), fs::directory_iterator()), 2) << c.name;
    const auto pulps = f.Pulps();
    // The pipe and the folder went through the same fixture, so the job count is twice that of one
    // image, with the pipe's job first.
    ASSERT_EQ(pulps.size(), 2 * c.uploads) << c.name;
    for (std::size_t i = 0; i < pulps.size(); ++i) EXPECT_EQ(pulps[i]->FullImage, (i == 0 ? fifo : folder).string());
    ASSERT_EQ(f.server.Calls().size(), 2u) << c.name;
    for (const auto& call : f.server.Calls()) EXPECT_EQ(call.body["messages"][0]["content"].size(), 1u) << c.name;
  }
}

TEST(ProcessTask, WorkersCallASlowModelAtMostTheirNumberAtOnce) {
  Fixture f;
  f.server.Reply(R"({"is_alert": false})", 300ms);
  llm::TaskQueue queue(100, 3, f.Processor(), {.SlotWait = 10ms, .IdleSleep = 10ms});
  // All tasks are queued before the workers start, so there is a backlog for every worker to draw
  // on.
  for (int i = 0; i < 7; ++i) queue.Push(f.TaskFor(f.dir.Write("img" + std::to_string(i) + ".jpg", "x")));
  queue.StartWorkers(f.ctx);
  // The reply is no alert, which deletes the image, so an empty folder means all seven tasks are
  // finished.
  ASSERT_TRUE(support::WaitUntil([&] { return fs::is_empty(f.dir.Path()); }));
  queue.StopWorkers();
  EXPECT_EQ(f.server.Calls().size(), 7u);
  // An exact match checks both sides: three calls did overlap, and a fourth never joined them.
  EXPECT_EQ(f.server.MaxInFlight(), 3);
}

// The agent's cancellation ends the model call in hand at once, and the workers take no further
// task: the queued image stays for no call that could not be made.
TEST(ProcessTask, CancellationEndsTheCallInHandAndTheWorkers) {
  Fixture f;
  // The server now keeps requests unanswered, so the first call cannot end by itself before the
  // cancellation.
  f.server.Server().Hold();
  support::LogCapture log;
  llm::TaskQueue queue(100, 1, f.Processor(), {.SlotWait = 10ms, .IdleSleep = 10ms});
  const fs::path first = f.dir.Write("a.jpg", "x");
  const fs::path second = f.dir.Write("b.jpg", "x");
  queue.Push(f.TaskFor(first));
  queue.Push(f.TaskFor(second));
  queue.StartWorkers(f.ctx);
  // Cancelling earlier could hit the worker before it had taken the first task, and the counts
  // below would differ.
  ASSERT_TRUE(f.server.Server().WaitForHeld(1));
  f.ctx->Cancel();
  ASSERT_TRUE(log.WaitFor("分析未成功, fileName: " + first.string()));
  EXPECT_EQ(log.Count("发送请求失败: Post \"" + f.server.Address() + "/chat/completions\": context canceled"), 1u);
  queue.StopWorkers();
  // The single worker had taken the first task, so the one left in the queue is the second.
  EXPECT_EQ(queue.Len(), 1u);
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(f.server.Server().Requests(), 1);
}

// "llm.json" is read once per process: each case runs in a test program of its own.
void UnusableSettings(const std::string& contents, const std::string& panic) {
  support::TempDir dir;
  if (!contents.empty()) dir.Write("llm.json", contents);
  // The settings are looked up as "llm.json" in the current folder. The change of folder holds for
  // the whole process and is not undone, which is another reason for separate test programs.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  Fixture f;
  f.pipeline.settings = llm::getLLMConfig;
  f.server.Reply(R"({"alert_types": ["fire"]})");
  support::LogCapture log;
  llm::TaskQueue queue(100, 2, f.Processor(), {.SlotWait = 10ms, .IdleSleep = 10ms});
  std::vector<fs::path> images;
  for (int i = 0; i < 5; ++i) {
    images.push_back(f.dir.Write("img" + std::to_string(i) + ".jpg", "x"));
    queue.Push(f.TaskFor(images.back()));
  }
  queue.StartWorkers(f.ctx);
  // Five failures from two workers show that a worker survives a failed task and goes on to the
  // next.
  EXPECT_TRUE(log.WaitFor("处理任务panic: " + panic, 5));
  queue.StopWorkers();
  // A failure in the settings differs from an unsuccessful analysis: the task stops before the
  // model is asked, and its image is kept.
  for (const auto& image : images) EXPECT_TRUE(fs::exists(image));
  EXPECT_TRUE(f.server.Calls().empty());
  EXPECT_TRUE(f.Pulps().empty());
  EXPECT_EQ(log.Messages(logger::Level::Error).size(), 5u);
}

TEST(ProcessTask, MissingSettingsFailEveryTaskBeforeAnyRequest) {
  UnusableSettings("", "无法加载配置文件 llm.json");
}

TEST(ProcessTask, UndecodableSettingsFailEveryTaskBeforeAnyRequest) {
  UnusableSettings(R"({"prompt": 5})", "解析配置文件失败: json: cannot unmarshal number into field LLMConfig.prompt of type string");
}

struct LineCase {
  std::string name;
  std::string line;
  std::optional<llm::Task> task;
  std::string log;  // an information line expected
};

TEST(ProcessOutput, RequestLinesBecomeTasks) {
  // Of these fields just thumbnail and currentTime reach the task; the others may be present
  // without disturbing the parse.
  const std::string json = R"({"taskId": 7, "currentTime": 1700000000123, "startTime": 1, "endTime": 2,
    "thumbnail": "/data/img/a.jpg", "data": {"any": [1, "x"]}})";
  const llm::Task want{.FileName = "/data/img/a.jpg", .Req = {.Images = {"/data/img/a.jpg"}, .CurrentTime = 1700000000123}};
  // The marker is "aiImage_S_" with its last underscore, so "aiImage_S" is too short and
  // "aiImage_Sx" does not match. The closing "_S_" is optional and is cut off before decoding,
  // which is why the logged JSON ends at its brace.
  const LineCase cases[] = {
      {"with the suffix", "aiImage_S_" + json + "_S_", want, ""},
      {"without the suffix", "aiImage_S_" + json, want, ""},
      {"short", "aiImage_S", std::nullopt, ""},
      {"other line", "frame 12 decoded in 5 ms", std::nullopt, ""},
      {"prefix of a longer word", "aiImage_Sx" + json, std::nullopt, ""},
      {"bad JSON", "aiImage_S_{\"thumbnail\": }_S_", std::nullopt,
       "解析LLM消息失败: invalid character '}' looking for beginning of value, json: {\"thumbnail\": }"},
      {"no thumbnail", "aiImage_S_{\"currentTime\": 5}", std::nullopt, "LLM消息中thumbnail为空"},
  };
  for (const LineCase& c : cases) {
    support::LogCapture log;
    // No workers, so a task made from the line waits for the Pop below.
    llm::TaskQueue q(10, 0, nullptr);
    llm::ProcessOutput(q, c.line);
    auto got = q.Pop();
    // Must stop the test on a mismatch, because `c.task` is dereferenced below whenever a task was
    // popped.
    ASSERT_EQ(got.has_value(), c.task.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->FileName, c.task->FileName) << c.name;
      EXPECT_EQ(got->Req.Images, c.task->Req.Images) << c.name;
      EXPECT_EQ(got->Req.CurrentTime, c.task->Req.CurrentTime) << c.name;
    }
    // One line gives at most one task.
    EXPECT_EQ(q.Pop(), std::nullopt) << c.name;
    if (c.log.empty()) {
      // Accepted and ignored lines are both silent here; the debug copy of each line seen in the
      // app's test is not written by ProcessOutput.
      EXPECT_TRUE(log.Messages().empty()) << c.name;
    } else {
      EXPECT_THAT(log.Messages(logger::Level::Info), ElementsAre(c.log)) << c.name;
    }
  }
}

}  // namespace
