// What only SQLite files show: indexes made by migration, read-only opening, waiting for another
// program's write lock, and file names the client must get exactly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "model/rows.hpp"
#include "repository/repository.hpp"
#include "repository/rows_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using model::Agent;
using model::AiAlarmData;

// Port, names and password keep their defaults; the file path travels in Host.
config::Database Sqlite(const std::filesystem::path& file, bool read_only = false) {
  config::Database conf;
  conf.Dialect = "sqlite3";
  conf.Host = file.string();
  conf.ReadOnly = read_only;
  return conf;
}

// A connection of its own, as the program that writes the AI alarm database has.
class Writer {
 public:
  // sqlite3_open creates the file if it is missing, which lets the migration test begin with a
  // table made here.
  explicit Writer(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Writer() { sqlite3_close(db_); }
  // A failed ASSERT returns from this function alone, so the calling test runs on, although it is
  // marked as failed.
  void Exec(const std::string& sql) { ASSERT_EQ(TryExec(sql), SQLITE_OK) << sqlite3_errmsg(db_); }
  // Gives back the raw result code for tests where a refusal is a possible outcome. No busy
  // timeout is set on this connection, so a lock held elsewhere shows at once as SQLITE_BUSY
  // instead of being waited for.
  int TryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::vector<std::string> Names(const std::string& sql) {
    std::vector<std::string> out;
    // The lambda captures nothing, so that it converts to the C callback pointer; the list reaches
    // it through the void pointer instead. It takes the first column of a row, turns NULL into an
    // empty string, and returns 0 because any other value would abort the query.
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* v, int, char** cols, char**) {
          static_cast<std::vector<std::string>*>(v)->push_back(cols[0] ? cols[0] : "");
          return 0;
        },
        &out, nullptr);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(Sqlite, MigrationAddsColumnsAndIndexesToAnOlderTable) {
  support::TempDir dir;
  auto file = dir / "agent.db";
  {
    // The block closes this connection before the repository opens the same file.
    Writer old(file);
    old.Exec("CREATE TABLE agent (id integer PRIMARY KEY, camera_id integer); INSERT INTO agent VALUES (7, 3)");
  }
  auto rep = repository::Open(Sqlite(file));
  ASSERT_TRUE(rep) << rep.error().Text();
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE(((*rep)->AutoMigrate<Agent, model::Task>()));

  Writer check(file);
  // The old columns keep their places and the new one comes last, as SQLite appends added columns.
  EXPECT_EQ(check.Names("SELECT name FROM pragma_table_info('agent')"),
            (std::vector<std::string>{"id", "camera_id", "last_id"}));
  EXPECT_EQ(check.Names("SELECT name FROM pragma_table_info('task')"),
            (std::vector<std::string>{"id", "task_id", "task_status", "extra_data", "created_time"}));
  // Indexes that SQLite makes itself for constraints have a NULL sql column, so the condition
  // leaves those created by explicit statements.
  EXPECT_EQ(check.Names("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_agent_camera_id", "idx_agent_last_id", "idx_task_task_id",
                                      "idx_task_task_status"}));
  auto row = (*rep)->Where("camera_id = ?", 3).First<Agent>();
  ASSERT_TRUE(row);
  // The row from before the migration survives with its id, and the column it never had reads as
  // 0.
  EXPECT_EQ(row->ID, 7);
  EXPECT_EQ(row->LastId, 0);
}

TEST(Sqlite, ReadOnlyOpeningNeitherCreatesNorWrites) {
  support::TempDir dir;
  auto missing = dir / "missing.db";
  EXPECT_FALSE(repository::Open(Sqlite(missing, true)));
  EXPECT_FALSE(std::filesystem::exists(missing));

  auto file = dir / "alarm.db";
  {
    // A read-only opening cannot create the file or the table, so a writable one prepares both,
    // and its variable ends with the block before the reader opens.
    auto writer = repository::Open(Sqlite(file));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(((*writer)->AutoMigrate<Agent, AiAlarmData>()));
    fixture::InsertAlarm(**writer, 1, 1);
  }
  auto reader = repository::Open(Sqlite(file, true));
  ASSERT_TRUE(reader) << reader.error().Text();
  auto rows = (*reader)->Find<AiAlarmData>();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  Agent a;
  // Both ways of writing are tried, the mapped Save and plain SQL; the second count then shows
  // that the row is still there.
  EXPECT_FALSE((*reader)->Save(a));
  EXPECT_FALSE((*reader)->Exec("DELETE FROM ai_alarm"));
  auto after = (*reader)->Find<AiAlarmData>();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
}

