// Key paths and the typed getters over them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json_path.hpp"

namespace {

using nlohmann::json;

// A leading or doubled slash gives an empty segment, but a trailing one adds nothing: "a//b" has
// three segments, "a/" only one. "/" is thus a single empty segment, while null and "" give none
// at all.
TEST(SplitJsonPath, CutsAtEverySlash) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {nullptr, {}},       {"", {}},          {"a", {"a"}},
      {"a/b", {"a", "b"}}, {"/a", {"", "a"}}, {"a//b", {"a", "", "b"}},
      {"a/", {"a"}},       {"/", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(split_json_path(c.path), c.segments);
  }
}

// Parsed on the first call and then shared by the getter tests, which only read it. The empty
// keys, at the top and inside "o", are there for paths with empty segments.
const json& Doc() {
  static const json doc = json::parse(R"({
    "s": "x", "n": -1, "u": 18446744073709551615, "f": 1.9, "neg": -1.9,
    "big": 4294967297, "t": true, "no": false, "nul": null, "arr": [1], "huge": 1e30,
    "o": {"k": "v", "": {"z": 3}}, "": "top"
  })");
  return doc;
}

// Runs a getter on a sentinel; nullopt = getter failed, else the resulting value.
template <typename T>
std::optional<T> Get(const char* path, T sentinel) {
  // Three results can be told apart: a refused kind gives nullopt, a found value is returned, and
  // a missing path succeeds with the sentinel untouched.
  T out = sentinel;
  if (!get_json_value(out, Doc(), path)) {
    EXPECT_EQ(out, sentinel) << "a failing getter changed its output";
    return std::nullopt;
  }
  return out;
}

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(GetJsonValue, Unsigned64) {
  struct Case {
    const char* path;
    std::optional<uint64_t> result;
  };
  // No number in the document equals 42, so getting 42 back means that the getter left its output
  // alone.
  const uint64_t sentinel = 42;
  // "o//z" splits into "o", "" and "z" and so reaches 3 through the empty key. "s/x" tries to step
  // into a string, which counts as missing and not as a failure.
  const Case cases[] = {
      {"n", kMax64},          // -1 wraps
      {"u", kMax64},          {"f", 1},  // fraction cut toward zero
      {"neg", kMax64},        // -1.9 -> -1, then wraps
      {"big", 4294967297u},   {"missing", sentinel}, {"s/x", sentinel}, {"o//z", 3},
      {"t", std::nullopt},    {"s", std::nullopt},   {"nul", std::nullopt},
      {"arr", std::nullopt},  {"huge", std::nullopt},  // no defined conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get<uint64_t>(c.path, sentinel), c.result);
  }
}

// Integers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and 18446744073709551615
// has all bits set and gives -1. Unlike the unsigned getter, this one takes true and false as 1
// and 0.
TEST(GetJsonValue, Signed32) {
  struct Case {
    const char* path;
    std::optional<int32_t> result;
  };
  const int32_t sentinel = 42;
  const Case cases[] = {
      {"n", -1},           {"u", -1},  {"big", 1}, {"f", 1}, {"neg", -1},
      {"t", 1},            {"no", 0},  {"missing", sentinel},
      {"s", std::nullopt}, {"nul", std::nullopt}, {"o", std::nullopt}, {"huge", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get<int32_t>(c.path, sentinel), c.result);
  }
}

// For the values found, the sentinel is the opposite of the expected result, so a getter that did
// nothing would fail here. Numbers and null are refused, not turned into a truth value.
TEST(GetJsonValue, TruthValue) {
  EXPECT_EQ(Get<bool>("t", false), true);
  EXPECT_EQ(Get<bool>("no", true), false);
  EXPECT_EQ(Get<bool>("missing", true), true);
  EXPECT_EQ(Get<bool>("n", false), std::nullopt);
  EXPECT_EQ(Get<bool>("nul", false), std::nullopt);
}

TEST(GetJsonValue, Text) {
  struct Case {
    const char* path;
    std::optional<std::string> result;
  };
  // "/" looks up the empty key and finds "top", whereas "" has no segments and leaves the output
  // as it was. Numbers are refused too, not written out as text.
  const Case cases[] = {
      {"s", "x"},          {"o/k", "v"},  {"/", "top"},  // empty key at the top level
      {"o/missing", "-"},  {"s/x", "-"},  {"arr/0", "-"},  // arrays are not walked
      {"", "-"},           {"n", std::nullopt}, {"nul", std::nullopt}, {"o", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get<std::string>(c.path, "-"), c.result);
  }
}

// Calls the getter directly because Get always reads Doc(). An array at the root behaves like a
// missing key: the call succeeds and 9 stays.
TEST(GetJsonValue, DocumentThatIsNoObjectLeavesOutUnchanged) {
  const json array = json::parse("[1,2]");
  uint64_t out = 9;
  EXPECT_TRUE(get_json_value(out, array, "seq"));
  EXPECT_EQ(out, 9u);
}

}  // namespace
