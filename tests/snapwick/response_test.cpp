// Reading received texts and the response reader on a queue fed by hand.
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dds/topic.hpp"
#include "app/dds_message.hpp"
#include "snapwick/response.hpp"

namespace snapwick {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One row of the table. An empty `object` makes the test compare `error`; otherwise `error` is not
// looked at. `name` ends up in the generated test's name, so it must be unique here and hold only
// letters, digits and underscores, as gtest demands.
struct ExtractCase {
  const char* name;
  std::string raw;
  std::string object;  // compact JSON of the result; empty: an error
  std::string error = "";
};

// Results are compared as text with the keys in alphabetical order: the inner `request_id`, `n`
// comes back as `n`, `request_id`. An inner text that is an object wins, if need be after repair
// of bare keys, single quotes, a trailing comma or a lost brace; an inner array or blank text
// gives the whole envelope instead.
const ExtractCase kExtractCases[] = {
    {"Blank", " \n\t", "", "empty raw message"},
    {"MessageObject", R"({"message":"{\"request_id\":\"r\",\"n\":1}","seq":7,"timestamp":1})", R"({"n":1,"request_id":"r"})"},
    {"MessageRepaired", R"({"message":"{request_id: 'r', n: 2,}","seq":7,"timestamp":1})", R"({"n":2,"request_id":"r"})"},
    {"MessageArrayGivesTheEnvelope", R"({"message":"[1,2]","seq":7,"timestamp":1})",
     R"({"message":"[1,2]","seq":7,"timestamp":1})"},
    {"MessageEmptyGivesTheEnvelope", R"({"message":"  ","seq":7,"timestamp":1,"request_id":"e"})",
     R"({"message":"  ","request_id":"e","seq":7,"timestamp":1})"},
    {"BareObject", R"(  {"request_id":"b"}  )", R"({"request_id":"b"})"},
    {"BareObjectRepaired", "{request_id: 'b'", R"({"request_id":"b"})"},
    {"NoJson", "hello", "", "invalid character 'h' looking for beginning of value"},
};

class SnapwickExtract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(SnapwickExtract, GivesTheResponseObject) {
  const ExtractCase& c = GetParam();
  tovra::Result<Response> got = extractCommonMessage(c.raw);
  if (c.object.empty()) {
    // ASSERT leaves the test here, so that error() is not asked of a result that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(tovra::ToString(*got), c.object);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapwickExtract, ::testing::ValuesIn(kExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Time stamp and sequence are fixed, so a second call with the same message gives the same text
// and can stand in the expected log lines.
std::string Envelope(const std::string& message) {
  return tovra::ToString(app::DDSCommonRequest{.Timestamp = 1, .Seq = 7, .Message = message});
}

std::vector<std::string> LinesOf(const std::ostringstream& stream) {
  std::vector<std::string> lines;
  std::istringstream in(stream.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SnapwickReader : public ::testing::Test {
 protected:
  // Feeds the texts, then runs the reader until it ends on its own.
  void Read(const std::vector<std::string>& texts, bool close) {
    // Everything is queued before the reader starts, so the order of its log lines does not depend
    // on timing. A failed ASSERT leaves only this helper, not the calling test.
    for (const std::string& t : texts) ASSERT_TRUE(topic->C.TryPush(t));
    if (close) topic->C.Close();
    // The empty stop token can never ask for a stop: the reader has to end by a match or by the
    // closed queue, or the join hangs.
    std::thread reader([&] { subscribeCameraResp({}, *topic, "id ", replies, lines); });
    reader.join();
  }

  std::shared_ptr<dds::DDSTopic> topic = dds::NewDDSTopic(dds::DDSTypeSubscriber, "cameraOpt_resp", 0);
  std::ostringstream out, err;
  Lines lines{out, err};
  Replies replies;
};

// The expected id ends in a blank, so the reply with plain `id` shows that ids are compared
// untrimmed. Two texts fail to parse, `hello` and `[oops`, and the error of the first is the one
// that is kept.
TEST_F(SnapwickReader, IgnoresOthersKeepsTheFirstErrorAndEndsOnTheMatch) {
  const std::string match = Envelope(R"({"request_id":"id ","v":1})");
  Read({"hello", Envelope(R"({"request_id":"id"})"), "[oops", Envelope(R"({"request_id":5})"), match,
        Envelope(R"({"request_id":"id ","v":2})")},
       false);
  // The numeric id 5 is logged as an empty id and ignored like a foreign one, while an unparsable
  // text leaves nothing but its raw line.
  EXPECT_THAT(LinesOf(out),
              ElementsAre("[DEBUG] subscriber raw message: hello",
                          "[DEBUG] subscriber raw message: " + Envelope(R"({"request_id":"id"})"),
                          "[DEBUG] ignore response: request_id=id expected=id ",
                          "[DEBUG] subscriber raw message: [oops",
                          "[DEBUG] subscriber raw message: " + Envelope(R"({"request_id":5})"),
                          "[DEBUG] ignore response: request_id= expected=id ",
                          "[DEBUG] subscriber raw message: " + match));
  // The match is on respCh, the first error on errCh; the text after the match stays queued.
  auto first = replies.WaitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(std::holds_alternative<Response>(first));
  EXPECT_EQ(tovra::ToString(std::get<Response>(first)), R"({"request_id":"id ","v":1})");
  // A wait takes out what it returns, so the second call gets to the error and the third finds
  // nothing.
  auto second = replies.WaitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(std::holds_alternative<tovra::Error>(second));
  EXPECT_EQ(std::get<tovra::Error>(second).Text(), "invalid character 'h' looking for beginning of value");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(replies.WaitUntil(std::chrono::steady_clock::now())));
  // Six texts went in and the reader took five, up to and including the match.
  EXPECT_EQ(topic->C.Size(), 1u);
}

TEST_F(SnapwickReader, EndsWhenTheQueueCloses) {
  Read({Envelope(R"({"request_id":"x"})")}, true);
  // Raw line and ignore line: a text queued before the close is still handled.
  EXPECT_EQ(LinesOf(out).size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(replies.WaitUntil(std::chrono::steady_clock::now())));
}

TEST_F(SnapwickReader, EndsOnStopWhileWaiting) {
  std::jthread reader([&](std::stop_token stop) { subscribeCameraResp(stop, *topic, "id ", replies, lines); });
  // Gives the reader time to block on the empty queue, so that the stop request has to wake it and
  // is not merely seen on entry.
  std::this_thread::sleep_for(20ms);
  reader.request_stop();
  reader.join();
  EXPECT_EQ(out.str(), "");
}

// There is room for one response and one error; a second offer returns false and is dropped. The
// response comes out first although the error was offered before it.
TEST(SnapwickReplies, AResponseGoesBeforeAnErrorAndAWaitBeyondTheClockWaits) {
  Replies replies;
  EXPECT_TRUE(replies.OfferError(tovra::Error("e1")));
  EXPECT_FALSE(replies.OfferError(tovra::Error("e2")));
  EXPECT_TRUE(replies.OfferResponse(Response{{"request_id", "r"}}));
  EXPECT_FALSE(replies.OfferResponse(Response{}));
  EXPECT_TRUE(std::holds_alternative<Response>(replies.WaitUntil(After(0))));
  auto error = replies.WaitUntil(After(0));
  ASSERT_TRUE(std::holds_alternative<tovra::Error>(error));
  EXPECT_EQ(std::get<tovra::Error>(error).Text(), "e1");

  // Adding this wait to the present time would overflow, so the result stops at the clock's last
  // moment.
  EXPECT_EQ(After(UINT64_MAX), std::chrono::steady_clock::time_point::max());
  // The longest wait still waits for what comes.
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    replies.OfferError(tovra::Error("late"));
  });
  const auto start = std::chrono::steady_clock::now();
  auto late = replies.WaitUntil(After(UINT64_MAX));
  // Less than the 50 ms of the sleep, because the thread may have begun sleeping before `start`
  // was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  ASSERT_TRUE(std::holds_alternative<tovra::Error>(late));
}

}  // namespace
}  // namespace snapwick
