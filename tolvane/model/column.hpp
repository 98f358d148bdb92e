// Column tables of the database rows: each row type declares its columns once, in field order,
// and the repository builds its SQL and migrations from them.
//
//   static constexpr auto Columns() {
//     return std::tuple{Col<Agent>("id", &Agent::ID).PrimaryKey(), Col<Agent>("camera_id", &Agent::CameraId).Index()};
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace model {

struct ColumnSpec {
  std::string_view name;
  bool text = false;            // else a signed integer
  bool wide = true;             // integers: 64 bits, else 32
  std::int64_t size = 0;        // texts: the declared size, 0 for none
  bool primary_key = false;
  bool auto_increment = false;  // only with primary_key
  bool index = false;
  bool unique = false;
  bool not_null = false;
};

template <class Row, class Member>
struct Column {
  ColumnSpec spec;
  Member Row::*ptr;

  constexpr Column PrimaryKey() const { return With(&ColumnSpec::primary_key); }
  constexpr Column AutoIncrement() const { return With(&ColumnSpec::auto_increment); }
  constexpr Column Index() const { return With(&ColumnSpec::index); }
  constexpr Column Unique() const { return With(&ColumnSpec::unique); }
  constexpr Column NotNull() const { return With(&ColumnSpec::not_null); }
  constexpr Column Size(std::int64_t n) const {
    Column c = *this;
    c.spec.size = n;
    return c;
  }

 private:
  constexpr Column With(bool ColumnSpec::*flag) const {
    Column c = *this;
    c.spec.*flag = true;
    return c;
  }
};

// A column of `Row` held in `member`, which may belong to a base of the row (the embedded Model).
template <class Row, class Base, class Member>
  requires std::derived_from<Row, Base> &&
           (std::same_as<Member, std::int64_t> || std::same_as<Member, std::int32_t> ||
            std::same_as<Member, std::string>)
constexpr Column<Row, Member> Col(std::string_view name, Member Base::*member) {
  ColumnSpec spec{.name = name};
  spec.text = std::same_as<Member, std::string>;
  spec.wide = !std::same_as<Member, std::int32_t>;
  return Column<Row, Member>{spec, member};
}

// A type stored in a table of its own.
template <class T>
concept Row = std::default_initializable<T> && requires {
  { T::TableName() } -> std::convertible_to<std::string_view>;
  T::Columns();
};

}  // namespace model
