// The real program against the scripted responder, each case in a DDS domain of its own.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "snapwick_run.hpp"

namespace snapwick_test {
namespace {

using ::testing::ElementsAreArray;

// The wait that lets both sides discover each other before the command goes out, also on a
// loaded machine (a command written before discovery is lost).
constexpr int kPublishWaitMs = 3000;
// Used both as the option's value and in the first expected output line, so the two cannot drift
// apart.
const std::string kPublishWait = std::to_string(kPublishWaitMs);

// One run of the program: what it is given, what the responder does, and the lines that must come
// out, in order.
struct Case {
  // Becomes the end of the test's name, so it must be unique and made of letters and digits. The
  // timing check at the end of the test also looks up NoAnswerTimesOut by this text.
  const char* name;
  std::uint32_t domain;
  // Must begin with --request-id and its value, because the test reads the expected id from
  // args[1].
  std::vector<std::string> args;   // besides --domain-id and --wait-before-publish-ms
  std::vector<std::string> steps;  // the responder's
  // Snapwick's own stdout lines after "publish message", {id} for the request id; the
  // summary follows.
  std::vector<std::string> after_publish;
  // The keys are in alphabetical order, as the program sends them; {id} is filled in once the id
  // is known.
  std::string task_data = R"({"param":{"type":1},"request_id":"{id}","request_type":"cameraCapture"})";
  // Only a case whose answer arrives before the command needs these; they stand between the first
  // wait line and the payload line.
  std::vector<std::string> before_publish = {};  // lines of the wait before publishing
};

// Cases that expect a match allow 8000 ms, which the match cuts short; those that expect a timeout
// wait 1000 or 1500 ms in full. An id that is a number or absent is logged as empty. In
// ParamObjectIsSent the keys come out sorted, <&> is escaped, and 12345678901234567890, too large
// for a signed 64-bit integer, keeps all its digits.
const Case kCases[] = {
    {"AnotherIdThenTheMatch", 141, {"--request-id", "req-1", "--wait-before-exit-ms", "8000"},
     {R"(send={"request_id":"other"})", R"(send={"request_id":"{id}","status":"ok"})"},
     {"[INFO] wait response before exit: 8000ms", Raw(R"({"request_id":"other"})"),
      "[DEBUG] ignore response: request_id=other expected=req-1", Raw(R"({"request_id":"req-1","status":"ok"})"),
      R"([INFO] receive matched response on topic=cameraOpt_resp request_id=req-1 payload={"request_id":"req-1","status":"ok"})"}},
    {"NumericIdIsIgnored", 142, {"--request-id", "req-2", "--wait-before-exit-ms", "1500"},
     {R"(send={"request_id":42})"},
     {"[INFO] wait response before exit: 1500ms", Raw(R"({"request_id":42})"),
      "[DEBUG] ignore response: request_id= expected=req-2",
      "[WARN] response timeout: topic=cameraOpt_resp request_id=req-2 wait=1500ms"}},
    {"RepairableMessageIsRepaired", 143, {"--request-id", "req-3", "--wait-before-exit-ms", "8000"},
     {"send={request_id: '{id}', ok: true,}"},
     {"[INFO] wait response before exit: 8000ms", Raw("{request_id: 'req-3', ok: true,}"),
      R"([INFO] receive matched response on topic=cameraOpt_resp request_id=req-3 payload={"ok":true,"request_id":"req-3"})"}},
    {"EmptyMessageIsTheEnvelopeWithoutId", 144, {"--request-id", "req-4", "--wait-before-exit-ms", "1500"},
     {"send="},
     {"[INFO] wait response before exit: 1500ms", Raw(""),
      "[DEBUG] ignore response: request_id= expected=req-4",
      "[WARN] response timeout: topic=cameraOpt_resp request_id=req-4 wait=1500ms"}},
    {"TrailingBlankIsCompared", 145, {"--request-id", "abc ", "--wait-before-exit-ms", "8000"},
     {R"(send={"request_id":"abc"})", R"(send={"request_id":"abc "})"},
     {"[INFO] wait response before exit: 8000ms", Raw(R"({"request_id":"abc"})"),
      "[DEBUG] ignore response: request_id=abc expected=abc ", Raw(R"({"request_id":"abc "})"),
      R"([INFO] receive matched response on topic=cameraOpt_resp request_id=abc  payload={"request_id":"abc "})"}},
    {"NoAnswerTimesOut", 146, {"--request-id", "req-6", "--wait-before-exit-ms", "1000"},
     {},
     {"[INFO] wait response before exit: 1000ms",
      "[WARN] response timeout: topic=cameraOpt_resp request_id=req-6 wait=1000ms"}},
    {"NoWaitBeforeExit", 147, {"--request-id", "req-7", "--wait-before-exit-ms", "0"}, {}, {}},
    {"BlankRequestIdIsGenerated", 148, {"--request-id", "  ", "--wait-before-exit-ms", "8000"},
     {R"(send={"request_id":"{id}"})"},
     {"[INFO] wait response before exit: 8000ms", Raw(R"({"request_id":"{id}"})"),
      R"([INFO] receive matched response on topic=cameraOpt_resp request_id={id} payload={"request_id":"{id}"})"}},
    {"AnswerBeforeTheCommandIsTakenAfterPublishing", 150, {"--request-id", "req-10", "--wait-before-exit-ms", "8000"},
     {R"(early={"request_id":"req-10"})"},
     {"[INFO] wait response before exit: 8000ms",
      R"([INFO] receive matched response on topic=cameraOpt_resp request_id=req-10 payload={"request_id":"req-10"})"},
     R"({"param":{"type":1},"request_id":"{id}","request_type":"cameraCapture"})",
     {Raw(R"({"request_id":"req-10"})")}},
    {"ParamObjectIsSent", 149,
     {"--request-id", "req-9", "--wait-before-exit-ms", "0", "--param",
      R"( {"b": 2, "a": 12345678901234567890, "c": {"z": -1, "y": "<&>"}} )"},
     {}, {},
     R"({"param":{"a":12345678901234567890,"b":2,"c":{"y":"\u003c\u0026\u003e","z":-1}},"request_id":"{id}","request_type":"cameraCapture"})"},
};

class SnapwickResponder : public ::testing::TestWithParam<Case> {};

TEST_P(SnapwickResponder, PrintsWhatHappenedAndTheSummary) {
  const Case& c = GetParam();
  std::vector<std::string> args{"--domain-id", std::to_string(c.domain), "--wait-before-publish-ms", kPublishWait};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Exchange x = RunAgainstResponder(c.domain, c.steps, args);
  const Outcome& run = x.run;
  const std::int64_t before = x.before;
  const std::int64_t after = x.after;
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> own = OwnLines(run);
  // Even the shortest case, NoWaitBeforeExit, prints three lines before its summary: the wait, the
  // payload and the publish.
  ASSERT_GE(own.size(), 3u) << run.err;
  std::string id = c.args[1];
  // A blank id makes the program generate one, so it has to be read from the output. own[1] is the
  // payload line here because this case expects nothing before publishing; m[1] is the whole id
  // and m[2] its digits.
  if (id == "  ") {
    const std::string line = own[1];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re("request_id":"(capture-(\d+))")re"))) << line;
    id = m[1];
    EXPECT_GE(std::stoll(m[2]), before);
    EXPECT_LE(std::stoll(m[2]), after);
  }
  const std::string task_data = Replace(c.task_data, "{id}", id);
  std::vector<std::string> expected{"[INFO] wait before publish: " + kPublishWait + "ms"};
  expected.insert(expected.end(), c.before_publish.begin(), c.before_publish.end());
  expected.insert(expected.end(), {
      "[DEBUG] taskData send payload: " + task_data,
      "[INFO] publish message: topic=cameraOpt domain=" + std::to_string(c.domain) + " seq=1 request_id=" + id});
  for (const std::string& line : c.after_publish) expected.push_back(Replace(line, "{id}", id));
  // The smaller size keeps the range inside own. Output that is too short then fails the
  // comparison below, which shows both lists, instead of reading past the end.
  const std::vector<std::string> head(own.begin(), own.begin() + std::min(own.size(), expected.size()));
  EXPECT_THAT(head, ElementsAreArray(expected)) << run.err;

  const nlohmann::json summary = nlohmann::json::parse(SummaryText(run));
  // The timestamp and the elapsed time differ from run to run, so they are checked by range and by
  // form, then put into the expected text.
  const std::int64_t timestamp = summary["commonReq"]["timestamp"];
  const std::string elapsed = summary["elapsed"];
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);
  EXPECT_TRUE(std::regex_match(elapsed, std::regex(R"(\d+(\.\d+)?(ns|µs|ms|s))"))) << elapsed;
  // Built as text because parsing would hide the order of the keys, the indentation and the final
  // line break.
  const std::string expected_summary =
      "{\n  \"commonReq\": {\n    \"timestamp\": " + std::to_string(timestamp) + ",\n    \"seq\": 1,\n"
      "    \"message\": " + nlohmann::json(task_data).dump() + "\n  },\n  \"domainId\": " + std::to_string(c.domain) +
      ",\n  \"elapsed\": \"" + elapsed + "\",\n  \"result\": true,\n  \"topic\": \"cameraOpt\"\n}\n";
  if (task_data.find('<') == std::string::npos && task_data.find("\\u") == std::string::npos) {
    EXPECT_EQ(SummaryText(run), expected_summary);
  } else {
    EXPECT_EQ(summary["commonReq"]["message"], task_data);
  }
  // Nothing else, and the summary's 11 lines.
  EXPECT_EQ(own.size(), expected.size() + 11) << run.err;

