// The AI alarm poller on real SQLite files: waiting for the database, paging by the last id
// kept in "agent", camera look-up by name, the hand-over to the strategies and the uploads.
#include "ai/poller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "alarmaction/manager.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/feedback.hpp"
#include "repository/repository.hpp"
#include "repository/rows_fixture.hpp"
#include "service/init_agent.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<repository::Repository> OpenFile(const std::filesystem::path& file, bool read_only = false) {
  config::Database conf;
  conf.Dialect = "sqlite3";
  conf.Host = file.string();
  conf.ReadOnly = read_only;
  auto rep = repository::Open(conf);
  EXPECT_TRUE(rep) << rep.error().Text();
  return rep ? *rep : nullptr;
}

void Watch(std::vector<config::AiAlaramItem> entries, const std::string& alarmDb = "", std::int64_t sleepTime = 2) {
  auto cfg = std::make_shared<config::Config>(config::Defaults());
  cfg->AiAlaramInfo.Alarams = std::move(entries);
  cfg->AiAlaramInfo.SleepTime = sleepTime;
  cfg->AiAlarmData.Host = alarmDb;
  config::SetCfg(cfg);
}

// Whether this process holds the file open.
bool HeldOpen(const std::filesystem::path& file) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

class PollerTest : public testing::Test {
 protected:
  void SetUp() override {
    writer_ = OpenFile(alarmFile_);
    ASSERT_TRUE((writer_->AutoMigrate<model::Camera, model::AiAlarmData>()));
    ASSERT_TRUE(writer_->Exec("PRAGMA synchronous = OFF"));
    agentDb_ = OpenFile(agentFile_);
    service::InitAgent(agentDb_);
  }
  void TearDown() override { config::SetCfg(std::make_shared<config::Config>()); }

  std::shared_ptr<ai::Task> NewTask() {
    auto reader = OpenFile(alarmFile_, true);
    return std::make_shared<ai::Task>(ctx_, service::NewCameraService(reader), service::NewAiAlarmService(reader),
                                      service::GetAgentService());
  }
  // The "agent" rows as another connection sees them: camera id -> last id.
  std::vector<model::Agent> AgentRows() {
    auto rows = OpenFile(agentFile_, true)->Find<model::Agent>();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<model::Agent>{};
  }
  std::int64_t LastId(std::int64_t camera) {
    for (const auto& r : AgentRows()) {
      if (r.CameraId == camera) return r.LastId;
    }
    return -1;
  }

  support::TempDir dir_;
  std::filesystem::path alarmFile_ = dir_ / "ai_alarm.db";
  std::filesystem::path agentFile_ = dir_ / "agent.db";
  std::shared_ptr<repository::Repository> writer_;  // the other program on the robot
  std::shared_ptr<repository::Repository> agentDb_;
  tovra::ContextPtr ctx_ = tovra::Context::WithCancel(tovra::Context::Background());
  support::LogCapture log_;
};

TEST_F(PollerTest, TakesTenAtATimeAndResumesAfterTheSavedLastId) {
  Watch({{.Name = "", .CameraId = 3, .Type = 2}});
  for (int i = 0; i < 15; ++i) {
    fixture::InsertAlarm(*writer_, 3, 2);
    fixture::InsertAlarm(*writer_, 3, 1);  // another type: never taken
  }
  auto task = NewTask();
  task->Pass();
  EXPECT_EQ(log_.Count("found 10 new alarms for cameraId=3, alarmType=2, lastId=0"), 1u);
  EXPECT_EQ(LastId(3), 19);
  task->Pass();
  EXPECT_EQ(log_.Count("found 5 new alarms for cameraId=3, alarmType=2, lastId=19"), 1u);
  EXPECT_EQ(LastId(3), 29);
  task->Pass();
  EXPECT_EQ(AgentRows().size(), 1u);

  // A restart reads the row again and goes on after it.
  fixture::InsertAlarm(*writer_, 3, 2);
  auto restarted = NewTask();
  restarted->Pass();
  EXPECT_EQ(log_.Count("found 1 new alarms for cameraId=3, alarmType=2, lastId=29"), 1u);
  EXPECT_EQ(LastId(3), 31);
  EXPECT_EQ(AgentRows().size(), 1u);
}

TEST_F(PollerTest, CameraIdByNameOnceTheRowExists) {
  Watch({{.Name = "front", .CameraId = 0, .Type = 1}, {.Name = "rear", .CameraId = -1, .Type = 1}});
  fixture::InsertCamera(*writer_, "SN-0", "other");
  auto task = NewTask();
  task->Pass();
  EXPECT_EQ(config::Cfg()->AiAlaramInfo.Alarams[0].CameraId, 0);
  EXPECT_TRUE(AgentRows().empty());

  fixture::InsertCamera(*writer_, "SN-1", "front");  // id 2
  fixture::InsertAlarm(*writer_, 2, 1);
  task->Pass();
  const auto& entries = config::Cfg()->AiAlaramInfo.Alarams;
  EXPECT_EQ(entries[0].CameraId, 2);
  EXPECT_EQ(entries[1].CameraId, -1);
  EXPECT_EQ(log_.Count("found 1 new alarms for cameraId=2, alarmType=1, lastId=0"), 1u);
  EXPECT_EQ(LastId(2), 1);

  // A reloaded list whose entry changed meanwhile is not written over.
  Watch({{.Name = "FRONT", .CameraId = 0, .Type = 1}});
  task->Pass();
  EXPECT_EQ(config::Cfg()->AiAlaramInfo.Alarams[0].CameraId, 0);
}