TEST(Sqlite, ReadsWaitWhileAnotherProgramHoldsTheWriteLock) {
  support::TempDir dir;
  auto file = dir / "alarm.db";
  auto reader = repository::Open(Sqlite(file, false));
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->AutoMigrate<AiAlarmData>());
  fixture::InsertAlarm(**reader, 1, 1);

  // Makes the read start after the lock is taken. Without it the read could finish first and find
  // one row.
  std::promise<void> locked;
  // Declared after the promise and the reader, so it is joined before either is destroyed.
  std::jthread writer([&] {
    Writer w(file);
    w.Exec("BEGIN EXCLUSIVE");
    w.Exec("INSERT INTO ai_alarm (camera_id, alarm_type) VALUES (1, 1)");
    locked.set_value();
    // Keeps the lock long enough for the read to run into it. The read has to outwait these 400
    // ms, and then counts 2: the row inserted above and the one committed here. Giving up early
    // would return an error instead.
    std::this_thread::sleep_for(400ms);
    w.Exec("COMMIT");
  });
  locked.get_future().wait();
  auto rows = (*reader)->Where("camera_id = ?", 1).Find<AiAlarmData>();
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 2u);
}

TEST(Sqlite, ReadersDoNotHoldOffAWriter) {
  support::TempDir dir;
  auto file = dir / "alarm.db";
  auto reader = repository::Open(Sqlite(file));
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->AutoMigrate<AiAlarmData>());
  // More rows than the limit of 3 below, so the limited read stops with rows left over, where an
  // unfinished statement could keep its shared lock.
  for (int i = 0; i < 20; ++i) fixture::InsertAlarm(**reader, 1, 1);
  // A limited read and a First leave no read transaction open behind them.
  ASSERT_TRUE((*reader)->Limit(3).Find<AiAlarmData>());
  ASSERT_TRUE((*reader)->First<AiAlarmData>());
  Writer w(file);
  // With a rollback journal, BEGIN EXCLUSIVE fails while another connection holds even a shared
  // lock, so success while the reader is still open shows that it holds none.
  EXPECT_EQ(w.TryExec("BEGIN EXCLUSIVE"), SQLITE_OK);
  w.Exec("ROLLBACK");
}

TEST(Sqlite, FileNamesReachTheClientUnchanged) {
  support::TempDir dir;
  auto cwd = std::filesystem::current_path();
  for (std::string name : {"with blank.db", " leading blank.db", "trailing blank .db", "a=b  c.db", ""}) {
    SCOPED_TRACE("[" + name + "]");
    auto path = name.empty() ? std::string() : (dir / name).string();
    // An absolute path starts with a slash, so a relative one is needed to put the blank at the
    // very front of the text.
    if (name == " leading blank.db") {
      // Relative to the working directory, as the configuration may give it.
      std::filesystem::current_path(dir.Path());
      path = name;
    }
    auto rep = repository::Open(Sqlite(path));
    // An opening error is carried over into the status, so one check below covers both steps.
    auto migrated = rep ? (*rep)->AutoMigrate<Agent>() : tovra::Status(std::unexpected(rep.error()));
    // Must come before the ASSERT, which leaves the test on failure and would otherwise leave
    // later tests running in the temporary folder.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(migrated) << migrated.error().Text();
    if (!name.empty()) {
      EXPECT_TRUE(std::filesystem::exists(dir / name));
    }
  }
  // A double quote is the exception: the name is refused, with an error that says why.
  auto quoted = repository::Open(Sqlite(dir / "bad\"name.db"));
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().Text().find("double quote"), std::string::npos);
}

TEST(Sqlite, OpeningFailsForWhatIsNoDatabase) {
  support::TempDir dir;
  auto text = dir.Write("notes.txt", "this is not a database file, but long enough to have a header");
  // SQLite creates a missing file but not a missing folder, so the last row fails although the
  // opening is writable.
  struct Case {
    const char* what;
    std::filesystem::path path;
  } cases[] = {{"text file", text}, {"folder", dir.Path()}, {"missing folder", dir / "no" / "such.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // sqlite3_open alone does not read the file's header, so the text file is caught here only if
    // opening also touches the content.
    auto rep = repository::Open(Sqlite(c.path));
    ASSERT_FALSE(rep);
    EXPECT_FALSE(rep.error().Text().empty());
  }
}

}  // namespace
