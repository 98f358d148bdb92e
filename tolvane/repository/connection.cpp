/*
 * Turns a database section into text for two readers. GetConnection and MaskedConnection give the
 * form meant for the log, while ClientConnectString gives the one the database client parses, and
 * can refuse values that client could not read. The two are built apart, so a new setting has to
 * be added to each.
 */
#include "repository/connection.hpp"

#include "config/config.hpp"
#include "tovra/format.hpp"
#include "tovra/net.hpp"

namespace repository {
namespace {

// libpq and the MySQL connect string both read 'text' with \' and \\ escapes.
std::string Quoted(std::string_view v) {
  // A value such as it's becomes 'it\'s', and an empty one becomes '', so the next key is not
  // taken for the value.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::optional<Dialect> ParseDialect(std::string_view dialect) {
  if (dialect == "sqlite3") return Dialect::Sqlite;
  if (dialect == "postgres") return Dialect::Postgres;
  if (dialect == "mysql") return Dialect::Mysql;
  return std::nullopt;
}

std::string GetConnection(const config::Database& conf) {
  auto dialect = ParseDialect(conf.Dialect);
  // An empty optional equals no dialect, so an unknown name falls through these tests to the plain
  // Host at the end.
  if (dialect == Dialect::Postgres) {
    return tovra::Sprintf("host=%s port=%s user=%s dbname=%s password=%s sslmode=disable", conf.Host, conf.Port,
                          conf.Username, conf.Dbname, conf.Password);
  }
  if (dialect == Dialect::Mysql) {
    std::string attributes;
    if (!conf.ClientName.empty()) {
      std::string ip = tovra::GetLocalIp();
      attributes = tovra::Sprintf("_source_host:%s,__ob_client_name:%s,__client_ip:%s,_client_name:%s", ip,
                                  conf.ClientName, ip, conf.ClientName);
    }
    return tovra::Sprintf(
        "%s:%s@tcp(%s:%s)/%s?charset=utf8mb4&character_set_server=utf8mb4&parseTime=True&loc=Local"
        "&allowNativePasswords=true&autocommit=true&connectionAttributes=%s",
        conf.Username, conf.Password, conf.Host, conf.Port, conf.Dbname, attributes);
  }
  if (dialect == Dialect::Sqlite && conf.ReadOnly) return conf.Host + "?mode=ro";
  return conf.Host;
}

// Masks a copy and leaves `conf` alone. An empty password stays empty, so the log still shows that
// none was set.
std::string MaskedConnection(const config::Database& conf) {
  config::Database masked = conf;
  if (!masked.Password.empty()) masked.Password = "****";
  return GetConnection(masked);
}

tovra::Result<std::string> ClientConnectString(Dialect dialect, const config::Database& conf) {
  switch (dialect) {
    case Dialect::Sqlite: {
      // The SQLite client reads db="..." up to the next double quote and cannot escape one.
      if (conf.Host.find('"') != std::string::npos) {
        return tovra::Fail("database file name must not contain a double quote: " + conf.Host);
      }
      // It also misreads a value that starts with a blank; "./" names the same file.
      std::string path = conf.Host;
      // " a.db" becomes "./ a.db".
      if (!path.empty() && path.front() == ' ') path = "./" + path;
      std::string s = "db=\"" + path + "\" timeout=" + std::to_string(SqliteBusySeconds);
      if (conf.ReadOnly) s += " readonly=1";
      return s;
    }
    case Dialect::Postgres:
      return "host=" + Quoted(conf.Host) + " port=" + Quoted(conf.Port) + " user=" + Quoted(conf.Username) +
             " dbname=" + Quoted(conf.Dbname) + " password=" + Quoted(conf.Password) + " sslmode=disable";
    case Dialect::Mysql: {
      // The address is always reached over TCP: the MySQL client would take "localhost" (and no
      // host) to mean its local socket.
      std::string host = conf.Host.empty() || conf.Host == "localhost" ? "127.0.0.1" : conf.Host;
      std::string s = "host=" + Quoted(host) + " user=" + Quoted(conf.Username) +
                      " password=" + Quoted(conf.Password) + " db=" + Quoted(conf.Dbname) + " charset=utf8mb4";
      // The port goes in without quotes, so it must be one to five digits: "3306" passes, "33 06"
      // and "123456" are refused. An empty port is left out, and the client uses its default.
      if (!conf.Port.empty()) {
        if (conf.Port.find_first_not_of("0123456789") != std::string::npos || conf.Port.size() > 5) {
          return tovra::Fail("invalid port: " + conf.Port);
        }
        s += " port=" + conf.Port;
      }
      return s;
    }
  }
  // Each known dialect returns inside the switch; this only answers an enum value outside it.
  return tovra::Fail("not support database dialect: " + conf.Dialect);
}

}  // namespace repository
