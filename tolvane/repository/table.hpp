// The bridge between a row type's column table and the untyped values the SQL layer binds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/column.hpp"

namespace repository {

// One bound or fetched value: every integer column travels as 64 bits.
using Value = std::variant<std::int64_t, std::string>;

template <class V>
Value ToValue(const V& v) {
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    return static_cast<std::int64_t>(v);
  } else {
    static_assert(std::is_convertible_v<const V&, std::string_view>, "bound values are integers or texts");
    return std::string(std::string_view(v));
  }
}

struct Table {
  std::string_view name;
  std::vector<model::ColumnSpec> columns;
  std::size_t primary_key = 0;  // index into columns
};

template <model::Row T>
const Table& TableOf() {
  static const Table table = [] {
    Table t{T::TableName(), {}, 0};
    std::apply([&](const auto&... c) { (t.columns.push_back(c.spec), ...); }, T::Columns());
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      if (t.columns[i].primary_key) t.primary_key = i;
    }
    return t;
  }();
  return table;
}

template <model::Row T>
std::vector<Value> ToValues(const T& row) {
  std::vector<Value> out;
  std::apply([&](const auto&... c) { (out.push_back(ToValue(row.*(c.ptr))), ...); }, T::Columns());
  return out;
}

// `values` hold one value per column, of the column's kind.
template <model::Row T>
T FromValues(std::vector<Value>& values) {
  T row{};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... c) {
        auto assign = [&](const auto& col) {
          auto& member = row.*(col.ptr);
          using M = std::remove_reference_t<decltype(member)>;
          if constexpr (std::is_same_v<M, std::string>) {
            member = std::move(std::get<std::string>(values[i]));
          } else {
            member = static_cast<M>(std::get<std::int64_t>(values[i]));
          }
          ++i;
        };
        (assign(c), ...);
      },
      T::Columns());
  return row;
}

}  // namespace repository
