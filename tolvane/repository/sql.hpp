// SQL texts built from a table's columns, per dialect. Names come from the row types' column
// tables; values are always "?" placeholders.
#pragma once

#include <string>
#include <string_view>

#include "repository/connection.hpp"
#include "repository/table.hpp"

namespace repository {

struct Clauses;

// A table, column or index name in the dialect's quotes.
std::string QuoteName(Dialect d, std::string_view name);
// "a", "b", "c" quoted and joined with commas.
std::string ColumnList(Dialect d, const Table& table);

std::string SelectSql(Dialect d, const Table& table, const Clauses& clauses, bool first);
std::string InsertSql(Dialect d, const Table& table);
// Sets every column but the primary key; the key's value is bound last.
std::string UpdateSql(Dialect d, const Table& table);

// The column's type and settings in a CREATE TABLE or ADD COLUMN.
std::string ColumnDefinition(Dialect d, const model::ColumnSpec& c, bool added);

}  // namespace repository
