/*
 * Builds queries step by step and runs them, with the table writes, on the shared Handle. A Query
 * gathers clauses and their values, and only Select turns them into SQL. Open ties the layers
 * together: dialect, connect string, Handle, then Repository, stopping at the first error.
 */
#include "repository/repository.hpp"

#include "config/config.hpp"
#include "repository/handle.hpp"
#include "repository/sql.hpp"

namespace repository {

// 3 gives "?, ?, ?"; 0 gives an empty text.
std::string ListPlaceholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Works on a copy, so a base query can be refined in several ways without the results affecting
// each other.
Query Query::WhereValues(std::string_view condition, std::vector<Value> values) const {
  Query q = *this;
  q.AddWhere(condition, std::move(values));
  return q;
}

void Query::AddWhere(std::string_view condition, std::vector<Value> values) {
  // The brackets keep an OR inside its own condition: "a = ? OR b = ?" and then "c = ?" give "(a =
  // ? OR b = ?) AND (c = ?)". Values are appended in the same order as their placeholders.
  std::string c = "(" + std::string(condition) + ")";
  clauses_.where = clauses_.where.empty() ? c : clauses_.where + " AND " + c;
  for (auto& v : values) clauses_.values.push_back(std::move(v));
}

Query Query::Order(std::string_view order) const {
  Query q = *this;
  q.clauses_.order = q.clauses_.order.empty() ? std::string(order) : q.clauses_.order + ", " + std::string(order);
  return q;
}

Query Query::Limit(std::int64_t count) const {
  Query q = *this;
  // A negative count removes an earlier limit; zero is kept as a limit.
  q.clauses_.limit = count < 0 ? std::nullopt : std::optional(count);
  return q;
}

tovra::Result<Rows> Query::Select(const Table& table, bool first) const {
  std::vector<bool> text;
  for (const auto& c : table.columns) text.push_back(c.text);
  return handle_->Query(SelectSql(handle_->GetDialect(), table, clauses_, first), clauses_.values, text);
}

Repository::~Repository() = default;

tovra::Status Repository::Insert(const Table& table, const std::vector<Value>& row) {
  auto n = handle_->Exec(InsertSql(handle_->GetDialect(), table), row);
  if (!n) return std::unexpected(n.error());
  return {};
}

// The key's value moves to the end, where the statement's condition stands: with the key at 0, {7,
// a, b} is bound as {a, b, 7}. The row must reach at least to the key's index.
tovra::Result<std::int64_t> Repository::Update(const Table& table, const std::vector<Value>& row) {
  std::vector<Value> values;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != table.primary_key) values.push_back(row[i]);
  }
  values.push_back(row[table.primary_key]);
  return handle_->Exec(UpdateSql(handle_->GetDialect(), table), values);
}

tovra::Result<std::int64_t> Repository::ExecValues(std::string_view sql, std::vector<Value> values) {
  return handle_->Exec(sql, values);
}

// Later calls on the handle fail with "database is closed"; closing again does nothing.
tovra::Status Repository::Close() { return handle_->Close(); }

tovra::Result<std::shared_ptr<Repository>> Open(const config::Database& conf) {
  auto dialect = ParseDialect(conf.Dialect);
  if (!dialect) return tovra::Fail("not support database dialect: " + conf.Dialect);
  auto connect = ClientConnectString(*dialect, conf);
  if (!connect) return std::unexpected(connect.error());
  auto handle = Handle::Open(*dialect, *connect);
  if (!handle) return std::unexpected(handle.error());
  return std::make_shared<Repository>(std::move(*handle));
}

}  // namespace repository
