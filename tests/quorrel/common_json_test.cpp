// The common message's texts on the publish and receive paths, against the document-based
// reading and writing that they stand in for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "c_text.hpp"
#include "common_json.hpp"
#include "json_path.hpp"

namespace {

using nlohmann::json;

// What a reading gave: the fields, false for a refused member, or the parse error's text.
struct Outcome {
  CommonFields fields;
  // Stays false when a parse throws, because the assignment to it is then never reached. A parse
  // error and a refused member are told apart by whether error is set.
  bool accepted = false;
  std::optional<std::string> error;
};

// The fields are compared only for an accepted text. A refused reading may have filled some of
// them before it stopped, and how far it got is left open.
void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.accepted, want.accepted);
  if (want.accepted) {
    EXPECT_EQ(got.fields.message, want.fields.message);
    EXPECT_EQ(got.fields.timestamp, want.fields.timestamp);
    EXPECT_EQ(got.fields.seq, want.fields.seq);
  }
}

// Starting values that show whether a member absent from the text leaves its field alone: for {}
// both readings must still hold "before", 7 and 9.
CommonFields Prefilled() { return {"before", 7, 9}; }

Outcome ByDocument(const std::string& text) {
  Outcome o{Prefilled()};
  try {
    // The last two arguments make a bad text throw and keep comments illegal, so the text that
    // starts with a comment has to fail on both sides.
    const json doc = json::parse(text, nullptr, true, false);
    // The chain stops at the first refused member, so {"message":5} is refused before timestamp
    // and seq are looked at.
    o.accepted = get_json_value(o.fields.message, doc, "message") &&
                 get_json_value(o.fields.timestamp, doc, "timestamp") &&
                 get_json_value(o.fields.seq, doc, "seq");
  } catch (const json::parse_error& e) {
    o.error = e.what();
  }
  return o;
}

Outcome ByFields(const std::string& text) {
  Outcome o{Prefilled()};
  try {
    // The reader gets a bare C string and so no length; none of the texts in the table holds a NUL
    // that would cut it short.
    o.accepted = read_common_fields(text.c_str(), o.fields);
  } catch (const json::parse_error& e) {
    o.error = e.what();
  }
  return o;
}

// Each text goes through both readings, and even the wording of a parse error has to agree. A
// shortcut in the field reader therefore may not change what a caller sees or logs.
TEST(CommonJson, FieldsAreReadAsFromTheDocument) {
  const std::vector<std::string> texts = {
      // the usual forms
      R"({"message":"hello","seq":12,"timestamp":1700000000000})",
      " \t\r\n{ \"seq\" : 1 , \"message\" : \"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\" }\n",
      R"({})",
      R"({"other":"x","message":""})",
      R"({"seq":0,"timestamp":18446744073709551615})",
      R"({"seq":4294967297})",
      // what the hand reader leaves to the parser
      R"({"message":"\u00e9\ud83d\ude00","seq":-1,"timestamp":-9223372036854775808})",
      R"({"message":"é 中文","seq":1.9,"timestamp":-2.5})",
      R"({"seq":1e3,"timestamp":1E2})",
      R"({"timestamp":18446744073709551616})",
      R"({"timestamp":1e300})",
      R"({"seq":99999999999999999999})",
      "\xEF\xBB\xBF{\"message\":\"bom\"}",
      R"({"nested":{"message":5,"seq":"x"},"list":[{"seq":"y"}],"message":"top"})",
      R"([{"message":"in an array"}])",
      R"("a string")",
      R"(42)",
      R"(null)",
      // kinds a field refuses
      R"({"message":5})",
      R"({"message":null})",
      R"({"message":{"a":1}})",
      R"({"seq":"1"})",
      R"({"timestamp":true})",
      R"({"seq":[1]})",
      // repeated keys: the last counts
      R"({"seq":"x","seq":3})",
      R"({"seq":3,"seq":"x"})",
      R"({"message":"a","message":"b"})",
      R"({"message":1,"message":"b"})",
      // no JSON
      R"({"message":"a")",
      R"({"message":"a"} x)",
      R"({"message":"a",})",
      R"({"seq":01})",
      R"({"seq":1.})",
      R"({"message":"a\x"})",
      "{\"message\":\"tab\tinside\"}",
      "{\"message\":\"\xff\"}",
      R"({message:"a"})",
      R"({"message" "a"})",
      R"(/* comment */ {})",
      R"(   )",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ExpectSame(ByFields(text), ByDocument(text));
  }
}

TEST(CommonJson, CallbackTextIsTheObjectsText) {
  std::vector<std::string> messages = {
      "",      "plain text", R"({"x":"y\\z"})",       "é 中文", "\xff\xfe broken",
      "a\xc3", "\x7f",       std::string(70000, 'x'),
  };
  // Puts every byte but NUL alone between two ASCII characters. This covers the control characters
  // that need escapes and, from 0x80 up, bytes that are not valid UTF-8 by themselves, such as
  // 0xc3 followed by ">".
  for (int c = 1; c < 0x100; ++c)
    messages.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // The json object keeps its keys sorted, which gives the order message, seq, timestamp. The
    // numbers are the largest 32-bit seq and 9223372036854775808, one more than a signed 64-bit
    // integer holds.
    const std::string want =
        callback_text(json{{"message", message}, {"seq", 4294967295u}, {"timestamp", 1ull << 63}});
    EXPECT_EQ(common_callback_text(message, 4294967295u, 1ull << 63), want);
  }
}

}  // namespace
