// The request/reply texts written and read without a document, against dumping the same objects as
// nlohmann::json documents, which is how they were made before and what a host reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ddsrpcService.hpp"
#include "json_path.hpp"
#include "json_text.hpp"
#include "reply_text.hpp"
#include "request_json.hpp"

namespace {

using nlohmann::json;

// Texts of every kind a string takes: plain, escaped, non-ASCII, and bytes that are no UTF-8.
const std::vector<std::string> kTexts = {
    "",
    "tolvane_nav",
    R"({"x":1.5,"y":-2.25,"yaw":0.5})",
    "say \"hi\"",
    "back\\slash and /",
    std::string("nul\0inside", 10),
    "\x01\b\t\n\f\r\x1f\x7f",
    "<a&b> </script>",
    "名前 é \xf0\x9f\x98\x80",
    "\xff",
    "ok\xff\xfe",
    "cut \xc3",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "mixed \"名\"\n\xff<&>",
};

// A dump's text, or the error it threw (the strict dump throws for bytes that are no UTF-8).
std::string TextOrError(const std::function<std::string()>& write) {
  try {
    return write();
  } catch (const json::exception& e) {
    // The message becomes part of the returned text, so two writers that both throw match only if
    // they report the same error. Exceptions outside the json family are not caught here and fail
    // the running test.
    return std::string("throws ") + e.what();
  }
}

// The expected reply text. An nlohmann object keeps its keys sorted, so the bytes do not depend on
// the order of the initializer below. The result key comes from taken alone, everything else from
// the reply.
std::string ReplyByDocument(bool taken, const TaskReplyType& reply) {
  const ResponseHeader& header = reply.header();
  const json object = {
      {"code", header.error().code()},    {"message", header.error().message()},
      {"result", taken},                  {"serverId", header.serverId()},
      {"taskResult", reply.taskResult()}, {"timestamp", header.timestamp()},
  };
  // An indent of -1 gives one line without spaces, false leaves non-ASCII unescaped, and replace
  // turns bad bytes into U+FFFD instead of throwing: "ok\xff" is dumped as ok followed by
  // \xef\xbf\xbd.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string RequestByDocument(const TaskRequestType& request) {
  const RequestHeader& header = request.header();
  const json object = {
      {"async", header.async()},        {"clientId", header.clientId()},
      {"data", header.data()},          {"serviceName", header.serviceName()},
      {"taskData", request.taskData()}, {"timestamp", header.timestamp()},
  };
  // The default dump is compact and strict: a field that is no UTF-8 throws a json::type_error, so
  // a caller that passes such bytes has to go through TextOrError.
  return object.dump();
}

TEST(JsonText, StringsAndNumbersAreWrittenAsTheDocumentDumpsThem) {
  // Both handlers are needed because the two directions differ: reply texts are compared with a
  // replacing dump, request texts with a strict one.
  for (const auto handler : {json::error_handler_t::replace, json::error_handler_t::strict}) {
    for (const std::string& t : kTexts) {
      SCOPED_TRACE(testing::PrintToString(t));
      const std::string want = TextOrError([&] { return json(t).dump(-1, ' ', false, handler); });
      EXPECT_EQ(TextOrError([&] {
                  // The six characters already in the buffer show that the function appends. If it
                  // assigned instead, substr(6) would cut into the JSON string itself, or throw
                  // when fewer than six characters were written.
                  std::string out = "before";
                  append_json_string(out, t, handler);
                  return out.substr(6);
                }),
                want);
    }
  }
  // The type of the argument counts as well as its value, since json stores signed and unsigned
  // integers differently. That is why the calls below spell the type out, as in int64_t{-1}.
  const auto number = [](auto n) {
    std::string out;
    append_json_number(out, n);
    EXPECT_EQ(out, json(n).dump());
  };
  // The magnitude of this minimum does not fit int64_t, so a writer that simply negated the value
  // before writing digits would overflow.
  number(std::numeric_limits<int64_t>::min());
  number(std::numeric_limits<int64_t>::max());
  // This is 18446744073709551615. It would come out as -1 if the writer passed it through a signed
  // type.
  number(std::numeric_limits<uint64_t>::max());
  number(std::numeric_limits<int32_t>::min());
  number(std::numeric_limits<uint32_t>::max());
  number(int64_t{-1});
  // Zero needs a digit of its own: a loop that divides until nothing is left would write an empty
  // text.
  number(uint64_t{0});
}

TEST(RpcText, ReplyTextHasTheDocumentsBytesForEveryField) {
  for (const std::string& t : kTexts) {
    // One field at a time takes the special text while the other two stay plain, so a mismatch
    // points at a single field. The 15 texts, 3 fields and 2 results make 90 comparisons.
    for (int field = 0; field < 3; ++field) {
      for (const bool taken : {true, false}) {
        TaskReplyType reply;
        ResponseHeader& header = reply.header();
        header.error().message(field == 0 ? t : "failed");
        header.serverId(field == 1 ? t : "nav_server");
        reply.taskResult(field == 2 ? t : "{}");
        // The sign of the code follows taken, so a positive code is written with true and a
        // negative one with false.
        header.error().code(taken ? 7 : -7);
        header.timestamp(1700000000123ULL);
        SCOPED_TRACE(testing::PrintToString(t) + " in field " + std::to_string(field));
        EXPECT_EQ(reply_text(taken, reply), ReplyByDocument(taken, reply));
      }
    }
  }
  // The ends of both integer ranges, with the text fields left at their defaults. The lowest code
  // must read -2147483648 and the highest timestamp 18446744073709551615.
  for (const int32_t code : {0, -1, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max()}) {
    for (const uint64_t timestamp : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
      TaskReplyType reply;
      reply.header().error().code(code);
      reply.header().timestamp(timestamp);
      EXPECT_EQ(reply_text(false, reply), ReplyByDocument(false, reply));
    }
  }
}

// The library's convention, whatever the JSON layer's version: <, > and & as they are, non-ASCII
// as it is, bytes that are no UTF-8 as U+FFFD.
TEST(RpcText, ReplyTextKeepsMarkupCharactersAndNonAscii) {
  TaskReplyType reply;
  reply.taskResult("<a&b> \xe5\x90\x8d\xff");
  // The bytes are spelled out instead of taken from ReplyByDocument: if both writers changed in
  // the same way, the comparisons with the document would still pass, but this one would not.
  EXPECT_EQ(reply_text(true, reply),
            "{\"code\":0,\"message\":\"\",\"result\":true,\"serverId\":\"\","
            "\"taskResult\":\"<a&b> \xe5\x90\x8d\xef\xbf\xbd\",\"timestamp\":0}");
}

TEST(RpcText, FailureTextHasTheDocumentsBytes) {
  for (const std::string& t : kTexts) {
    SCOPED_TRACE(testing::PrintToString(t));
    // A failure text has just these three keys. serverId, taskResult and timestamp, which a reply
    // text carries, are absent.
    const json object = {{"code", 1000}, {"message", t}, {"result", false}};
    EXPECT_EQ(failure_text(1000, t), object.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// A text that is no UTF-8 throws the same error as the document's dump did.
TEST(RpcText, RequestTextHasTheDocumentsBytesOrErrorForEveryField) {
  for (const std::string& t : kTexts) {
    for (int field = 0; field < 4; ++field) {
      for (const bool async : {true, false}) {
        TaskRequestType request;
        RequestHeader& header = request.header();
        header.clientId(field == 0 ? t : "tolvane");
        header.data(field == 1 ? t : "{}");
        header.serviceName(field == 2 ? t : "tolvane_nav");
        request.taskData(field == 3 ? t : R"({"x":1})");
        header.async(async);
        header.timestamp(1700000000123ULL);
        SCOPED_TRACE(testing::PrintToString(t) + " in field " + std::to_string(field));
        // Both sides are wrapped because either may throw. The library's message names the
        // offending byte and, for an invalid one, its index within the string, so the hand writer
        // has to find the same byte at the same place.
        EXPECT_EQ(TextOrError([&] { return RobotService::request_text(request); }),
                  TextOrError([&] { return RequestByDocument(request); }));
      }
    }
  }
  for (const uint64_t timestamp : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    TaskRequestType request;
    request.header().timestamp(timestamp);
    EXPECT_EQ(RobotService::request_text(request), RequestByDocument(request));
  }
}

// What reading a request text gave: its fields, false for a refused key, or the parse error.
struct ReadOutcome {
  // With accepted false, an empty error means a refused key and a filled one means a parse error.
  bool accepted = false;
  std::string error;
  // Stays empty unless the read was accepted, so whatever a refused read left in the request is
  // not compared.
  std::string fields;
};

ReadOutcome Read(const std::function<bool(TaskRequestType&, int32_t&)>& read) {
  ReadOutcome o;
  TaskRequestType request;
  // A marker: a reader that accepts a text without setting the time-out leaves -99 in the fields,
  // where the comparison shows it.
  int32_t timeout_s = -99;
  try {
    o.accepted = read(request, timeout_s);
  } catch (const json::parse_error& e) {
    o.error = e.what();
    return o;
  }
  if (o.accepted) {
    const RequestHeader& h = request.header();
    // Printing the tuple quotes each string and separates the members, so a value that ended up in
    // the neighbouring field gives a different text.
    o.fields = testing::PrintToString(std::make_tuple(h.clientId(), h.serviceName(), h.timestamp(),
                                                      h.data(), h.async(), request.taskData(),
                                                      timeout_s));
  }
  return o;
}

// How the request was read before: the whole text parsed, each key read from the document.
bool ReadByDocument(const std::string& text, TaskRequestType& request, int32_t& timeout_s) {
  // The arguments after the text mean no callback, exceptions on, and comments not ignored. A text
  // with a leading comment therefore throws, and Read records the error.
  const json doc = json::parse(text, nullptr, true, false);
  std::string client_id, service_name, data, task_data;
  uint64_t timestamp = 0;
  bool async = false;
  timeout_s = kDefaultTimeoutS;
  // The chain stops at the first key that is refused. The values go into locals and reach the
  // request only after all seven keys have passed, so a refusal leaves the request as it was,
  // though timeout_s may already have changed.
  if (!get_json_value(client_id, doc, "clientId") ||
      !get_json_value(service_name, doc, "serviceName") ||
      !get_json_value(timestamp, doc, "timestamp") || !get_json_value(data, doc, "data") ||
      !get_json_value(async, doc, "async") || !get_json_value(task_data, doc, "taskData") ||
      !get_json_value(timeout_s, doc, "timeout")) {
    return false;
  }
  RequestHeader& header = request.header();
  header.clientId(client_id);
  header.serviceName(service_name);
  header.timestamp(timestamp);
  header.data(data);
  header.async(async);
  request.taskData(task_data);
  return true;
}

TEST(RpcText, RequestIsReadAsFromTheDocument) {
  std::vector<std::string> texts = {
      // the usual forms
      R"({"clientId":"tolvane","serviceName":"tolvane_nav","timestamp":1700000000123,)"
      R"("data":"{}","async":false,"taskData":"{\"x\":1.5,\"y\":-2.25}","timeout":5})",
      R"({"async":true,"timeout":0,"taskData":"","clientId":""})",
      " {\n\t\"timeout\" : 30 ,\r\n \"async\" : false } ",
      R"({})",
      R"({"other":true,"nested":{"async":"x","timeout":"y"},"list":[false,1,"z"]})",
      // numbers and truth values as the getters take them
      R"({"timestamp":0,"timeout":2147483647})",
      R"({"timestamp":18446744073709551615,"timeout":4294967297})",
      R"({"timestamp":9999999999999999999,"timeout":2147483648})",
      R"({"timestamp":-1,"timeout":-5})",
      R"({"timestamp":1.9,"timeout":2.9})",
      R"({"timestamp":-2.5,"timeout":-0.5})",
      R"({"timestamp":1e3,"timeout":1E1})",
      R"({"timestamp":18446744073709551616})",
      R"({"timestamp":1e300})",
      R"({"timeout":1e300})",
      R"({"timestamp":99999999999999999999})",
      R"({"timeout":true})",
      R"({"timeout":false})",
      // what the hand reader leaves to the parser
      R"({"clientId":"\u00e9\ud83d\ude00","data":"a\u0000b"})",
      R"({"clientId":"é 中文","taskData":"\"名\""})",
      "\xEF\xBB\xBF{\"async\":true}",
      R"({"async":null})",
      R"([{"async":true}])",
      R"("a string")",
      R"(42)",
      R"(true)",
      R"(null)",
      // kinds a field refuses
      R"({"clientId":5})",
      R"({"serviceName":null})",
      R"({"data":{"a":1}})",
      R"({"taskData":["x"]})",
      R"({"timestamp":"1"})",
      R"({"timestamp":true})",
      R"({"async":1})",
      R"({"async":"true"})",
      R"({"timeout":"5"})",
      R"({"timeout":null})",
      R"({"timeout":[5]})",
      // repeated keys: the last counts
      R"({"async":"x","async":true})",
      R"({"async":true,"async":"x"})",
      R"({"timeout":1,"timeout":2,"clientId":"a","clientId":"b"})",
      // no JSON
      R"({"async":tru})",
      R"({"async":truex})",
      R"({"async":true)",
      R"({"async":true} x)",
      R"({"async":true,})",
      R"({"timeout":01})",
      R"({"timeout":1.})",
      R"({"timeout":-})",
      R"({"clientId":"a\x"})",
      "{\"clientId\":\"tab\tinside\"}",
      "{\"clientId\":\"\xff\"}",
      "{\"clientId\":\"cut \xc3\"}",
      R"({async:true})",
      R"(/* comment */ {})",
      R"()",
      R"(   )",
  };
  // Every kind of string in each text field, written as a host writes it.
  for (const std::string& t : kTexts) {
    for (const char* key : {"clientId", "serviceName", "data", "taskData"}) {
      // Dumping with replace keeps this from throwing for the texts that are no UTF-8; they reach
      // the readers as U+FFFD. Raw bad bytes are covered by the literal texts above. This adds 60
      // texts, 15 for each of the four keys.
      texts.push_back(json{{key, t}, {"timeout", 1}}.dump(-1, ' ', false,
                                                          json::error_handler_t::replace));
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    // Each text is read twice into a fresh request, first through the document for the expected
    // outcome, then by read_request.
    const ReadOutcome want = Read([&](TaskRequestType& request, int32_t& timeout_s) {
      return ReadByDocument(text, request, timeout_s);
    });
    const ReadOutcome got = Read([&](TaskRequestType& request, int32_t& timeout_s) {
      return read_request(text.c_str(), request, timeout_s);
    });
    // The whole message has to match, including the line and column the parser reports, not just
    // the fact that the text was rejected.
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.accepted, want.accepted);
    EXPECT_EQ(got.fields, want.fields);
  }
}

}  // namespace