  // The responder saw exactly the published envelope.
  {
    const std::vector<std::string> commands = x.responder->Commands();
    // One run publishes one command, also when answers are ignored or the wait times out.
    ASSERT_EQ(commands.size(), 1u);
    const nlohmann::json command = nlohmann::json::parse(commands[0]);
    // The message is a JSON text inside the envelope, so it is compared as a string, key order and
    // escapes included.
    EXPECT_EQ(command["message"], task_data);
    EXPECT_EQ(command["seq"], 1);
    // The same value as in the summary, which ties the printed request to the envelope that was
    // really sent.
    EXPECT_EQ(command["timestamp"], timestamp);
  }
  if (std::string(c.name) == "NoAnswerTimesOut") {
    // Both waits must pass in full, 3000 + 1000 = 4000 ms. The upper bound of 12000 ms leaves 8 s
    // for starting and ending on a slow machine.
    EXPECT_GE(x.took, std::chrono::milliseconds(kPublishWaitMs + 1000));
    EXPECT_LT(x.took, std::chrono::milliseconds(kPublishWaitMs + 1000 + 8000));
  }
}

// Names each test after its case instead of its index, so a failure or a filter shows
// NumericIdIsIgnored rather than 1.
INSTANTIATE_TEST_SUITE_P(Cases, SnapwickResponder, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace snapwick_test
