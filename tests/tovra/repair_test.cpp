/*
 * Runs broken, truncated and valid JSON through tovra::RepairJSON and compares the exact text that
 * comes back, then tries the nesting bound, large inputs and random bytes. The table pairs one
 * input with one expected text; the later tests build inputs too long to write out and check the
 * result by parsing it or by comparing it with a built string. Empty text means the input was
 * given up, as for 1e39 or too deep nesting, while blank input gives the two characters of an
 * empty JSON string. The last two tests cover the steps for model replies, where ExtractJSONBlock
 * cuts out a fenced block and ParseToJson gives the bare JSON.
 */
#include "tovra/repair.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace {

struct RepairCase {
  // Becomes the end of the test's name through the lambda at the foot of the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  std::string in;
  // Compared byte for byte, so spacing, key order and number notation count too.
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RepairCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// Valid input keeps its notation and key order: 1.50 stays 1.50 and "b" stays before "a". Broken
// input is read and written anew, with keys sorted and point or exponent numbers passed through a
// 32-bit float, so 1.1 in an unclosed array comes back as 1.100000023841858.
class RepairTable : public testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, GivesTheRepairedText) {
  EXPECT_EQ(tovra::RepairJSON(GetParam().in), GetParam().want) << "input: " << GetParam().in;
}

