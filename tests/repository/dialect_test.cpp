// One table of repository cases, run on SQLite files and on real PostgreSQL and MariaDB servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "model/rows.hpp"
#include "repository/repository.hpp"
#include "repository/rows_fixture.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using model::Agent;
using model::AiAlarmData;
using model::Camera;
using model::Task;
using repository::Repository;

// Runs one list of repository checks on SQLite, PostgreSQL and MariaDB. Cases holds the checks as
// functions, and Dialects runs once per dialect, taking a server in SetUp or none for SQLite.
// SharedCases then gives each check a new empty database from Fresh and a repository opened on it,
// so checks can rely on fixed ids and row counts. The environment is registered while globals are
// initialised, before the tests start, and GoogleTest owns and deletes it.
testing::Environment* const servers = testing::AddGlobalTestEnvironment(new support::DbServersEnvironment);

// Keeps the order of the rows, so comparing the result checks sorting as well as selection.
std::vector<std::int64_t> Ids(const std::vector<AiAlarmData>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

// An id of 0 asks the repository to make one; any other id is kept.
Agent MakeAgent(std::int64_t id, std::int64_t camera, std::int64_t last) {
  Agent a;
  a.ID = id;
  a.CameraId = camera;
  a.LastId = last;
  return a;
}

// The server pointer is null on SQLite, so a case that uses it must set servers_only. The last
// argument is the configuration the repository was opened with.
struct Case {
  const char* name;
  bool servers_only;
  std::function<void(Repository&, support::DbServer*, const config::Database&)> run;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"migration creates the tables and can run again", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         // The extra parentheses keep the macro from splitting its argument at the commas of the
         // template list.
         ASSERT_TRUE((rep.AutoMigrate<Agent, Task, Camera, AiAlarmData>()));
         auto again = rep.AutoMigrate<Agent, Task, Camera, AiAlarmData>();
         ASSERT_TRUE(again) << again.error().Text();
         auto agents = rep.Find<Agent>();
         ASSERT_TRUE(agents) << agents.error().Text();
         EXPECT_TRUE(agents->empty());
       }},
      {"save inserts a new row with a made id, then updates it", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         Agent a = MakeAgent(0, 7, 0);
         // Save writes the made id back into the object. The later saves depend on it: with the id
         // still 0 they would insert again.
         ASSERT_TRUE(rep.Save(a));
         EXPECT_GT(a.ID, model::ZeroID);
         a.LastId = 99;
         ASSERT_TRUE(rep.Save(a));
         // Saving a row that did not change is no insert either.
         ASSERT_TRUE(rep.Save(a));
         // No row has id 42 yet, so Save must insert under the given id and not treat a non-zero
         // id as an update alone.
         Agent kept = MakeAgent(42, 8, 1);
         ASSERT_TRUE(rep.Save(kept));
         EXPECT_EQ(kept.ID, 42);
         auto all = rep.Order("id asc").Find<Agent>();
         ASSERT_TRUE(all) << all.error().Text();
         ASSERT_EQ(all->size(), 2u);
         // In ascending order 42 comes first, so the made id has to be above 42. Ids counted up
         // from 1 would fail here.
         EXPECT_EQ((*all)[0], kept);
         EXPECT_EQ((*all)[1], a);
       }},
      {"create of an id that exists fails and changes nothing", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         Agent a = MakeAgent(0, 1, 5);
         ASSERT_TRUE(rep.Create(a));
         // Same id but other values, so an overwrite would show as camera 2 and last id 6 in place
         // of 1 and 5. Unlike Save, Create must not turn into an update.
         Agent dup = MakeAgent(a.ID, 2, 6);
         EXPECT_FALSE(rep.Create(dup));
         auto all = rep.Find<Agent>();
         ASSERT_TRUE(all);
         ASSERT_EQ(all->size(), 1u);
         EXPECT_EQ(all->front(), a);
         // The failure leaves the repository usable.
         Agent next = MakeAgent(0, 3, 0);
         EXPECT_TRUE(rep.Create(next));
       }},
      {"first gives the lowest id or record not found", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         auto none = rep.Where("camera_id = ?", 3).First<Agent>();
         ASSERT_FALSE(none);
         EXPECT_EQ(none.error().Text(), "record not found");
         // FirstOrNone reports a missing row as success with an empty optional, where First
         // reports an error. The result has two layers: the call's outcome, then the row.
         auto noRow = rep.Where("camera_id = ?", 3).FirstOrNone<Agent>();
         ASSERT_TRUE(noRow) << noRow.error().Text();
         EXPECT_FALSE(*noRow);
         // The lowest id goes in second, so neither the first nor the last inserted row passes for
         // the right answer.
         for (std::int64_t id : {300, 100, 200}) {
           Agent a = MakeAgent(id, 3, id);
           ASSERT_TRUE(rep.Create(a));
         }
         auto first = rep.Where("camera_id = ?", 3).First<Agent>();
         ASSERT_TRUE(first) << first.error().Text();
         EXPECT_EQ(first->ID, 100);
         auto some = rep.Where("camera_id = ?", 3).FirstOrNone<Agent>();
         ASSERT_TRUE(some && *some);
         EXPECT_EQ(**some, *first);
       }},
      {"conditions, order and limit", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<AiAlarmData>());
         // Row i gets id i + 1. For i = 6 that is id 7 with camera 1 + 0 = 1 and type 1 + 0 = 1.
         for (int i = 0; i < 12; ++i) fixture::InsertAlarm(rep, 1 + i % 2, 1 + i % 3);
         // ids 1..12; camera 1 has the odd ids, type 1 the ids 1, 4, 7, 10.
         auto q = rep.Where("camera_id = ?", 1).Where("id > ?", 1);
         // The two conditions join with AND and leave ids 3, 5, 7, 9 and 11. q is the start of
         // several queries, so Order and Limit must not change q itself, or the descending query
         // would inherit this order.
         auto asc = q.Order("id asc").Limit(3).Find<AiAlarmData>();
         ASSERT_TRUE(asc) << asc.error().Text();
         EXPECT_EQ(Ids(*asc), (std::vector<std::int64_t>{3, 5, 7}));
         auto desc = q.Order("id desc").Limit(2).Find<AiAlarmData>();
         ASSERT_TRUE(desc);
         EXPECT_EQ(Ids(*desc), (std::vector<std::int64_t>{11, 9}));
         auto typed = rep.Where("camera_id = ? AND alarm_type = ? AND id > ?", 1, 1, 0).Order("id asc")
                          .Find<AiAlarmData>();
         ASSERT_TRUE(typed);
         // Type 1 has the ids 1, 4, 7 and 10, and camera 1 keeps the odd ones.
         EXPECT_EQ(Ids(*typed), (std::vector<std::int64_t>{1, 7}));
         // A list of values, each bound: camera 1's types 1 and 3 above id 1.
         auto listed = rep.WhereValues("camera_id = ? AND alarm_type IN (" + repository::ListPlaceholders(2) +
                                           ") AND id > ?",
                                       {1, 1, 3, 1})
                           .Order("id asc")
                           .Find<AiAlarmData>();
         ASSERT_TRUE(listed) << listed.error().Text();
         // The values 1, 1, 3, 1 fill the placeholders from left to right: camera 1, types 1 and
         // 3, id above 1. Type 3 gives 3 and 9, type 1 gives 7, and id 1 falls out.
         EXPECT_EQ(Ids(*listed), (std::vector<std::int64_t>{3, 7, 9}));
         // A limit of 0 means no rows, not "no limit".
         auto zero = q.Limit(0).Find<AiAlarmData>();
         ASSERT_TRUE(zero);
         EXPECT_TRUE(zero->empty());
         // A negative limit takes back the earlier limit of 2, so all five rows of q return.
         auto unlimited = q.Limit(2).Limit(-1).Find<AiAlarmData>();
         ASSERT_TRUE(unlimited);
         EXPECT_EQ(unlimited->size(), 5u);
       }},
      {"rows come back whole, NULL as zero or empty", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE((rep.AutoMigrate<Camera, AiAlarmData>()));
         fixture::InsertAlarm(rep, 4, 2, R"({"score":0.9})");
         // Names only two columns and leaves the rest unset, to show how rows written by other
         // programs are read. The database makes the id, which is 2 here.
         ASSERT_TRUE(rep.Exec("INSERT INTO ai_alarm (camera_id, alarm_type) VALUES (?, ?)", 4, 3));
         auto rows = rep.Order("id asc").Find<AiAlarmData>();
         ASSERT_TRUE(rows) << rows.error().Text();
         ASSERT_EQ(rows->size(), 2u);
         const auto& full = (*rows)[0];
         EXPECT_EQ(full.CameraID, 4);
         EXPECT_EQ(full.AlarmType, 2);
         EXPECT_EQ(full.ID, 1);
         EXPECT_EQ(full.RawData, "raw");
         EXPECT_EQ(full.SerialID, "S-1");
         EXPECT_EQ(full.CameraName, "cam");
         EXPECT_EQ(full.AIData, R"({"score":0.9})");
         EXPECT_EQ(full.SnapshotTime, 1700000000);
         EXPECT_EQ(full.FullImage, "/img/full.jpg");
         EXPECT_EQ(full.SmallImage, "/img/small.jpg");
         EXPECT_EQ(full.PlateImage, "");
         AiAlarmData sparse;
         sparse.CameraID = 4;
         sparse.AlarmType = 3;
         sparse.ID = 2;
         // Compares the whole row, so each column left out must read back as the default of its
         // member.
         EXPECT_EQ((*rows)[1], sparse);

         fixture::InsertCamera(rep, "SN-1", "front");
         fixture::InsertCamera(rep, "SN-2", "rear");
         auto cams = rep.Order("id asc").Find<Camera>();
         ASSERT_TRUE(cams);
         ASSERT_EQ(cams->size(), 2u);
         EXPECT_EQ((*cams)[1].ID, 2);
         EXPECT_EQ((*cams)[1].Serial, "SN-2");
         EXPECT_EQ((*cams)[1].Name, "rear");
         EXPECT_EQ((*cams)[1].Enable, 1);
         EXPECT_EQ((*cams)[1].Algorithm, "yolo");
       }},
      {"camera serials are unique and required", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Camera>());
         fixture::InsertCamera(rep, "SN-1", "front");
         EXPECT_FALSE(rep.Exec("INSERT INTO camera (serial, name) VALUES (?, ?)", "SN-1", "again"));
         EXPECT_FALSE(rep.Exec("INSERT INTO camera (name) VALUES (?)", "no serial"));
         auto cams = rep.Find<Camera>();
         ASSERT_TRUE(cams);
         // One row means that neither refused insert, the repeated serial or the missing one, left
         // anything behind.
         EXPECT_EQ(cams->size(), 1u);
       }},
      {"texts are bound, never pasted", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Task>());
         // The texts hold quotes, a backslash, the placeholder forms ?, :p1 and $1, a line break,
         // UTF-8 bytes and 100000 characters. The empty one must be stored as a text and not as
         // NULL, because the search below with = would not find NULL.
         const std::vector<std::string> texts = {
             "it's \"quoted\"; DROP TABLE task; --", "back\\slash ? and :p1 and $1", "Zeile\nzwei \xE4\xB8\xAD\xE6\x96\x87",
             std::string(100000, 'x'), ""};
         std::vector<Task> saved;
         for (const auto& text : texts) {
           Task t;
           t.TaskId = static_cast<std::int64_t>(saved.size());
           t.TaskStatus = 4;
           t.ExtraData = text;
           // Too large for 32 bits, so the column and the binding must both carry 64.
           t.CreatedTime = 1700000000123;
           ASSERT_TRUE(rep.Save(t));
           saved.push_back(t);
         }
         for (const auto& t : saved) {
           // The text goes in as a search value too, so binding is checked for conditions as well
           // as inserts.
           auto got = rep.Where("extra_data = ?", t.ExtraData).Where("task_id = ?", t.TaskId).First<Task>();
           ASSERT_TRUE(got) << got.error().Text();
           EXPECT_EQ(*got, t);
         }
         // Pasted between quotes, this text would make the condition true for every row. Bound, it
         // is a value that no row holds.
         auto none = rep.Where("extra_data = ?", "' OR '1'='1").Find<Task>();
         ASSERT_TRUE(none);
         EXPECT_TRUE(none->empty());
         auto all = rep.Find<Task>();
         ASSERT_TRUE(all);
         EXPECT_EQ(all->size(), texts.size());
       }},
      {"an older table gains the missing columns and keeps its rows", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         // A table with two columns only, so the migration has to add last_id beside a row that
         // already exists.
         ASSERT_TRUE(rep.Exec("CREATE TABLE agent (id bigint PRIMARY KEY, camera_id bigint)"));
         ASSERT_TRUE(rep.Exec("INSERT INTO agent (id, camera_id) VALUES (?, ?)", 11, 5));
         auto st = rep.AutoMigrate<Agent>();
         ASSERT_TRUE(st) << st.error().Text();
         auto old = rep.Where("camera_id = ?", 5).First<Agent>();
         ASSERT_TRUE(old) << old.error().Text();
         // The row had no last_id when it was written, and must read back as 0.
         EXPECT_EQ(*old, MakeAgent(11, 5, 0));
         old->LastId = 30;
         ASSERT_TRUE(rep.Save(*old));
         auto again = rep.Where("camera_id = ?", 5).First<Agent>();
         ASSERT_TRUE(again);
         EXPECT_EQ(again->LastId, 30);
         EXPECT_TRUE(rep.AutoMigrate<Agent>());
       }},
      {"a value count that does not match the placeholders fails", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         // Too few values and too many must both fail. The matching call after them succeeds on
         // the empty table, so the failures leave the repository usable.
         EXPECT_FALSE(rep.Where("camera_id = ? AND id > ?", 1).Find<Agent>());
         EXPECT_FALSE(rep.Where("camera_id = ?", 1, 2).Find<Agent>());
         EXPECT_TRUE(rep.Where("camera_id = ?", 1).Find<Agent>());
       }},
      {"several threads share one repository", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         constexpr int kThreads = 6;
         constexpr int kEach = 20;
         std::atomic<int> failures{0};
         {
           // The threads join when this block ends, so failures and the table are read only after
           // the last save.
           std::vector<std::jthread> threads;
           for (int t = 0; t < kThreads; ++t) {
             threads.emplace_back([&, t] {
               for (int i = 0; i < kEach; ++i) {
                 Agent a = MakeAgent(0, t, i);
                 // Each thread reads back its own row by the id it was just given.
                 if (!rep.Save(a) || !rep.Where("id = ?", a.ID).First<Agent>()) ++failures;
               }
             });
           }
         }
         EXPECT_EQ(failures.load(), 0);
         auto all = rep.Find<Agent>();
         ASSERT_TRUE(all);
         // 6 * 20 = 120 rows. If two threads got the same made id, one save would update the
         // other's row and the count would fall short.
         EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kEach));
       }},
      {"a closed repository fails every call", false,
       [](Repository& rep, support::DbServer*, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         ASSERT_TRUE(rep.Close());
         auto rows = rep.Find<Agent>();
         ASSERT_FALSE(rows);
         EXPECT_EQ(rows.error().Text(), "database is closed");
         Agent a = MakeAgent(0, 1, 1);
         EXPECT_FALSE(rep.Save(a));
         // Closing again succeeds, so callers need not track whether they closed already.
         EXPECT_TRUE(rep.Close());
       }},
      {"a session the server ended is opened again", true,
       [](Repository& rep, support::DbServer* server, const config::Database&) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         Agent a = MakeAgent(0, 1, 1);
         ASSERT_TRUE(rep.Save(a));
         server->DropConnections();
         // The call that meets the broken session may fail; the next one works.
         (void)rep.Find<Agent>();
         auto rows = rep.Find<Agent>();
         ASSERT_TRUE(rows) << rows.error().Text();
         // The row was saved before the sessions were dropped, so finding it shows that the new
         // session reaches the same database.
         EXPECT_EQ(rows->size(), 1u);
       }},
      {"localhost is reached over TCP like any other host", true,
       [](Repository& rep, support::DbServer*, const config::Database& conf) {
         ASSERT_TRUE(rep.AutoMigrate<Agent>());
         Agent a = MakeAgent(0, 1, 1);
         ASSERT_TRUE(rep.Save(a));
         config::Database local = conf;
         // MySQL and MariaDB client libraries take this name as a request for a Unix socket and
         // then ignore the port. Finding the saved row shows that the call reached the same server
         // and database.
         local.Host = "localhost";
         auto other = repository::Open(local);
         ASSERT_TRUE(other) << other.error().Text();
         auto rows = (*other)->Find<Agent>();
         ASSERT_TRUE(rows) << rows.error().Text();
         EXPECT_EQ(rows->size(), 1u);
       }},
  };
  return cases;
}

