// Walks the Fields() tables of configuration records: declared defaults, YAML decoding over a
// record, environment overrides and the YAML form of a record for the debug print. One table per
// record drives all four.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tovra/error.hpp"
#include "tovra/json.hpp"

namespace config::fields {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};

// A list whose entries are records.
template <class T>
constexpr bool IsRecordList = false;
template <tovra::JsonRecord T>
constexpr bool IsRecordList<std::vector<T>> = true;

// A value of a scalar field from YAML scalar text.
tovra::Status ParseBool(std::string_view text, bool& out);
tovra::Status ParseInt(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out);
tovra::Status ParseUint(std::string_view text, std::uint64_t max, std::uint64_t& out);

// "line 3, column 7: " for a node read from a file; empty for one that has no place.
std::string Where(const YAML::Node& node);

template <class M>
tovra::Status DecodeScalarText(std::string_view text, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = std::string(text);
  } else if constexpr (std::is_same_v<M, bool>) {
    return ParseBool(text, out);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    std::int64_t v = 0;
    if (auto st = ParseInt(text, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v); !st) return st;
    out = static_cast<M>(v);
  } else if constexpr (std::is_integral_v<M>) {
    std::uint64_t v = 0;
    if (auto st = ParseUint(text, std::numeric_limits<M>::max(), v); !st) return st;
    out = static_cast<M>(v);
  } else {
    static_assert(sizeof(M) == 0, "unsupported configuration member type");
  }
  return {};
}

// Decodes `node` over `out`. Records take the keys they know (exact spelling) and ignore the
// rest; a null node leaves scalars and records as they are and empties a list; lists are
// replaced as a whole and their entries start from zero, never from declared defaults.
template <class M>
tovra::Status Decode(const YAML::Node& node, M& out, const std::string& path);

template <tovra::JsonRecord T>
tovra::Status DecodeRecord(const YAML::Node& node, T& out, const std::string& path) {
  if (!node || node.IsNull()) return {};
  if (!node.IsMap()) return tovra::Fail(Where(node) + "cannot decode a non-mapping into " + (path.empty() ? "the configuration" : path));
  tovra::Status status;
  tovra::ForEachField<T>([&](const auto& field) {
    if (!status) return;
    for (const auto& item : node) {
      if (!item.first.IsScalar() || item.first.Scalar() != field.name) continue;
      std::string sub = path.empty() ? std::string(field.name) : path + "." + std::string(field.name);
      status = Decode(item.second, out.*(field.ptr), sub);
      break;
    }
  });
  return status;
}

