// Opening the configured database as start-up does: the logged connection text, and the end of
// the process when the database cannot be had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "repository/connection.hpp"
#include "repository/proxy.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tovra/net.hpp"

namespace {

// Arguments are positional with empty defaults, so a read-only section has to spell out five empty
// strings between the host and the final true.
config::Database Section(std::string dialect, std::string host, std::string port = "", std::string dbname = "",
                         std::string user = "", std::string password = "", std::string client = "",
                         bool read_only = false) {
  config::Database d;
  d.Dialect = std::move(dialect);
  d.Host = std::move(host);
  d.Port = std::move(port);
  d.Dbname = std::move(dbname);
  d.Username = std::move(user);
  d.Password = std::move(password);
  d.ClientName = std::move(client);
  d.ReadOnly = read_only;
  return d;
}

// Ends right after "connectionAttributes=", so a case without a client name expects the text to
// stop there, and the case with one appends its attribute list.
const std::string kMysqlOptions =
    "?charset=utf8mb4&character_set_server=utf8mb4&parseTime=True&loc=Local&allowNativePasswords=true"
    "&autocommit=true&connectionAttributes=";

TEST(Connection, TextPerDialect) {
  // Looked up at run time because the MySQL text with a client name carries this machine's address
  // twice, as _source_host and as __client_ip.
  const std::string ip = tovra::GetLocalIp();
  // text is the full connection string and masked the form with the password replaced by ****. The
  // two are equal where there is no password to hide: the SQLite rows, and the MySQL row with an
  // empty password, which keeps "u:@" without asterisks. The last row pins that a dialect in the
  // wrong case yields the bare host.
  struct Case {
    config::Database conf;
    std::string text;
    std::string masked;
  } cases[] = {
      {Section("sqlite3", "/data/agent.db"), "/data/agent.db", "/data/agent.db"},
      {Section("sqlite3", "/data/ai.db", "", "", "", "", "", true), "/data/ai.db?mode=ro", "/data/ai.db?mode=ro"},
      {Section("postgres", "db.local", "5432", "agent", "bot", "s3 cr'et"),
       "host=db.local port=5432 user=bot dbname=agent password=s3 cr'et sslmode=disable",
       "host=db.local port=5432 user=bot dbname=agent password=**** sslmode=disable"},
      {Section("mysql", "10.0.0.2", "3306", "agent", "bot", "pw"), "bot:pw@tcp(10.0.0.2:3306)/agent" + kMysqlOptions,
       "bot:****@tcp(10.0.0.2:3306)/agent" + kMysqlOptions},
      {Section("mysql", "h", "1", "d", "u", "", "robot-7"),
       "u:@tcp(h:1)/d" + kMysqlOptions + "_source_host:" + ip + ",__ob_client_name:robot-7,__client_ip:" + ip +
           ",_client_name:robot-7",
       "u:@tcp(h:1)/d" + kMysqlOptions + "_source_host:" + ip + ",__ob_client_name:robot-7,__client_ip:" + ip +
           ",_client_name:robot-7"},
      {Section("SQLite3", "/data/x.db"), "/data/x.db", "/data/x.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf.Dialect + " " + c.conf.Host);
    EXPECT_EQ(repository::GetConnection(c.conf), c.text);
    EXPECT_EQ(repository::MaskedConnection(c.conf), c.masked);
  }
}

TEST(Connection, OnlyExactLowerCaseDialects) {
  for (const char* d : {"sqlite3", "postgres", "mysql"}) EXPECT_TRUE(repository::ParseDialect(d)) << d;
  // Near misses that must be refused: other letter case, longer or shorter spellings, nothing at
  // all, and a leading blank, which shows that the name is not trimmed before the comparison.
  for (const char* d : {"SQLite3", "Postgres", "MYSQL", "sqlite", "postgresql", "", " mysql"}) {
    EXPECT_FALSE(repository::ParseDialect(d)) << d;
  }
}

TEST(NewProxyRepository, LogsTheAttemptAndTheSuccess) {
  // Declared before the repository so that it is destroyed after it, and the folder outlives the
  // open database.
  support::TempDir dir;
  auto conf = Section("sqlite3", (dir / "agent.db").string());
  support::LogCapture log;
  auto rep = repository::NewProxyRepository(conf, logger::Logger{});
  ASSERT_NE(rep, nullptr);
  // Compares the whole list, so an extra Info message or a changed order fails as well. For a
  // writable SQLite file the logged connection text is the host itself, hence conf.Host in the
  // second place.
  EXPECT_EQ(log.Messages(logger::Level::Info),
            (std::vector<std::string>{"Try database connection", conf.Host, "Success database connection, " + conf.Host}));
  EXPECT_TRUE(rep->Close());
}

TEST(NewProxyRepository, EndsTheProcessWhenTheDatabaseCannotBeHad) {
  support::TempDir dir;
  // The first two rows fail on the dialect. The others have a known dialect and fail on the
  // database: a folder given as the file, a missing file opened read-only, and two servers that
  // cannot be reached.
  struct Case {
    config::Database conf;
    std::string line;
  } cases[] = {
      {Section("SQLite3", (dir / "a.db").string()), "not support database dialect: SQLite3"},
      {Section("mongo", "h"), "not support database dialect: mongo"},
      {Section("sqlite3", dir.Path().string()), "Failure database connection: "},
      {Section("sqlite3", (dir / "missing.db").string(), "", "", "", "", "", true), "Failure database connection: "},
      // Nothing listens on port 1 of the loopback address.
      {Section("postgres", "127.0.0.1", "1", "agent", "bot", "pw"), "Failure database connection: "},
      {Section("mysql", "127.0.0.1", "1", "agent", "bot", "pw"), "Failure database connection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf.Dialect + " " + c.conf.Host);
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. It
    // wants status 2 and searches the child's standard error for the line as a regular expression,
    // so the reason after "Failure database connection: " may vary by client.
    EXPECT_EXIT(repository::NewProxyRepository(c.conf, logger::Logger{}), testing::ExitedWithCode(2), c.line);
  }
}

}  // namespace
