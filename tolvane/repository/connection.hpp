// Connection texts of a database section: the agent's own form, which is logged, and the form the
// database clients are given, with every value quoted so that blanks and quotes survive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tovra/error.hpp"

namespace config {
struct Database;
}

namespace repository {

enum class Dialect { Sqlite, Postgres, Mysql };

// "sqlite3", "postgres" or "mysql", exactly so.
std::optional<Dialect> ParseDialect(std::string_view dialect);

// The connection text of `conf` as the agent logs it; for an unknown dialect its `Host`.
std::string GetConnection(const config::Database& conf);
// GetConnection with the password replaced by "****".
std::string MaskedConnection(const config::Database& conf);

// SQLite waits this long for a lock held by another program before a statement fails.
inline constexpr int SqliteBusySeconds = 5;

// The connect string of the database client for `conf`.
tovra::Result<std::string> ClientConnectString(Dialect dialect, const config::Database& conf);

}  // namespace repository
