// The query services on real SQLite files, the AI alarm database opened read-only as the
// poller opens it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "repository/repository.hpp"
#include "repository/rows_fixture.hpp"
#include "service/agent_service.hpp"
#include "service/ai_alarm_service.hpp"
#include "service/camera_service.hpp"
#include "service/init_agent.hpp"
#include "service/task_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using model::AiAlarmData;

// An ASSERT_ macro needs a void function, so a failed open is recorded with EXPECT_ and comes back
// as null for the caller to assert on.
std::shared_ptr<repository::Repository> OpenFile(const std::filesystem::path& file, bool read_only = false) {
  config::Database conf;
  conf.Dialect = "sqlite3";
  conf.Host = file.string();
  conf.ReadOnly = read_only;
  auto rep = repository::Open(conf);
  EXPECT_TRUE(rep) << rep.error().Text();
  return rep ? *rep : nullptr;
}

std::vector<std::int64_t> Ids(const std::vector<AiAlarmData>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

TEST(InitAgent, MigratesTheAgentTablesAndMakesTheServices) {
  support::TempDir dir;
  auto rep = OpenFile(dir / "agent.db");
  ASSERT_TRUE(rep);
  service::InitAgent(rep);
  auto agents = service::GetAgentService();
  ASSERT_NE(agents, nullptr);
  EXPECT_NE(service::GetTaskService(), nullptr);
  // A query on a missing table is an error, so a successful Find shows that the migration made the
  // task table too.
  EXPECT_TRUE(rep->Find<model::Task>());

  support::LogCapture log;
  // The result has two layers: the outer one says the query worked, the inner one is empty because
  // camera 12 has no row yet.
  auto none = agents->FindByCameraId(12);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(log.Messages(logger::Level::Info), std::vector<std::string>{"record not found"});

  model::Agent row;
  row.CameraId = 12;
  ASSERT_TRUE(agents->Save(row));
  // Saving the same object again must be visible to the look-up: the row found has LastId 40, not
  // the value of the first Save.
  row.LastId = 40;
  ASSERT_TRUE(agents->Save(row));
  auto found = agents->FindByCameraId(12);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, row);
}

TEST(InitAgent, EndsTheProcessWhenTheTablesCannotBeMade) {
  support::TempDir dir;
  auto file = dir / "agent.db";
  // SQLite does not create a file opened read-only, so it is made here first, with a table that is
  // none of the agent's. The migration then has tables to create and cannot write them.
  ASSERT_TRUE(OpenFile(file)->Exec("CREATE TABLE other (x integer)"));
  // The statement runs in a child process, where the read-only open also takes place. Both the
  // exit code 2 and the text on stderr must match.
  EXPECT_EXIT(service::InitAgent(OpenFile(file, true)), testing::ExitedWithCode(2), "Failure database migration: ");
}

class AlarmDatabase : public testing::Test {
 protected:
  void SetUp() override {
    // The writer goes first because the read-only open can make neither the file nor its tables.
    auto writer = OpenFile(file_);
    ASSERT_TRUE(writer);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    ASSERT_TRUE((writer->AutoMigrate<model::Camera, AiAlarmData>()));
    // SQLite no longer waits for the disk on each insert, which keeps the hundred single inserts
    // of the paging test quick.
    ASSERT_TRUE(writer->Exec("PRAGMA synchronous = OFF"));
    writer_ = writer;
    reader_ = OpenFile(file_, true);
    ASSERT_TRUE(reader_);
  }

  // The order matters: file_ is built from dir_, and the connections, declared last, are closed
  // before the directory goes.
  support::TempDir dir_;
  std::filesystem::path file_ = dir_ / "ai_alarm.db";
  std::shared_ptr<repository::Repository> writer_;  // the other program on the robot
  std::shared_ptr<repository::Repository> reader_;
};

