// Line encoders: element names, order, and the forms of level, time and caller.
#include "logger/encoder.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logger {
namespace {

using ::testing::MatchesRegex;
using Clock = std::chrono::system_clock;

// 2026-04-27 14:11:34.123456789 UTC.
Clock::time_point FixedTime() {
  // The nine digits of the fraction differ, so each time form shows where it cuts or rounds. The
  // sum converts to the clock's time_point only where system_clock counts nanoseconds, as in
  // libstdc++.
  return Clock::time_point(std::chrono::seconds(1777299094)) + std::chrono::nanoseconds(123456789);
}

// The expected texts are in UTC, so the zone is set before each test. tzset() makes the C library
// take up the changed TZ.
class InUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Names each element, so a test removes one by clearing its key. The level and caller forms are
// left unset and come out as lower case and the short path.
EncoderConfig AllKeys() {
  EncoderConfig c;
  c.MessageKey = "M";
  c.LevelKey = "L";
  c.TimeKey = "T";
  c.CallerKey = "C";
  c.FunctionKey = "F";
  c.StacktraceKey = "S";
  c.TimeEncoder = "rfc3339";
  return c;
}

// The entry stores a pointer to where, so the location must live as long as the entry. The tests
// keep it in a local variable.
Entry Sample(const std::source_location& where) {
  Entry e;
  e.level = FileLevel::Warn;
  e.time = FixedTime();
  // JSON must escape the quotes and the line break but leave < and > as they are. The console form
  // writes the text unescaped.
  e.message = "disk \"full\" <90%>\n";
  e.caller = &where;
  e.stack = "frame\n\tbinary+0x1";
  return e;
}

TEST_F(InUtc, JsonLineHoldsTheConfiguredElementsInOrder) {
  const auto where = std::source_location::current();
  auto enc = NewEncoder("json", AllKeys());
  ASSERT_TRUE(enc.has_value());
  const std::string line = (*enc)->Encode(Sample(where));
  // The line number is taken from the location itself, so the test still holds when lines above it
  // are added or removed.
  const std::string caller = "logger/encoder_test.cpp:" + std::to_string(where.line());
  const std::string head = R"({"L":"warn","T":"2026-04-27T14:11:34Z","C":")" + caller + R"(","F":")";
  // Inside the raw string \n is a backslash and an n, as JSON writes it. The real line end needs
  // the ordinary literal joined on behind.
  const std::string tail = R"(","M":"disk \"full\" <90%>\n","S":"frame\n\tbinary+0x1"})" "\n";
  // Head and tail must both match before the function name is cut out from between them, since the
  // cut relies on their lengths.
  ASSERT_TRUE(line.starts_with(head)) << line;
  ASSERT_TRUE(line.ends_with(tail)) << line;
  // The function element: the qualified name without return type and parameters.
  EXPECT_EQ(line.substr(head.size(), line.size() - head.size() - tail.size()),
            "logger::{anonymous}::InUtc_JsonLineHoldsTheConfiguredElementsInOrder_Test::TestBody");
}

TEST_F(InUtc, ConsoleLineJoinsElementsWithTheSeparator) {
  const auto where = std::source_location::current();
  EncoderConfig c = AllKeys();
  c.FunctionKey.clear();
  c.ConsoleSeparator = " | ";
  c.LevelEncoder = "capital";
  auto enc = NewEncoder("console", c);
  ASSERT_TRUE(enc.has_value());
  const std::string caller = "logger/encoder_test.cpp:" + std::to_string(where.line());
  // Two line breaks follow the message: its own, and the one that sets off the stack trace.
  EXPECT_EQ((*enc)->Encode(Sample(where)),
            "2026-04-27T14:11:34Z | WARN | " + caller + " | disk \"full\" <90%>\n\nframe\n\tbinary+0x1\n");

  c.ConsoleSeparator.clear();  // a tab by default
  c.StacktraceKey.clear();     // no key: no stack trace
  c.SkipLineEnding = true;
  enc = NewEncoder("console", c);
  // The line break at the end belongs to the message, as SkipLineEnding adds none.
  EXPECT_EQ((*enc)->Encode(Sample(where)), "2026-04-27T14:11:34Z\tWARN\t" + caller + "\tdisk \"full\" <90%>\n");
}

