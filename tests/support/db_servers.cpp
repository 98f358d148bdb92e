/*
 * Starts private PostgreSQL and MariaDB servers for tests and gives out pointers to them. Postgres
 * and MariaDb lock the shared state and call StartOnce, which runs the daemon's Start one time and
 * remembers the result, failures included. Start finds the programs, fills a data folder, launches
 * the server and creates the test user. Administrator SQL runs through the command-line client
 * over a Unix socket, whereas `login_` describes a TCP login with a password. StopDbServers
 * destroys the servers, whose destructors end the processes and then remove the folders.
 */
#include "support/db_servers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blanks, both quotes and a backslash: a connection text that pastes it unquoted breaks.
constexpr const char* kUser = "tolvane";
constexpr const char* kPassword = "pa ss'wo\"rd\\x";

// Who a child runs as: PostgreSQL refuses to run as root.
struct Account {
  // When false, the child keeps the test's own user and the two ids are not looked at.
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts `argv` with standard output and error on `out_fd` (or nowhere) and standard input empty.
// The child dies with this thread when `tied`, so that a crashed test leaves no server behind.
pid_t Spawn(const std::vector<std::string>& argv, const Account& as, int out_fd, bool tied) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork for the child's check: if the parent died before prctl was called, the
  // death signal would never come, but getppid then gives another pid.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here.
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  dup2(out_fd >= 0 ? out_fd : null_fd, 2);
  // The user goes last, because after setuid the right to change the groups is gone.
  if (as.drop && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)) _exit(126);
  // Set after the change of user, which clears it.
  if (tied && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(126);
  execv(args[0], args.data());
  // 127 means that the program could not be run, 126 that the set-up before it failed.
  _exit(127);
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is told as in a shell: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `argv` to its end; its exit status, with what it printed in `output`.
int Run(const std::vector<std::string>& argv, const Account& as, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(argv, as, fds[1], false);
  // Without this close the read below would never return 0, as this process would still hold a
  // write end.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Waited for after the output is drained; a child that fills the pipe would otherwise block for
  // good.
  int code = WaitExit(pid);
  if (output != nullptr) *output = text;
  return code;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// port is not reserved once the socket is closed.
std::string FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

fs::path MakeTempDir(const char* prefix) {
  // mkdtemp replaces the six X in place and makes the folder accessible to its owner alone.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Gives the first path that may be executed, or an empty string when there is none.
std::string FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Does not block; `code` is written only when the result is true.
bool Exited(pid_t pid, int* code) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void Stop(pid_t pid, int signal) {
  // Needed before the kill: pid 0 would signal the test's own process group and -1 everything the
  // user may signal.
  if (pid <= 0) return;
  kill(pid, signal);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int code = 0;
  while (!Exited(pid, &code)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      WaitExit(pid);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A server process, its folder, and the shared start-up loop: a port taken by someone else
// between the probe and the bind gives another try.
class Daemon : public DbServer {
 public:
  ~Daemon() override {
    // The server has to be gone before its folder is removed. The error code keeps remove_all from
    // throwing out of a destructor.
    Stop(pid_, stop_signal_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string NewDatabase() override {
    // The names run db1, db2 and so on. They cannot clash with older ones, because the data folder
    // is new with each server.
    std::string name = "db" + std::to_string(++databases_);
    if (!Admin(CreateDatabaseSql(name), nullptr)) throw std::runtime_error("cannot create database " + name);
    return name;
  }

 protected:
  virtual std::vector<std::string> ServerArgs(const std::string& port) const = 0;
  virtual std::string CreateDatabaseSql(const std::string& name) const = 0;

  // Starts the server and waits until the administrator can reach it.
  void Launch(const fs::path& log) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string port = FreePort();
      // Truncated for each attempt, so the text read below belongs to this start alone.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (as_.drop && fd >= 0) fchown(fd, as_.uid, as_.gid);
      // Tied to the calling thread: the kernel kills the server when that thread ends, so the
      // thread that first asks for a server must outlive its use.
      pid_ = Spawn(ServerArgs(port), as_, fd, true);
      if (fd >= 0) close(fd);
      // Set before the first Admin call, since psql finds the server's socket by its port number.
      login_.port = port;
      auto deadline = std::chrono::steady_clock::now() + 60s;
      int code = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        if (Exited(pid_, &code)) break;
        // An answered query shows that sessions are accepted, which an open port alone would not.
        if (Admin("SELECT 1")) return;
        std::this_thread::sleep_for(50ms);
      }
      std::string text = ReadText(log);
      if (Exited(pid_, &code) && text.find("in use") != std::string::npos) continue;
      Stop(pid_, SIGKILL);
      pid_ = -1;
      throw std::runtime_error("server did not start: " + text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
    }
    throw std::runtime_error("server found no free port");
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int stop_signal_ = SIGTERM;
  Account as_;
  int databases_ = 0;
};

class PostgresDaemon final : public Daemon {
 public:
  static std::unique_ptr<PostgresDaemon> Start(std::string* why) {
    std::string bin;
    // Newest version first; all three programs must come from the same folder, so that initdb and
    // the server fit together.
    for (const char* v : {"17", "16", "15", "14", "13"}) {
      std::string b = std::string("/usr/lib/postgresql/") + v + "/bin/";
      if (access((b + "postgres").c_str(), X_OK) == 0 && access((b + "initdb").c_str(), X_OK) == 0 &&
          access((b + "psql").c_str(), X_OK) == 0) {
        bin = b;
        break;
      }
    }
    if (bin.empty()) {
      *why = "PostgreSQL server programs (postgres, initdb, psql) are not installed";
      return nullptr;
    }
    auto d = std::unique_ptr<PostgresDaemon>(new PostgresDaemon());
    d->bin_ = bin;
    d->stop_signal_ = SIGINT;  // fast shut-down: sessions are ended, not waited for
    d->dir_ = MakeTempDir("tolvane-pg-");
    if (geteuid() == 0) {
      passwd* pw = getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("running as root and there is no postgres user to run PostgreSQL as");
      d->as_ = {true, pw->pw_uid, pw->pw_gid};
      // The folder was made by root and is closed to others, so the postgres user could not write
      // in it without this.
      if (chown(d->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    std::string out;
    // Socket connections are trusted, which lets Admin in without a password, while TCP logins
    // must prove theirs by SCRAM. Nothing is synced because the data is thrown away.
    int code = Run({bin + "initdb", "-D", (d->dir_ / "data").string(), "-U", "postgres", "--auth-local=trust",
                    "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8", "--locale=C"},
                   d->as_, &out);
    if (code != 0) throw std::runtime_error("initdb failed: " + out);
    // The empty field is the port, which Launch fills in.
    d->login_ = {"127.0.0.1", "", kUser, kPassword};
    d->Launch(d->dir_ / "server.log");
    std::string quoted;
    // Doubles the single quotes, so a'b becomes a''b; a backslash is an ordinary character in a
    // standard PostgreSQL string.
    for (char c : std::string(kPassword)) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    if (!d->Admin("CREATE ROLE " + std::string(kUser) + " LOGIN PASSWORD '" + quoted + "'", &out)) {
      throw std::runtime_error("cannot create role: " + out);
    }
    return d;
  }

  bool Admin(const std::string& sql, std::string* output) const override {
    std::string out;
    // A folder given as host makes psql use the Unix socket in it. The user's psqlrc is skipped,
    // rows come bare with tabs between the columns, and ON_ERROR_STOP turns an SQL error into a
    // non-zero exit status.
    int code = Run({bin_ + "psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(),
                    "-p", login_.port, "-U", "postgres", "-d", "postgres", "-c", sql},
                   Account{}, &out);
    if (output != nullptr) *output = out;
    return code == 0;
  }

  void DropConnections() const override {
    // Ends the test user's sessions alone; the administrator's own session runs as postgres and is
    // not hit.
    Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + std::string(kUser) + "'",
          nullptr);
  }

 private:
  std::vector<std::string> ServerArgs(const std::string& port) const override {
    // The socket lies in the server's own folder, where Admin looks for it and no other server's
    // can be in the way. The last three settings give up crash safety for speed.
    return {bin_ + "postgres", "-D", (dir_ / "data").string(), "-p", port, "-k", dir_.string(),
            "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
            "-c", "full_page_writes=off"};
  }
  std::string CreateDatabaseSql(const std::string& name) const override {
    return "CREATE DATABASE " + name + " OWNER " + kUser;
  }

  std::string bin_;
};

class MariaDbDaemon final : public Daemon {
 public:
  static std::unique_ptr<MariaDbDaemon> Start(std::string* why) {
    std::string server = FirstExisting({"/usr/sbin/mariadbd", "/usr/sbin/mysqld", "/usr/bin/mariadbd"});
    std::string install = FirstExisting({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
    std::string client = FirstExisting({"/usr/bin/mariadb", "/usr/bin/mysql"});
    if (server.empty() || install.empty() || client.empty()) {
      *why = "MariaDB server programs (mariadbd, mariadb-install-db, mariadb) are not installed";
      return nullptr;
    }
    auto d = std::unique_ptr<MariaDbDaemon>(new MariaDbDaemon());
    d->server_ = server;
    d->client_ = client;
    d->dir_ = MakeTempDir("tolvane-my-");
    // --no-defaults has to be the first option. Normal authentication gives root an empty
    // password, so Admin gets in whatever system user runs the test.
    std::vector<std::string> args{install, "--no-defaults", "--datadir=" + (d->dir_ / "data").string(),
                                  "--auth-root-authentication-method=normal", "--skip-test-db"};
    // MariaDB refuses to run as root unless told so by name.
    if (geteuid() == 0) args.push_back("--user=root");
    std::string out;
    if (int code = Run(args, Account{}, &out); code != 0) throw std::runtime_error("mariadb-install-db failed: " + out);
    d->login_ = {"127.0.0.1", "", kUser, kPassword};
    d->Launch(d->dir_ / "server.log");
    std::string quoted;
    for (char c : std::string(kPassword)) {
      // MariaDB takes a backslash in a string as an escape, so it gets one in front just as the
      // quote does; doubling quotes alone would lose it.
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    if (!d->Admin("CREATE USER '" + std::string(kUser) + "'@'%' IDENTIFIED BY '" + quoted + "'", &out)) {
      throw std::runtime_error("cannot create user: " + out);
    }
    return d;
  }

  bool Admin(const std::string& sql, std::string* output) const override {
    std::string out;
    // Output comes without column names, one row a line, which DropConnections relies on. The
    // short connect time-out keeps Launch's polling going.
    int code = Run({client_, "--no-defaults", "-N", "-B", "--connect-timeout=2",
                    "--socket=" + (dir_ / "mysqld.sock").string(), "-u", "root", "-e", sql},
                   Account{}, &out);
    if (output != nullptr) *output = out;
    return code == 0;
  }

  void DropConnections() const override {
    std::string ids;
    Admin("SELECT id FROM information_schema.processlist WHERE user = '" + std::string(kUser) + "'", &ids);
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      // A session may have ended since the list was read; its KILL then fails, and the loop goes
      // on with the next id.
      if (!id.empty()) Admin("KILL " + id, nullptr);
    }
  }

 private:
  std::vector<std::string> ServerArgs(const std::string& port) const override {
    std::vector<std::string> args{server_,
                                  "--no-defaults",
                                  "--datadir=" + (dir_ / "data").string(),
                                  "--socket=" + (dir_ / "mysqld.sock").string(),
                                  "--port=" + port,
                                  "--bind-address=127.0.0.1",
                                  "--pid-file=" + (dir_ / "mysqld.pid").string(),
                                  "--skip-name-resolve",
                                  "--skip-log-bin",
                                  "--innodb-buffer-pool-size=16M",
                                  "--innodb-flush-log-at-trx-commit=0"};
    if (geteuid() == 0) args.push_back("--user=root");
    return args;
  }
  std::string CreateDatabaseSql(const std::string& name) const override {
    // Two statements in one call. The grant needs the test user, which Start creates before it
    // hands out the server.
    return "CREATE DATABASE " + name + " CHARACTER SET utf8mb4; GRANT ALL ON " + name + ".* TO '" + kUser + "'@'%'";
  }

  std::string server_;
  std::string client_;
};

// `pg` and `my` hold plain pointers into the servers that `pg_server` and `my_server` own, so they
// have to be reset together.
struct Servers {
  std::mutex mu;
  bool pg_tried = false;
  bool my_tried = false;
  DbServerStart pg;
  DbServerStart my;
  std::unique_ptr<DbServer> pg_server;
  std::unique_ptr<DbServer> my_server;
};

// Built on first use and destroyed at the normal end of the process, which stops servers that are
// still running.
Servers& State() {
  static Servers s;
  return s;
}

template <class D>
DbServerStart StartOnce(bool& tried, DbServerStart& start, std::unique_ptr<DbServer>& owner) {
  if (tried) return start;
  // Set before the attempt, so a failed start is not repeated, with its long waits, for each test
  // that asks.
  tried = true;
  try {
    // Start gives null only when the server's programs are missing; other failures throw.
    auto d = D::Start(&start.why);
    start.missing = d == nullptr;
    // Read before the move, which leaves `d` empty. When programs are missing both pointers are
    // null and `why` was filled by Start.
    start.server = d.get();
    owner = std::move(d);
  } catch (const std::exception& e) {
    start.why = e.what();
  }
  return start;
}

}  // namespace

DbServerStart Postgres() {
  auto& s = State();
  // Held through the whole start, so a second thread waits for the result instead of starting
  // another server.
  std::lock_guard lock(s.mu);
  return StartOnce<PostgresDaemon>(s.pg_tried, s.pg, s.pg_server);
}

DbServerStart MariaDb() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return StartOnce<MariaDbDaemon>(s.my_tried, s.my, s.my_server);
}

void StopDbServers() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // Pointers handed out earlier are dangling from here on, so no test may still be using them.
  s.pg_server.reset();
  s.my_server.reset();
  s.pg = s.my = DbServerStart{};
  s.pg.why = s.my.why = "the servers have been stopped";
}

}  // namespace support
