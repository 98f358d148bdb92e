// Automatic migration: create a missing table, add the columns and indexes an older one lacks.
// Existing columns are left as they are.
#include <algorithm>

#include "repository/handle.hpp"
#include "repository/repository.hpp"
#include "repository/sql.hpp"

namespace repository {
namespace {

// The catalog queries of one dialect. The placeholders take the table name first, then the index
// name, and Migrate passes its values in that order. The exists queries return one count;
// `columns` returns one name per row.
struct Catalog {
  const char* table_exists;
  const char* columns;
  const char* index_exists;
};

// The server queries look only in the current schema or database, so a table of the same name
// elsewhere does not count. Views are left out too by the table type.
Catalog CatalogOf(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return {"SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
              "AND table_name = ? AND table_type = 'BASE TABLE'",
              "SELECT column_name FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() "
              "AND table_name = ?",
              "SELECT count(*) FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() AND tablename = ? "
              "AND indexname = ?"};
    case Dialect::Mysql:
      return {"SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
              "AND table_name = ? AND table_type = 'BASE TABLE'",
              "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
              "AND table_name = ?",
              "SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
              "AND table_name = ? AND index_name = ?"};
    case Dialect::Sqlite:
      break;
  }
  return {"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
          "SELECT name FROM pragma_table_info(?)",
          "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?"};
}

tovra::Result<bool> Exists(Handle& h, const char* sql, std::vector<Value> values) {
  auto rows = h.Query(sql, values, {false});
  if (!rows) return std::unexpected(rows.error());
  // Tests for more than zero, not for one: MySQL's statistics table has a row for each column of
  // an index.
  return !rows->empty() && std::get<std::int64_t>(rows->front()[0]) > 0;
}

}  // namespace

// Checks before each change, so a second run on a finished table changes nothing. No transaction
// is opened here: after a failure the earlier statements may stay, and the next run goes on with
// what is still missing.
tovra::Status Repository::Migrate(const Table& table) {
  Handle& h = *handle_;
  const Dialect d = h.GetDialect();
  const Catalog catalog = CatalogOf(d);
  const std::string name(table.name);

  auto exists = Exists(h, catalog.table_exists, {name});
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    std::string columns;
    for (const auto& c : table.columns) {
      if (!columns.empty()) columns += ", ";
      columns += ColumnDefinition(d, c, false);
    }
    if (auto st = h.ExecSchema("CREATE TABLE " + QuoteName(d, name) + " (" + columns + ")"); !st) return st;
  } else {
    auto have = h.Query(catalog.columns, {name}, {true});
    if (!have) return std::unexpected(have.error());
    for (const auto& c : table.columns) {
      bool found = std::any_of(have->begin(), have->end(), [&](const auto& row) {
        // Names are compared exactly, letter case included.
        return std::get<std::string>(row[0]) == c.name;
      });
      if (found) continue;
      auto st = h.ExecSchema("ALTER TABLE " + QuoteName(d, name) + " ADD COLUMN " + ColumnDefinition(d, c, true));
      if (!st) return st;
    }
  }

  // Runs for new and old tables alike, and after the columns, since an index may cover a column
  // that was only just added.
  for (const auto& c : table.columns) {
    if (!c.index && !c.unique) continue;
    // Column "time" of table "alarm" gives "idx_alarm_time", or "uni_alarm_time" when unique; a
    // column marked as both gets only the unique one. Changing this pattern would make existing
    // indexes look missing and build them again.
    std::string index = (c.unique ? "uni_" : "idx_") + name + "_" + std::string(c.name);
    auto found = Exists(h, catalog.index_exists, {name, index});
    if (!found) return std::unexpected(found.error());
    if (*found) continue;
    std::string sql = std::string(c.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + QuoteName(d, index) +
                      " ON " + QuoteName(d, name) + " (" + QuoteName(d, c.name) + ")";
    if (auto st = h.ExecSchema(sql); !st) return st;
  }
  return {};
}

}  // namespace repository