template <class M>
tovra::Status Decode(const YAML::Node& node, M& out, const std::string& path) {
  if constexpr (tovra::JsonRecord<M>) {
    return DecodeRecord(node, out, path);
  } else if constexpr (IsVector<M>::value) {
    using Item = typename IsVector<M>::Item;
    if (!node || node.IsNull()) {
      out.clear();
      return {};
    }
    if (!node.IsSequence()) return tovra::Fail(Where(node) + "cannot decode a non-sequence into " + path);
    M items;
    for (std::size_t i = 0; i < node.size(); ++i) {
      Item item{};
      if (auto st = Decode(node[i], item, path + "[" + std::to_string(i) + "]"); !st) return st;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else {
    if (!node || node.IsNull()) return {};
    if (!node.IsScalar()) return tovra::Fail(Where(node) + "cannot decode a collection into " + path);
    if (auto st = DecodeScalarText(node.Scalar(), out); !st) {
      return tovra::Fail(Where(node) + "cannot decode \"" + node.Scalar() + "\" into " + path + ": " + st.error().Text());
    }
    return {};
  }
}

// Sets every zero field that declares a default to it, depth first through records. Entries of
// lists are left alone.
template <tovra::JsonRecord T>
void ApplyDefaults(T& rec) {
  tovra::ForEachField<T>([&](const auto& field) {
    auto& member = rec.*(field.ptr);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (tovra::JsonRecord<M>) {
      ApplyDefaults(member);
    } else if constexpr (!IsVector<M>::value) {
      if (field.has_default && member == M{}) {
        // The tables are ours; a default that does not decode is a programming error.
        [[maybe_unused]] auto st = DecodeScalarText(field.default_text, member);
      }
    }
  });
}

// Looks an environment variable up; nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

std::string Upper(std::string_view text);

// The override value of one field: the variable spelled as the field names are, then in upper
// case; the first one set and non-empty.
std::optional<std::string> LookupOverride(const Getenv& getenv, const std::string& name);

// A truth override: false for 0, f and false in any letter case, true for anything else.
bool OverrideTruth(std::string_view text);

// Applies the environment overrides named `base`_<Field>... to every field of `rec`, in record
// order, depth first. Lists of records add the entry's index; an empty one takes entries from the
// environment by index while the entry read is not all zero.
template <tovra::JsonRecord T>
tovra::Status ApplyOverrides(T& rec, const std::string& base, const Getenv& getenv) {
  tovra::Status status;
  tovra::ForEachField<T>([&](const auto& field) {
    if (!status) return;
    auto& member = rec.*(field.ptr);
    using M = std::remove_cvref_t<decltype(member)>;
    std::string name = base.empty() ? std::string(field.member) : base + "_" + std::string(field.member);
    if constexpr (tovra::JsonRecord<M>) {
      status = ApplyOverrides(member, name, getenv);
    } else if constexpr (IsRecordList<M>) {
      using Item = typename IsVector<M>::Item;
      if (member.empty()) {
        for (std::size_t i = 0;; ++i) {
          Item item{};
          if (status = ApplyOverrides(item, name + "_" + std::to_string(i), getenv); !status) return;
          if (item == Item{}) break;
          member.push_back(std::move(item));
        }
      } else {
        for (std::size_t i = 0; i < member.size() && status; ++i) {
          status = ApplyOverrides(member[i], name + "_" + std::to_string(i), getenv);
        }
      }
    } else {
      auto value = LookupOverride(getenv, name);
      if (!value) return;
      if constexpr (std::is_same_v<M, bool>) {
        member = OverrideTruth(*value);
      } else if constexpr (std::is_same_v<M, std::string>) {
        member = *value;
      } else {
        YAML::Node node;
        try {
          node = YAML::Load(*value);
        } catch (const YAML::Exception& e) {
          status = tovra::Fail("environment variable " + name + ": " + e.msg);
          return;
        }
        if (auto st = Decode(node, member, name); !st) {
          status = tovra::Fail("environment variable " + name + ": " + st.error().Text());
        }
      }
    }
  });
  return status;
}

// True for the members whose values the debug print masks.
bool IsSecret(std::string_view path);

// Writes `rec` as YAML under its keys, secrets masked.
template <class M>
void Emit(YAML::Emitter& out, const M& value, const std::string& path) {
  if constexpr (tovra::JsonRecord<M>) {
    out << YAML::BeginMap;
    tovra::ForEachField<M>([&](const auto& field) {
      std::string sub = path.empty() ? std::string(field.member) : path + "." + std::string(field.member);
      out << YAML::Key << std::string(field.name) << YAML::Value;
      Emit(out, value.*(field.ptr), sub);
    });
    out << YAML::EndMap;
  } else if constexpr (IsVector<M>::value) {
    out << YAML::BeginSeq;
    for (const auto& item : value) Emit(out, item, path);
    out << YAML::EndSeq;
  } else if constexpr (std::is_same_v<M, std::string>) {
    out << YAML::DoubleQuoted << (IsSecret(path) && !value.empty() ? std::string("******") : value);
  } else if constexpr (std::is_same_v<M, bool>) {
    out << YAML::TrueFalseBool << value;
  } else {
    out << value;
  }
}

}  // namespace config::fields
