// Real PostgreSQL and MariaDB servers for tests: each test program starts its own on first use,
// on 127.0.0.1 and a free port, with data and sockets in a temporary folder, and stops them at its
// end. A server whose programs are not installed is reported missing, so that its tests can skip.
//
//   ::testing::AddGlobalTestEnvironment(new support::DbServersEnvironment);
//   auto pg = support::Postgres();
//   if (pg.missing) GTEST_SKIP() << pg.why;
//   ASSERT_NE(pg.server, nullptr) << pg.why;
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace support {

// How a client reaches the server: a login with a password that holds blanks and quotes.
struct DbLogin {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

class DbServer {
 public:
  virtual ~DbServer() = default;
  const DbLogin& Login() const { return login_; }
  // A new empty database that the login owns.
  virtual std::string NewDatabase() = 0;
  // Runs `sql` as the server's administrator over the local socket; false with the client's
  // message in `output` on failure. `output` gets the rows, one per line, columns tab-separated.
  virtual bool Admin(const std::string& sql, std::string* output = nullptr) const = 0;
  // Ends every session of the login, as a server restart would.
  virtual void DropConnections() const = 0;

 protected:
  DbLogin login_;
};

struct DbServerStart {
  DbServer* server = nullptr;  // owned by the test program; null when missing or failed
  bool missing = false;        // the server's programs are not installed
  std::string why;             // why there is no server
};

DbServerStart Postgres();
DbServerStart MariaDb();

// Stops the servers started so far.
void StopDbServers();

class DbServersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { StopDbServers(); }
};

}  // namespace support
