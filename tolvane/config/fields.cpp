/*
 * Turns YAML scalar text and environment values into typed members, and supplies the error
 * positions, name lookup and masking that the header's templates call. Both integer parsers share
 * one reader that splits text into a sign and a 64-bit magnitude, then each applies the range of
 * the member being filled. The exported parsers report failure through their status and leave the
 * output argument as it was.
 */
#include "config/fields.hpp"

#include <array>

namespace config::fields {

tovra::Status ParseBool(std::string_view text, bool& out) {
  // YAML's truth forms, with the 1.1 words that hand-written files still use.
  static constexpr std::array<std::string_view, 11> yes{"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> no{"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  // Matching is exact: "yes" and "YES" pass, "yEs" fails.
  if (std::find(yes.begin(), yes.end(), text) != yes.end()) {
    out = true;
  } else if (std::find(no.begin(), no.end(), text) != no.end()) {
    out = false;
  } else {
    return tovra::Fail("not a truth value");
  }
  return {};
}

namespace {

// An integral number as written in YAML: decimal, 0x, 0o or 0b, or a float with no fraction.
tovra::Status ParseWhole(std::string_view text, bool& negative, std::uint64_t& magnitude) {
  std::string_view t = text;
  negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The size test keeps a bare "0x" out of this branch; it is then read as decimal, stops at the x
  // and fails.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  if (t.empty()) return tovra::Fail("not a number");
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (ec == std::errc() && end == t.data() + t.size()) return {};
  if (ec == std::errc::result_out_of_range) return tovra::Fail("number out of range");
  if (base != 10) return tovra::Fail("not a number");
  // Decimal forms such as "1e3" or "20.0" stop the integer read early and land here: 1e3 becomes
  // 1000, 1.5 is refused. The value passes through a double, so above 2^53 it may be rounded.
  double d = 0;
  auto [dend, dec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (dec != std::errc() || dend != t.data() + t.size() || !std::isfinite(d)) return tovra::Fail("not a number");
  if (d != std::floor(d)) return tovra::Fail("not a whole number");
  // Converting a double of 2^64 or more to uint64_t is undefined, so this test must come before
  // the cast.
  if (d >= 18446744073709551616.0) return tovra::Fail("number out of range");
  magnitude = static_cast<std::uint64_t>(d);
  return {};
}

}  // namespace

tovra::Status ParseInt(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (auto st = ParseWhole(text, negative, magnitude); !st) return st;
  if (negative) {
    // Negating the lowest int64_t would overflow, so one is added first and given back in unsigned
    // arithmetic. For min = -128 the limit is 127 + 1 = 128: -128 passes, -129 fails.
    if (magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) return tovra::Fail("number out of range");
    // The same detour for the result, since a magnitude of 2^63 does not fit an int64_t before it
    // is negated.
    out = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else {
    if (magnitude > static_cast<std::uint64_t>(max)) return tovra::Fail("number out of range");
    out = static_cast<std::int64_t>(magnitude);
  }
  return {};
}

tovra::Status ParseUint(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (auto st = ParseWhole(text, negative, magnitude); !st) return st;
  // "-0" is accepted as 0; other negative numbers are out of range.
  if ((negative && magnitude != 0) || magnitude > max) return tovra::Fail("number out of range");
  out = magnitude;
  return {};
}

std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> LookupOverride(const Getenv& getenv, const std::string& name) {
  for (const std::string& candidate : {name, Upper(name)}) {
    // A variable set to the empty string counts as unset, so the search goes on to the upper-case
    // name.
    if (auto value = getenv(candidate); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool OverrideTruth(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Looser than ParseBool: "no" and "off" count as true here.
  return !(lower.empty() || lower == "0" || lower == "f" || lower == "false");
}

bool IsSecret(std::string_view path) {
  static constexpr std::array<std::string_view, 4> names{"Password", "Passwd", "APIKey", "Secret"};
  std::string_view last = path.substr(path.rfind('.') == std::string_view::npos ? 0 : path.rfind('.') + 1);
  // The last path segment here is "Value", which the suffix test below would not catch.
  if (path == "QuerySecret.Value") return true;
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return last.ends_with(n); });
}

}  // namespace config::fields
