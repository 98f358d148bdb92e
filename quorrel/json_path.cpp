/*
 * Looks up one member of a parsed document by key path and converts it to the type of the out
 * argument. Each get_json_value overload lets find_member walk the path, takes a null result as
 * success, and otherwise checks the member's kind before it writes out. The two integer forms
 * share number_bits, which turns a number into a 64-bit pattern, floats by way of truncated_bits.
 */
#include "json_path.hpp"

#include <cmath>
#include <optional>

namespace {

using nlohmann::json;

// The member at path, or null when the walk stops at a missing key or a non-object.
const json* find_member(const json& root, const char* path) {
  const std::vector<std::string> segments = split_json_path(path);
  // An empty path names no member, not the root, so the getters leave out as it is.
  if (segments.empty()) return nullptr;
  const json* current = &root;
  for (const std::string& key : segments) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// Both powers of two are exact as doubles, so the range checks have no rounding error; 2^64 - 1
// would round up to 2^64.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Bits of any JSON number as a 64-bit integer pattern.
std::optional<uint64_t> number_bits(const json& v) {
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case json::value_t::number_integer:
      return static_cast<uint64_t>(v.get<int64_t>());
    case json::value_t::number_float:
      return truncated_bits(v.get<double>());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<uint64_t> truncated_bits(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double whole = std::trunc(d);
  if (whole >= 0) {
    // Checked before the cast, because converting an out-of-range double to an integer is
    // undefined behaviour.
    if (whole >= kTwoTo64) return std::nullopt;
    return static_cast<uint64_t>(whole);
  }
  if (whole < -kTwoTo63) return std::nullopt;
  // Goes through int64_t because a negative double must not be cast to an unsigned type: -1.5
  // truncates to -1 and gives 0xFFFFFFFFFFFFFFFF.
  return static_cast<uint64_t>(static_cast<int64_t>(whole));
}

std::vector<std::string> split_json_path(const char* path) {
  std::vector<std::string> segments;
  if (path == nullptr || *path == '\0') return segments;
  const char* start = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      segments.emplace_back(start, p);
      start = p + 1;
    }
  }
  // Adds the last key; after a trailing slash start is at the terminator and no empty key is
  // added.
  if (*start != '\0') segments.emplace_back(start);
  return segments;
}

bool get_json_value(std::string& out, const json& value, const char* path) {
  const json* m = find_member(value, path);
  if (m == nullptr) return true;
  if (!m->is_string()) return false;
  out = m->get_ref<const std::string&>();
  return true;
}

bool get_json_value(uint64_t& out, const json& value, const char* path) {
  const json* m = find_member(value, path);
  if (m == nullptr) return true;
  std::optional<uint64_t> bits = number_bits(*m);
  if (!bits) return false;
  out = *bits;
  return true;
}

bool get_json_value(int32_t& out, const json& value, const char* path) {
  const json* m = find_member(value, path);
  if (m == nullptr) return true;
  if (m->is_boolean()) {
    out = m->get<bool>() ? 1 : 0;
    return true;
  }
  std::optional<uint64_t> bits = number_bits(*m);
  if (!bits) return false;
  // 4294967295 becomes -1 and 4294967297 becomes 1.
  out = static_cast<int32_t>(static_cast<uint32_t>(*bits));  // low 32 bits, modular
  return true;
}

bool get_json_value(bool& out, const json& value, const char* path) {
  const json* m = find_member(value, path);
  if (m == nullptr) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}