TEST_F(InUtc, MissingNamesLeaveElementsOut) {
  EncoderConfig c;
  c.MessageKey = "msg";
  c.LineEnding = "\r\n";
  auto enc = NewEncoder("json", c);
  const auto where = std::source_location::current();
  // The entry carries a level, time, caller and stack, but only the message has a key, so only the
  // message is written.
  EXPECT_EQ((*enc)->Encode(Sample(where)), R"({"msg":"disk \"full\" <90%>\n"})" "\r\n");
}

TEST(Encoder, UnknownEncodingFails) {
  auto enc = NewEncoder("text", EncoderConfig{});
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().Text(), "Failed to set encoder");
}

// An unset form gives lower case. The colour forms wrap the text in an escape sequence and a
// reset, with "color" in lower case and "capitalColor" in capitals.
TEST(Encoder, LevelForms) {
  struct Case {
    std::string form;
    FileLevel level;
    std::string want;
  } cases[] = {
      {"", FileLevel::Info, "info"},
      {"lowercase", FileLevel::Debug, "debug"},
      {"capital", FileLevel::Error, "ERROR"},
      {"capital", FileLevel::Warn, "WARN"},
      {"capitalColor", FileLevel::Info, "\x1b[34mINFO\x1b[0m"},
      {"color", FileLevel::Error, "\x1b[31merror\x1b[0m"},
      {"color", FileLevel::Debug, "\x1b[35mdebug\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelText(c.level, c.form), c.want) << c.form;
}

TEST_F(InUtc, TimeForms) {
  // Encoder names match in either case. Layouts follow Go's reference time, 2 January 2006
  // 15:04:05, and cut the fraction: six places of .123456789 give .123456. The millis and epoch
  // forms are doubles, so their last digits are rounded to what a double can hold. Numeric forms
  // report quoted as false, so that they can stand in JSON as numbers.
  struct Case {
    std::string encoder;
    std::string layout;
    std::string want;
    bool quoted;
  } cases[] = {
      {"rfc3339nano", "", "2026-04-27T14:11:34.123456789Z", true},
      {"RFC3339", "", "2026-04-27T14:11:34Z", true},
      {"iso8601", "", "2026-04-27T14:11:34.123Z", true},
      {"millis", "", "1777299094123.4568", false},
      {"nanos", "", "1777299094123456789", false},
      {"epoch", "", "1777299094.1234567", false},
      {"", "2006/01/02 15:04:05.000000 Mon Jan _2 3PM -07:00", "2026/04/27 14:11:34.123456 Mon Apr 27 2PM +00:00",
       true},
      {"", "Monday January 2 2006 .999", "Monday April 27 2026 .123", true},
  };
  for (const Case& c : cases) {
    EncoderConfig config;
    config.TimeEncoder = c.encoder;
    config.TimeLayout = c.layout;
    bool quoted = false;
    EXPECT_EQ(TimeText(FixedTime(), config, quoted), c.want) << c.encoder << c.layout;
    EXPECT_EQ(quoted, c.quoted) << c.encoder << c.layout;
  }
}

TEST(Encoder, CallerForms) {
  const auto where = std::source_location::current();
  const std::string line = ":" + std::to_string(where.line());
  // The short form keeps the last folder and the file name, the full form the path as the compiler
  // gives it.
  EXPECT_EQ(CallerText(where, "short"), "logger/encoder_test.cpp" + line);
  EXPECT_EQ(CallerText(where, "full"), std::string(where.file_name()) + line);
}

TEST(Encoder, QuoteKeepsUtf8AndReplacesBrokenBytes) {
  EXPECT_EQ(Quote("温度 ok"), "\"温度 ok\"");
  // The literal is split because \xffb would be read as one escape. The byte 0xff cannot occur in
  // UTF-8 and becomes the replacement character, while the control byte 0x01 is written as an
  // escape.
  EXPECT_EQ(Quote(std::string("a\xff" "b\x01", 4)), "\"a\\ufffdb\\u0001\"");
  EXPECT_EQ(Quote("tab\tcr\r\\"), "\"tab\\tcr\\r\\\\\"");
}

}  // namespace
}  // namespace logger
