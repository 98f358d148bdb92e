// The agent's JSON layer: one field table per record drives encoding, decoding and %+v.
//
// A record declares its fields once:
//
//   struct DDSWSRequestData {
//     std::string name;
//     std::string taskOpt;
//     static constexpr auto Fields() {
//       using Self = DDSWSRequestData;
//       return std::tuple{TOVRA_FIELD(name, "name"), TOVRA_FIELD(taskOpt, "taskOpt").OmitEmpty()};
//     }
//   };
//
// Writing: compact, record fields in table order, map keys in ascending byte order,
// <, >, & and U+2028/U+2029 escaped, floats in their shortest form. Reading: a key matches
// its field exactly, else without regard to letter case; unknown keys are ignored; null
// leaves a field as it was; a value of the wrong kind fails the decoding.
//
// Details that callers meet:
// - Floats: exponent form only below 1e-6 and from 1e21 on (1e-7, 1e+21); float members use the
//   shortest float32 text. NaN and infinities fail with "json: unsupported value: NaN" / "+Inf".
// - std::vector<std::uint8_t> travels as base64 text; an empty vector is written as [], an absent
//   optional as null (use std::optional<std::vector<T>> where an empty list must read null).
// - OmitEmpty skips false, 0, "", empty vectors and maps, absent optionals and a null Value.
// - Null clears an optional, vector, map or Value (as a nil pointer, slice, map or interface) and
//   leaves every other member as it was.
// - Decoding goes on past a value of the wrong kind and returns the first such error, e.g.
//   "json: cannot unmarshal string into field DDSWSRequestData.name of type int" (innermost
//   record, then the JSON keys from the top) or "json: cannot unmarshal number 1.5 into field
//   ...". A whole-valued number (5.0) fits an integer; a fraction, an out-of-range number or a
//   negative number into an unsigned member does not. Syntax errors read like "invalid character
//   'x' looking for beginning of value" or "unexpected end of JSON input".
// - A record names itself in these messages with an optional
//   `static constexpr std::string_view JsonName()`, else by its C++ name.
// - Value members and ToInterface hold numbers as doubles, as any untyped JSON does here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovra/base64.hpp"
#include "tovra/error.hpp"

namespace tovra {

// An untyped JSON value. Objects keep their keys sorted; numbers read by ToInterface are doubles.
using Value = nlohmann::json;

template <class Record, class Member>
struct Field {
  std::string_view name;       // JSON (and YAML) key
  std::string_view member;     // the member's own name, for %+v
  Member Record::*ptr;
  bool omit_empty = false;
  std::string_view default_text{};  // configuration default as YAML scalar text; empty: none
  bool has_default = false;

  constexpr Field OmitEmpty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr Field Default(std::string_view text) const {
    Field f = *this;
    f.default_text = text;
    f.has_default = true;
    return f;
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> MakeField(std::string_view name, std::string_view member, Member Record::*ptr) {
  return Field<Record, Member>{name, member, ptr};
}

#define TOVRA_FIELD(member, json_name) ::tovra::MakeField(json_name, #member, &Self::member)

// True for records that declare Fields().
template <class T>
concept JsonRecord = requires { T::Fields(); };

// Calls f(field) for every field of the record type, in table order.
template <JsonRecord T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, T::Fields());
}

// Encoding. Supported members: bool, integers, floating point, std::string, std::vector,
// std::map<std::string, T>, std::optional (absent is null), Value, nested records.
template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Result<std::string> MarshalIndent(const T& v);  // two blanks per level, no prefix

// Decoding `text` over `out` (fields absent from the text keep their values).
template <class T>
Status Unmarshal(std::string_view text, T& out);
// Decoding an already parsed value over `out`, with the same rules.
template <class T>
Status FromValue(const Value& v, T& out);
// The value as an untyped tree (records become objects), numbers as written.
template <class T>
Result<Value> ToValue(const T& v);

// Compact JSON text; empty on failure.
template <class T>
std::string ToString(const T& v);
// Compact JSON bytes; empty on failure.
template <class T>
std::vector<std::uint8_t> ToData(const T& v);
// Indented JSON text; empty on failure.
template <class T>
std::string ToPrintString(const T& v);
// Untyped tree of a JSON text: numbers become doubles.
Result<Value> ToInterface(std::string_view text);
// Any value into a new record, through its JSON text.
template <class T, class U>
Result<T> ConvertParam(const U& params);

}  // namespace tovra

#include "tovra/json_impl.hpp"
