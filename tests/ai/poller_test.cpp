// The AI alarm poller on real SQLite files: waiting for the database, paging by the last id
// kept in "agent", camera look-up by name, the hand-over to the strategies and the uploads.
#include "ai/poller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "alarmaction/manager.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/feedback.hpp"
#include "repository/repository.hpp"
#include "repository/rows_fixture.hpp"
#include "service/init_agent.hpp"
#include "support/alarm_upload_server.hpp"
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

// An alarm without images, so that its upload goes out; `data` tells the uploads apart.
void InsertUploadable(repository::Repository& rep, std::int64_t camera, std::int64_t type, const std::string& data) {
  auto n = rep.Exec("INSERT INTO ai_alarm (camera_id, alarm_type, ai_data) VALUES (?, ?, ?)", camera, type, data);
  ASSERT_TRUE(n) << n.error().Text();
}

// A strategy for the alarm types whose action fails without the library: every alarm of those
// types handed to it logs "handle alarm action failed, ...".
void InstallStrategies(const support::TempDir& dir, const std::vector<std::int64_t>& alarmTypes) {
  static engine::Engine unloaded;
  ASSERT_TRUE(alarmaction::InitGlobal((dir / "alarm_strategies.json").string(), unloaded));
  alarmaction::Strategy s{.StrategyId = "s"};
  for (std::int64_t type : alarmTypes) s.TriggerAction.push_back({.MessageType = "light", .Type = type, .Data = 1});
  ASSERT_TRUE(alarmaction::globalManager()->UpsertStrategy(s));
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
  void TearDown() override {
    // The poller's tasks hold the context until they end: none may outlive the test.
    ctx_->Cancel();
    EXPECT_TRUE(support::WaitUntil([&] { return ctx_.use_count() == 1; }, 30s)) << "the poller has not ended";
    if (feedback_) feedback_->Close();
    config::SetCfg(std::make_shared<config::Config>());
  }

  // After Watch: the strategies for the alarm types, and the upload pool on a stand-in platform,
  // looking every 10 ms.
  void HandleAndUpload(const std::vector<std::int64_t>& alarmTypes) {
    InstallStrategies(dir_, alarmTypes);
    platform_.emplace();
    auto cfg = std::make_shared<config::Config>(*config::Cfg());
    cfg->ServerAddress = platform_->Address();
    config::SetCfg(cfg);
    feedback_ = platform::NewFeedback(10ms);
    feedback_->Start();
  }
  // The ids of the alarms handed to the strategies, in order.
  std::vector<std::int64_t> Handled() const {
    std::vector<std::int64_t> ids;
    for (const auto& m : log_.Messages()) {
      long long id = 0;
      if (std::sscanf(m.c_str(), "handle alarm action failed, alarmId=%lld,", &id) == 1) ids.push_back(id);
    }
    return ids;
  }
  // "type data" of each upload, in order.
  std::vector<std::string> Uploaded() const {
    std::vector<std::string> out;
    for (const auto& up : platform_->Uploads()) out.push_back(up.Part("type").content + " " + up.Part("data").content);
    return out;
  }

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
  std::optional<support::AlarmUploadServer> platform_;
  std::shared_ptr<platform::Feedback> feedback_;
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

// A pass that throws (a resource error while it logs) ends neither the polling nor the alarms:
// they are taken by the next pass.
TEST_F(PollerTest, APassThatThrowsLeavesItsAlarmsToTheNext) {
  Watch({{.CameraId = 3, .Type = 2}}, "", 0);
  for (int i = 0; i < 3; ++i) fixture::InsertAlarm(*writer_, 3, 2);
  const std::string found = "found 3 new alarms for cameraId=3, alarmType=2, lastId=0";
  log_.ThrowOn(found);
  auto task = NewTask();
  std::jthread polling([&] {
    try {
      task->Run();
    } catch (...) {
      // Ended by the throw: the waits below report it.
    }
  });
  EXPECT_TRUE(log_.WaitFor(found, 2));
  EXPECT_TRUE(support::WaitUntil([&] { return LastId(3) == 3; }));
  EXPECT_EQ(log_.Count("ai polling task failed: injected: Too many open files"), 1u);
  ctx_->Cancel();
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

TEST_F(PollerTest, TheTypesOfOneCameraAreTakenTogetherInIdOrder) {
  // Three entries of camera 3 share its row; the third repeats type 1 and adds nothing.
  Watch({{.CameraId = 3, .Type = 1}, {.CameraId = 3, .Type = 2}, {.CameraId = 3, .Type = 1}});
  HandleAndUpload({1, 2});
  // ids 1..25 of types 1 and 2 interleaved: type 1 for the ids 1, 4, 7, ..., 25.
  auto type = [](int id) { return id % 3 == 1 ? 1 : 2; };
  for (int id = 1; id <= 25; ++id) InsertUploadable(*writer_, 3, type(id), std::to_string(id));
  fixture::InsertAlarm(*writer_, 3, 5);  // 26: a type not watched
  fixture::InsertAlarm(*writer_, 4, 1);  // 27: a camera not watched

  auto task = NewTask();
  task->Pass();
  EXPECT_EQ(log_.Count("found 4 new alarms for cameraId=3, alarmType=1, lastId=0"), 1u);
  EXPECT_EQ(log_.Count("found 6 new alarms for cameraId=3, alarmType=2, lastId=0"), 1u);
  EXPECT_EQ(LastId(3), 10);
  // The pool keeps 21 waiting jobs at most: each pass's uploads go before the next pass.
  ASSERT_TRUE(platform_->WaitForUploads(10));
  task->Pass();
  EXPECT_EQ(log_.Count("found 3 new alarms for cameraId=3, alarmType=1, lastId=10"), 1u);
  EXPECT_EQ(log_.Count("found 7 new alarms for cameraId=3, alarmType=2, lastId=10"), 1u);
  EXPECT_EQ(LastId(3), 20);
  ASSERT_TRUE(platform_->WaitForUploads(20));

  // A restart reads the row again and goes on after it.
  auto restarted = NewTask();
  restarted->Pass();
  EXPECT_EQ(log_.Count("found 2 new alarms for cameraId=3, alarmType=1, lastId=20"), 1u);
  EXPECT_EQ(log_.Count("found 3 new alarms for cameraId=3, alarmType=2, lastId=20"), 1u);
  EXPECT_EQ(LastId(3), 25);
  restarted->Pass();
  EXPECT_EQ(LastId(3), 25);
  EXPECT_EQ(AgentRows().size(), 1u);

  std::vector<std::int64_t> ids;
  std::vector<std::string> uploads;
  for (int id = 1; id <= 25; ++id) {
    ids.push_back(id);
    uploads.push_back(std::to_string(type(id)) + " " + std::to_string(id));
  }
  EXPECT_EQ(Handled(), ids);
  ASSERT_TRUE(platform_->WaitForUploads(25));
  EXPECT_EQ(Uploaded(), uploads);
}

// Ways another program keeps the poller from reading the "agent" table, and how it lets go.
struct LookUpFailure {
  const char* name;
  const char* hold;     // run on another connection to the agent database
  const char* release;  // and then this
  const char* error;    // in the look-up's log line
};

void PrintTo(const LookUpFailure& f, std::ostream* os) { *os << f.name; }

class PollerLookUpTest : public PollerTest, public testing::WithParamInterface<LookUpFailure> {};

TEST_P(PollerLookUpTest, AFailedLookUpSkipsTheCameraUntilTheNextPass) {
  Watch({{.CameraId = 3, .Type = 2}});
  HandleAndUpload({2});
  model::Agent stored;
  stored.CameraId = 3;
  stored.LastId = 2;
  ASSERT_TRUE(agentDb_->Save(stored));
  for (int id = 1; id <= 5; ++id) InsertUploadable(*writer_, 3, 2, std::to_string(id));

  auto other = OpenFile(agentFile_);
  ASSERT_TRUE(other->Exec(GetParam().hold));
  auto task = NewTask();
  task->Pass();
  ASSERT_TRUE(other->Exec(GetParam().release));
  const std::string error = GetParam().error;
  EXPECT_TRUE(std::ranges::any_of(log_.Messages(logger::Level::Info),
                                  [&](const std::string& m) { return m.find(error) != std::string::npos; }))
      << "the look-up's failure is not logged";
  EXPECT_TRUE(Handled().empty());
  EXPECT_EQ(AgentRows(), std::vector<model::Agent>{stored});

  task->Pass();
  EXPECT_EQ(log_.Count("found 3 new alarms for cameraId=3, alarmType=2, lastId=2"), 1u);
  EXPECT_EQ(Handled(), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(LastId(3), 5);
  EXPECT_EQ(AgentRows().size(), 1u);
  // Uploads run oldest first: one queued by the failed pass would come before these.
  ASSERT_TRUE(platform_->WaitForUploads(3));
  EXPECT_EQ(Uploaded(), (std::vector<std::string>{"2 3", "2 4", "2 5"}));
}

INSTANTIATE_TEST_SUITE_P(
    AgentRow, PollerLookUpTest,
    testing::Values(LookUpFailure{"Locked", "BEGIN EXCLUSIVE", "ROLLBACK", "database is locked"},
                    LookUpFailure{"TableAway", "ALTER TABLE agent RENAME TO agent_away",
                                  "ALTER TABLE agent_away RENAME TO agent", "no such table: agent"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollerTest, EachAlarmGoesToTheStrategiesAndIsUploaded) {
  // Actions fail without the library; the alarm is uploaded all the same.
  InstallStrategies(dir_, {4});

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

  // Filled under another name and renamed into place: the poller never sees it part-way.
  const auto filling = dir_ / "later" / "filling.db";
  std::filesystem::copy_file(alarmFile_, filling);
  auto later = OpenFile(filling);
  for (int i = 0; i < 25; ++i) fixture::InsertAlarm(*later, 3, 2);
  ASSERT_TRUE(later->Close());
  std::filesystem::remove(file);
  std::filesystem::rename(filling, file);
  ASSERT_TRUE(log_.WaitFor("ai alarm data file exists, path: " + file.string()));
  // sleepTime 0: the passes follow each other.
  ASSERT_TRUE(log_.WaitFor("found 5 new alarms for cameraId=3, alarmType=2, lastId=20"));
  EXPECT_EQ(log_.Count("found 10 new alarms for cameraId=3, alarmType=2, lastId=0"), 1u);
  EXPECT_EQ(log_.Count("found 10 new alarms for cameraId=3, alarmType=2, lastId=10"), 1u);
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