class Dialects : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite3") return;
    auto start = GetParam() == "postgres" ? support::Postgres() : support::MariaDb();
    // A missing server skips the dialect and gives the reason, while one that is there but did not
    // start fails it. In both cases GoogleTest does not run the test body.
    if (start.missing) GTEST_SKIP() << start.why;
    ASSERT_NE(start.server, nullptr) << start.why;
    server_ = start.server;
  }

  // A new empty database of the dialect.
  config::Database Fresh() {
    config::Database conf;
    conf.Dialect = GetParam();
    // A null server means SQLite, where Host holds the path of the database file. The counter
    // gives case1.db, case2.db and so on, so no two cases share a file.
    if (server_ == nullptr) {
      conf.Host = (dir_ / ("case" + std::to_string(++files_) + ".db")).string();
      return conf;
    }
    const auto& login = server_->Login();
    conf.Host = login.host;
    conf.Port = login.port;
    conf.Username = login.user;
    conf.Password = login.password;
    conf.Dbname = server_->NewDatabase();
    return conf;
  }

  support::DbServer* server_ = nullptr;
  support::TempDir dir_;
  int files_ = 0;
};

TEST_P(Dialects, SharedCases) {
  for (const auto& c : Cases()) {
    if (c.servers_only && server_ == nullptr) continue;
    SCOPED_TRACE(c.name);
    auto conf = Fresh();
    auto rep = repository::Open(conf);
    // A failure here ends the whole dialect. A failed ASSERT inside a case returns only from that
    // case's function, and the loop goes on to the next.
    ASSERT_TRUE(rep) << rep.error().Text();
    c.run(**rep, server_, conf);
  }
}

// The dialect becomes the suffix of the test name, so it may hold only letters, digits and
// underscores. The "mysql" run uses the MariaDB server.
INSTANTIATE_TEST_SUITE_P(Repository, Dialects, testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