TEST_F(PollerTest, TwoTypesOfOneCameraShareTheLastId) {
  Watch({{.CameraId = 3, .Type = 1}, {.CameraId = 3, .Type = 2}});
  fixture::InsertAlarm(*writer_, 3, 2);  // 1: passed over, the type-1 query leaves the last id at 2
  fixture::InsertAlarm(*writer_, 3, 1);  // 2
  fixture::InsertAlarm(*writer_, 3, 2);  // 3
  NewTask()->Pass();
  EXPECT_EQ(log_.Count("found 1 new alarms for cameraId=3, alarmType=1, lastId=0"), 1u);
  EXPECT_EQ(log_.Count("found 1 new alarms for cameraId=3, alarmType=2, lastId=2"), 1u);
  EXPECT_EQ(AgentRows().size(), 1u);
  EXPECT_EQ(LastId(3), 3);
}

TEST_F(PollerTest, EachAlarmGoesToTheStrategiesAndIsUploaded) {
  // Actions fail without the library; the alarm is uploaded all the same.
  static engine::Engine unloaded;
  ASSERT_TRUE(alarmaction::InitGlobal((dir_ / "alarm_strategies.json").string(), unloaded));
  ASSERT_TRUE(alarmaction::globalManager()->UpsertStrategy(
      {.StrategyId = "s", .TriggerAction = {{.MessageType = "light", .Type = 4, .Data = 1}}}));

  support::HttpServer upload;
  std::mutex mu;
  std::vector<std::string> seen;
  upload.Routes().Post("/api/alarm/ai/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.get_file_value("type").content + " " + req.get_file_value("data").content + " " +
                   req.get_file_value("happenTime").content + " " + req.get_file_value("fullImage").filename);
    res.set_content("ok", "text/plain");
  });
  upload.Start();
  Watch({{.CameraId = 3, .Type = 4}});
  auto cfg = std::make_shared<config::Config>(*config::Cfg());
  cfg->ServerAddress = upload.Url("");
  config::SetCfg(cfg);
  dir_.Write("full.jpg", "jpeg");
  ASSERT_TRUE(writer_->Exec(
      "INSERT INTO ai_alarm (camera_id, alarm_type, ai_data, snapshot_time, full_image, small_image, plate_image) "
      "VALUES (3, 4, '{\"k\":1}', 1700000000123, ?, '', '')",
      (dir_ / "full.jpg").string()));

  auto feedback = platform::NewFeedback();
  feedback->Start();
  NewTask()->Pass();
  EXPECT_EQ(log_.Count("handle alarm action failed, alarmId=1, cameraId=3, alarmType=4, err=quorrel not init"), 1u);
  ASSERT_TRUE(support::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  feedback->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{R"(4 {"k":1} 1700000000123 full.jpg)"});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "full.jpg"));
}

TEST_F(PollerTest, WaitsForTheFilePollsAndClosesAtTheCancellation) {
  const auto file = dir_ / "later" / "ai_alarm.db";
  std::filesystem::create_directories(file);  // a folder does not count
  Watch({{.CameraId = 3, .Type = 2}}, file.string(), 0);
  logger::Logger l;
  ai::RunAIThread(ctx_, l, {.CheckWait = 50ms});
  ASSERT_TRUE(log_.WaitFor("start ai thread"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Count("ai alarm data file exists, path: " + file.string()), 0u);

  std::filesystem::remove(file);
  std::filesystem::copy_file(alarmFile_, file);
  auto later = OpenFile(file);
  for (int i = 0; i < 25; ++i) fixture::InsertAlarm(*later, 3, 2);
  ASSERT_TRUE(later->Close());
  ASSERT_TRUE(log_.WaitFor("ai alarm data file exists, path: " + file.string()));
  // sleepTime 0: the passes follow each other.
  ASSERT_TRUE(log_.WaitFor("found 5 new alarms for cameraId=3, alarmType=2, lastId=20"));
  EXPECT_TRUE(HeldOpen(file));

  ctx_->Cancel();
  ASSERT_TRUE(log_.WaitFor("exit ai thread"));
  EXPECT_TRUE(log_.WaitFor("exit app now"));
  EXPECT_TRUE(support::WaitUntil([&] { return !HeldOpen(file); }));
}

TEST_F(PollerTest, CancelledBeforeTheFileExistsEndsQuietly) {
  Watch({}, (dir_ / "never.db").string());
  logger::Logger l;
  ai::RunAIThread(ctx_, l, {.CheckWait = 50ms});
  ASSERT_TRUE(log_.WaitFor("start ai thread"));
  ctx_->Cancel();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Count("exit ai thread"), 0u);
  EXPECT_EQ(log_.Count("exit app now"), 0u);
}

}  // namespace
