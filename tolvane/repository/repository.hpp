// Typed access to one database (SQLite, PostgreSQL or MySQL) for the row types of `model`.
//
//   auto rows = rep->Where("camera_id = ? AND id > ?", cameraId, lastId).Order("id asc").Limit(10)
//                   .Find<model::AiAlarmData>();
//
// Conditions are SQL texts of the code with "?" for each value; every value is bound as a
// parameter, never pasted into the text. Statements are prepared once per text and reused; single
// writes carry no transaction of their own. One Repository may be used by several threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/column.hpp"
#include "model/rows.hpp"
#include "repository/table.hpp"
#include "tovra/error.hpp"

namespace config {
struct Database;
}

namespace repository {

// The error text of First when no row matches.
inline constexpr std::string_view RecordNotFound = "record not found";

// "?, ?, ?": one placeholder per value of a list, for a condition such as "x IN (...)".
std::string ListPlaceholders(std::size_t count);

// Rows the agent writes: they get their id from the creation hook before they are inserted.
template <class T>
concept Writable = model::Row<T> && std::derived_from<T, model::Model>;

class Handle;

// The clauses of one select.
struct Clauses {
  std::string where;
  std::vector<Value> values;
  std::string order;
  std::optional<std::int64_t> limit;
};

// A chainable query; each call returns a new query and leaves this one as it was.
class Query {
 public:
  Query(std::shared_ptr<Handle> handle, Clauses clauses) : handle_(std::move(handle)), clauses_(std::move(clauses)) {}

  // Adds a condition, joined to earlier ones with AND.
  template <class... V>
  Query Where(std::string_view condition, const V&... values) const {
    Query q = *this;
    q.AddWhere(condition, {ToValue(values)...});
    return q;
  }
  // Where with the values as one list, for a condition whose number of values varies.
  Query WhereValues(std::string_view condition, std::vector<Value> values) const;
  Query Order(std::string_view order) const;
  // At most `count` rows; a negative count removes the limit.
  Query Limit(std::int64_t count) const;

  // Every matching row.
  template <model::Row T>
  tovra::Result<std::vector<T>> Find() const {
    auto rows = Select(TableOf<T>(), false);
    if (!rows) return std::unexpected(rows.error());
    std::vector<T> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(FromValues<T>(r));
    return out;
  }
  // The matching row of lowest primary key, or none.
  template <model::Row T>
  tovra::Result<std::optional<T>> FirstOrNone() const {
    auto rows = Select(TableOf<T>(), true);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return FromValues<T>(rows->front());
  }
  // The matching row of lowest primary key, or the error RecordNotFound.
  template <model::Row T>
  tovra::Result<T> First() const {
    auto row = FirstOrNone<T>();
    if (!row) return std::unexpected(row.error());
    if (!*row) return tovra::Fail(std::string(RecordNotFound));
    return std::move(**row);
  }

 private:
  void AddWhere(std::string_view condition, std::vector<Value> values);
  tovra::Result<std::vector<std::vector<Value>>> Select(const Table& table, bool first) const;

  std::shared_ptr<Handle> handle_;
  Clauses clauses_;
};

class Repository {
 public:
  explicit Repository(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  ~Repository();

  // Creates each row type's table, or adds the columns and indexes it lacks.
  template <model::Row... T>
  tovra::Status AutoMigrate() {
    tovra::Status st;
    ((st = st ? Migrate(TableOf<T>()) : st), ...);
    return st;
  }

  // Inserts the row; the creation hook gives it an id first when it has none.
  template <Writable T>
  tovra::Status Create(T& row) {
    row.BeforeCreate();
    return Insert(TableOf<T>(), ToValues(row));
  }
  // Inserts a row without an id, else updates all of its columns, inserting it when no row has
  // its id yet.
  template <Writable T>
  tovra::Status Save(T& row) {
    if (row.ID <= model::ZeroID) return Create(row);
    auto updated = Update(TableOf<T>(), ToValues(row));
    if (!updated) return std::unexpected(updated.error());
    return *updated > 0 ? tovra::Status{} : Create(row);
  }

  template <class... V>
  Query Where(std::string_view condition, const V&... values) const {
    return All().Where(condition, values...);
  }
  Query WhereValues(std::string_view condition, std::vector<Value> values) const {
    return All().WhereValues(condition, std::move(values));
  }
  Query Order(std::string_view order) const { return All().Order(order); }
  Query Limit(std::int64_t count) const { return All().Limit(count); }
  template <model::Row T>
  tovra::Result<std::vector<T>> Find() const {
    return All().Find<T>();
  }
  template <model::Row T>
  tovra::Result<T> First() const {
    return All().First<T>();
  }

  // A statement of the code's own with "?" for each bound value; the number of rows it changed.
  template <class... V>
  tovra::Result<std::int64_t> Exec(std::string_view sql, const V&... values) {
    return ExecValues(sql, {ToValue(values)...});
  }

  // Closes the connection; later calls fail.
  tovra::Status Close();

 private:
  Query All() const { return Query(handle_, {}); }
  tovra::Status Migrate(const Table& table);
  tovra::Status Insert(const Table& table, const std::vector<Value>& row);
  tovra::Result<std::int64_t> Update(const Table& table, const std::vector<Value>& row);
  tovra::Result<std::int64_t> ExecValues(std::string_view sql, std::vector<Value> values);

  std::shared_ptr<Handle> handle_;
};

// Opens the database of `conf`: the Repository, or the reason it cannot be opened.
tovra::Result<std::shared_ptr<Repository>> Open(const config::Database& conf);

}  // namespace repository