TEST_F(AlarmDatabase, AlarmsArePagedTenAtATimeByLastId) {
  // Camera 3 with types 1 and 2, between rows of another camera and of a type never asked for.
  std::vector<std::int64_t> type1, type2, both;
  // The last ID given out so far. A new table counts from 1, so round one makes IDs 1 to 4, of
  // which 1 and 3 are wanted; after 25 rounds id is 100.
  std::int64_t id = 0;
  for (int i = 0; i < 25; ++i) {
    fixture::InsertAlarm(*writer_, 3, 1);
    fixture::InsertAlarm(*writer_, 4, 2);
    fixture::InsertAlarm(*writer_, 3, 2);
    fixture::InsertAlarm(*writer_, 3, 5);
    type1.push_back(id + 1);
    type2.push_back(id + 3);
    both.insert(both.end(), {id + 1, id + 3});
    id += 4;
  }
  // 25 matching rows give pages of 10, 10 and 5, and 50 give five full ones. The closing 0 checks
  // that asking past the end is an empty success.
  const struct {
    std::vector<std::int64_t> types;
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> pages;
  } cases[] = {
      {{2}, type2, {10, 10, 5, 0}},
      {{1}, type1, {10, 10, 5, 0}},
      {{1, 2}, both, {10, 10, 10, 10, 10, 0}},
  };
  service::AiAlarmService alarms(reader_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.types));
    std::int64_t last = 0;
    std::vector<std::size_t> pages;
    std::vector<std::int64_t> seen;
    for (std::size_t pass = 0; pass < c.pages.size(); ++pass) {
      auto rows = alarms.Find(3, c.types, last);
      ASSERT_TRUE(rows) << rows.error().Text();
      pages.push_back(rows->size());
      for (const auto& r : *rows) {
        EXPECT_EQ(r.CameraID, 3);
        seen.push_back(r.ID);
      }
      // An empty page has no back(), and last must then stay put. With type 2 the first page ends
      // at ID 39, so the next starts at 43.
      if (!rows->empty()) last = rows->back().ID;
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(seen, c.ids);
  }

  // New rows written meanwhile come next.
  fixture::InsertAlarm(*writer_, 3, 2);
  fixture::InsertAlarm(*writer_, 3, 1);
  // both.back() is 99 and row 100 has type 5, so only 101 and 102 follow, in ID order although
  // type 2 was written first.
  auto next = alarms.Find(3, {1, 2}, both.back());
  ASSERT_TRUE(next);
  EXPECT_EQ(Ids(*next), (std::vector<std::int64_t>{id + 1, id + 2}));
}

TEST_F(AlarmDatabase, CamerasAreAllRead) {
  fixture::InsertCamera(*writer_, "SN-1", "front");
  fixture::InsertCamera(*writer_, "SN-2", "rear");
  auto cams = service::CameraService(reader_).Find();
  ASSERT_TRUE(cams) << cams.error().Text();
  ASSERT_EQ(cams->size(), 2u);
  std::vector<std::string> names{(*cams)[0].Name, (*cams)[1].Name};
  // Sorted first, so that the test does not depend on the order in which the cameras are read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"front", "rear"}));
}

TEST(Queries, FailuresAreLoggedAndGiveNoRows) {
  support::TempDir dir;
  // Opened without a migration, so each of the three queries below meets a missing table.
  auto empty = OpenFile(dir / "empty.db");
  ASSERT_TRUE(empty);
  support::LogCapture log;
  auto alarms = service::AiAlarmService(empty).Find(1, {1}, 0);
  auto cams = service::CameraService(empty).Find();
  // A failed look-up is an error, never "no row".
  auto agent = service::AgentService(empty).FindByCameraId(1);
  ASSERT_FALSE(alarms);
  ASSERT_FALSE(cams);
  ASSERT_FALSE(agent);
  // One line per failure, in the order of the calls, with the very text the caller gets.
  EXPECT_EQ(log.Messages(logger::Level::Info),
            (std::vector<std::string>{alarms.error().Text(), cams.error().Text(), agent.error().Text()}));
  EXPECT_NE(alarms.error().Text().find("ai_alarm"), std::string::npos);
  EXPECT_NE(agent.error().Text().find("agent"), std::string::npos);
}

}  // namespace