// Each expectation follows from the reading rules, traced by hand.
INSTANTIATE_TEST_SUITE_P(
    Rules, RepairTable,
    testing::Values(
        RepairCase{"valid_json_keeps_order_notation_escapes", R"( { "b" : 1 , "a" : [ 1.50 , "x\u0041" ] } )",
                   R"({"b":1,"a":[1.50,"x\u0041"]})"},
        RepairCase{"trailing_comma_in_object", R"({"a": 1,})", R"({"a":1})"},
        RepairCase{"trailing_comma_in_array", "[1, 2,]", "[1,2]"},
        RepairCase{"single_quotes_and_bare_keys", R"({'a': 'x', b: 'y'})", R"({"a":"x","b":"y"})"},
        RepairCase{"missing_closing_brackets", R"({"a": [1, 2)", R"({"a":[1,2]})"},
        RepairCase{"literals_in_any_case", "[TRUE, False]", "[true,false]"},
        RepairCase{"null_in_upper_case", R"({"a": NULL)", R"({"a":null})"},
        RepairCase{"cut_off_literal_is_text", R"({"a": tru)", R"({"a":"tru"})"},
        RepairCase{"point_number_at_single_precision", "[1.1, 2", "[1.100000023841858,2]"},
        RepairCase{"exponent_number_at_single_precision", R"({"a": 0.1)", R"({"a":0.10000000149011612})"},
        RepairCase{"number_beyond_single_precision", R"({"a": 1e39)", ""},
        RepairCase{"number_below_single_precision_is_zero", "[1e-50", "[0]"},
        RepairCase{"malformed_float_is_zero", "[1.2.3", "[0]"},
        RepairCase{"malformed_integer_is_zero", "[1-2", "[0]"},
        RepairCase{"integer_overflow_gives_the_limit", "[99999999999999999999, -99999999999999999999",
                   "[9223372036854775807,-9223372036854775808]"},
        RepairCase{"lone_minus_is_empty_text", R"({"a": -})", R"({"a":""})"},
        RepairCase{"missing_colon_with_blank", R"({"a" 1})", R"({"a":1})"},
        RepairCase{"missing_colon_one_digit_is_stepped_over", R"({"a"1})", R"({"a":""})"},
        RepairCase{"number_key_is_lost", R"({1: "x"})", R"({"":"x"})"},
        RepairCase{"bare_value_up_to_comma", R"({"a": hello world , "b": 1})", R"({"a":"hello world","b":1})"},
        RepairCase{"inner_quotes_join_the_text", R"({"a": "say "hi" now", "b": 1})",
                   R"({"a":"say \"hi\" now","b":1})"},
        RepairCase{"two_quotes_count_as_one", R"({"a": "x"", "b": 1})", R"({"a":"x","b":1})"},
        RepairCase{"escapes_kept_and_stray_backslash_dropped", R"({"a": "line\nnext", "b": "\q")",
                   R"({"a":"line\\nnext","b":"q"})"},
        RepairCase{"member_after_blank_lands_in_nested", R"({"a": {"b": 1 }, "c": 2)", R"({"a":{"b":1,"c":2}})"},
        RepairCase{"nested_closed_directly_ends", R"({"a": {"b": 1}, "c": 2)", R"({"a":{"b":1},"c":2})"},
        RepairCase{"nested_bare_first_key_is_empty", R"({"a": {b: 1}})", R"({"a":{}})"},
        RepairCase{"null_ends_an_array", "[1, null, 2", "[1]"},
        RepairCase{"repeated_key_keeps_last", R"({"a": 1, "a": 2,})", R"({"a":2})"},
        RepairCase{"bare_word", "hello", R"("hello")"},
        RepairCase{"empty_input", "", R"("")"},
        RepairCase{"blank_input", " \n\t ", R"("")"},
        RepairCase{"prose_before_object", R"(Here is the result: {"a": 1})", R"("Here is the result: {\"a")"},
        RepairCase{"fenced_json", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
        RepairCase{"truncated_string_value", R"({"a": "abc)", R"({"a":"abc"})"},
        RepairCase{"truncated_key", R"({"key)", R"({"key":""})"},
        RepairCase{"empty_nested_object_with_blank", R"({"a": { })", R"({"a":{}})"},
        RepairCase{"nested_empty_objects_with_blanks", R"({"a": {"b": { }, "c": 1)", R"({"a":{"b":{},"c":1}})"},
        RepairCase{"map_keys_ascending", R"({"b": 1, "a": 2,})", R"({"a":2,"b":1})"},
        RepairCase{"html_characters_escaped", R"({"a": "<b>&",})", R"({"a":"\u003cb\u003e\u0026"})"}),
    [](const testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

// The brackets are never closed, so the input is not valid JSON and has to take the repair path.
// The bound itself is still allowed, and as many closing brackets are added as were opened.
TEST(RepairJSON, NestingUpToTheBoundIsRead) {
  std::string in(tovra::kRepairMaxDepth, '[');
  std::string want = std::string(tovra::kRepairMaxDepth, '[') + std::string(tovra::kRepairMaxDepth, ']');
  EXPECT_EQ(tovra::RepairJSON(in), want);
}

TEST(RepairJSON, NestingBeyondTheBoundGivesEmptyText) {
  // One level more than the bound is the smallest input that fails. The whole result is dropped,
  // not cut off at the bound.
  EXPECT_EQ(tovra::RepairJSON(std::string(tovra::kRepairMaxDepth + 1, '[')), "");
  EXPECT_EQ(tovra::RepairJSON(std::string(100'000, '[')), "");
  std::string objects;
  // Each turn opens one more object as the value of "a", so the bound is tried on objects as well
  // as on arrays.
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\": ";
  EXPECT_EQ(tovra::RepairJSON(objects), "");
}

TEST(RepairJSON, DeepValidJsonIsCompactedWithoutLimit) {
  // Valid and already compact, so it must come back unchanged. The depth bound holds for repairs
  // only.
  std::string in = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(tovra::RepairJSON(in), in);
}

TEST(RepairJSON, LargeBrokenInputIsRepairedWhole) {
  // About 4 MB of records with bare keys, single quotes and trailing commas, never closed.
  std::string in = "[";
  // Ends in a comma and a blank, so copies can simply be joined, and the last one leaves a
  // trailing comma before the missing bracket.
  const std::string record = "{name: 'robot', \"tags\": ['a', 'b',], n: 7, ok: True}, ";
  while (in.size() < 4 * 1024 * 1024) in += record;
  std::string out = tovra::RepairJSON(in);
  nlohmann::json v = nlohmann::json::parse(out);
  ASSERT_TRUE(v.is_array());
  // The 1 is the opening bracket. A record has 54 characters, so the loop stops at 4194343 and
  // (4194343 - 1) / 54 gives 77673 records, none lost or split.
  ASSERT_EQ(v.size(), (in.size() - 1) / record.size());
  // The last record shows that the reader was still in step at the end of the input. Parsed values
  // are compared, so key order plays no part.
  EXPECT_EQ(v.back(), nlohmann::json::parse(R"({"name":"robot","tags":["a","b"],"n":7,"ok":true})"));
}

TEST(RepairJSON, ManyInnerQuotesStayLinear) {
  // Every quote would trigger a search to the end of the text if done naively.
  std::string in = "[\"" + std::string(1 << 20, 'x');
  // Adds 600,000 characters with a quote in every third place. A search to the end from each quote
  // would take about 200,000 * 300,000 = 60 billion steps. No time is asserted, so such a cost
  // would show only as a very long run.
  for (int i = 0; i < 200'000; ++i) in += "\" y";
  std::string out = tovra::RepairJSON(in);
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(RepairJSON, RandomBytesGiveJsonOrEmptyText) {
  // The seed is fixed, so every run makes the same inputs and the round number in a failure
  // message is enough to find one again.
  std::mt19937 rng(20240611);
  const std::string alphabet = "{}[]:,\"'\\ \n-.eE0123456789tTfFnNul\xA0\x85\xB2\xC3\xFF";
  for (int round = 0; round < 400; ++round) {
    // Lengths run from 0 to 2047, so empty input is possible too.
    std::string in(rng() % 2048, '\0');
    for (char& c : in) {
      // Half the rounds draw from the bytes that steer the reader, half from all bytes.
      c = round % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    }
    std::string out = tovra::RepairJSON(in);
    // Valid input comes back as written, stray bytes inside its strings included; those
    // bytes never decide the structure, so they are masked before the check.
    for (char& c : out) {
      // The parser refuses text that is not valid UTF-8, so these bytes become a plain letter. The
      // mask cannot hide a stray byte outside a string, as an x there is not valid JSON either.
      if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
    }
    EXPECT_TRUE(out.empty() || nlohmann::json::accept(out)) << "round " << round;
  }
}

// The end is the last fence of the whole text, not the one that closes the block, so the first
// case keeps " and " and the fence after it. Text without an opening json fence comes back
// unchanged.
TEST(ExtractJSONBlock, CutsFromFirstOpeningToLastClosingFence) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"say ```json {\"a\":1} ``` and ``` more", "```json {\"a\":1} ``` and ```"},
      {"no fence here", "no fence here"},
      {"only ``` closing", "only ``` closing"},
      {"open ```json only", "```"},  // the only closing fence is the opening one
  };
  for (const Case& c : cases) EXPECT_EQ(tovra::ExtractJSONBlock(c.in), c.want) << c.in;
}

// Line breaks are taken out but the blanks after them stay, so the break between the two members
// of the first case leaves a single blank. A block that is never closed gives empty text.
TEST(ParseToJson, CleansAModelReply) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Sure:\n```json\n{\"a\": 1,\n \"b\": 2}\n```\nAnything else?", "{\"a\": 1, \"b\": 2}"},
      {"text ```json {\"a\":1}", ""},
      {"  {\"a\":\n1}  ", "{\"a\":1}"},
      {"```json{\"a\":1}```", "{\"a\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(tovra::ParseToJson(c.in), c.want) << c.in;
}

}  // namespace
