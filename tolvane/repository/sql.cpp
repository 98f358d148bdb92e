/*
 * Builds the text of each select, insert and update and of column definitions from a table's
 * columns, in the quoting and types of the dialect. No state is kept and no connection is touched.
 * Column order is the contract with the callers: select and insert name the columns in table
 * order, so values match them by index, while update puts the key's value last.
 */
#include "repository/sql.hpp"

#include "repository/repository.hpp"

namespace repository {

std::string QuoteName(Dialect d, std::string_view name) {
  char q = d == Dialect::Mysql ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    // A quote character inside the name is doubled, so a"b becomes "a""b" and cannot end the name
    // early.
    if (c == q) out += q;
    out += c;
  }
  return out + q;
}

std::string ColumnList(Dialect d, const Table& table) {
  std::string out;
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ", ";
    out += QuoteName(d, c.name);
  }
  return out;
}

std::string SelectSql(Dialect d, const Table& table, const Clauses& clauses, bool first) {
  std::string sql = "SELECT " + ColumnList(d, table) + " FROM " + QuoteName(d, table.name);
  if (!clauses.where.empty()) sql += " WHERE " + clauses.where;
  std::string order = clauses.order;
  // The key goes after the caller's order, so it decides alone when there is none and otherwise
  // only breaks ties.
  if (first) {
    if (!order.empty()) order += ", ";
    order += QuoteName(d, table.name) + "." + QuoteName(d, table.columns[table.primary_key].name);
  }
  if (!order.empty()) sql += " ORDER BY " + order;
  // One row is enough here, so a limit set on the query is ignored.
  if (first) {
    sql += " LIMIT 1";
  } else if (clauses.limit) {
    sql += " LIMIT " + std::to_string(*clauses.limit);
  }
  return sql;
}

std::string InsertSql(Dialect d, const Table& table) {
  return "INSERT INTO " + QuoteName(d, table.name) + " (" + ColumnList(d, table) + ") VALUES (" +
         ListPlaceholders(table.columns.size()) + ")";
}

std::string UpdateSql(Dialect d, const Table& table) {
  std::string sets;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i == table.primary_key) continue;
    // Tests the text, not the index: the skipped key may be the first column.
    if (!sets.empty()) sets += ", ";
    sets += QuoteName(d, table.columns[i].name) + " = ?";
  }
  return "UPDATE " + QuoteName(d, table.name) + " SET " + sets + " WHERE " +
         QuoteName(d, table.columns[table.primary_key].name) + " = ?";
}

namespace {

std::string TypeOf(Dialect d, const model::ColumnSpec& c) {
  if (!c.text) {
    // SQLite stores integers of up to 64 bits under this one type, so the width does not matter.
    if (d == Dialect::Sqlite) return "integer";
    return c.wide ? "bigint" : (d == Dialect::Mysql ? "int" : "integer");
  }
  switch (d) {
    case Dialect::Sqlite:
      return "text";
    case Dialect::Postgres:
      return c.size > 0 && c.size <= 10485760 ? "varchar(" + std::to_string(c.size) + ")" : "text";
    case Dialect::Mysql: {
      // MySQL indexes only bounded texts; 191 characters of utf8mb4 fit its key length.
      std::int64_t size = c.size;
      if (size == 0 && (c.index || c.unique || c.primary_key)) size = 191;
      // Size 255 gives varchar(255), 70000 gives mediumtext, and a column still without a size
      // gives longtext.
      if (size == 0 || size > (std::int64_t{1} << 24)) return "longtext";
      if (size >= 65536) return "mediumtext";
      return "varchar(" + std::to_string(size) + ")";
    }
  }
  return "text";
}

}  // namespace

std::string ColumnDefinition(Dialect d, const model::ColumnSpec& c, bool added) {
  std::string def = QuoteName(d, c.name) + " ";
  // SQLite accepts AUTOINCREMENT only on an "integer PRIMARY KEY", so these keys bypass TypeOf.
  if (c.primary_key && c.auto_increment) {
    switch (d) {
      case Dialect::Sqlite:
        return def + "integer PRIMARY KEY AUTOINCREMENT";
      case Dialect::Postgres:
        return def + "bigserial PRIMARY KEY";
      case Dialect::Mysql:
        return def + "bigint AUTO_INCREMENT PRIMARY KEY";
    }
  }
  def += TypeOf(d, c);
  if (c.primary_key) return def + " PRIMARY KEY";
  if (c.not_null) {
    def += " NOT NULL";
    // Rows that exist when the column is added need a value.
    if (added) def += c.text ? " DEFAULT ''" : " DEFAULT 0";
  }
  return def;
}

}  // namespace repository
