// The library's log formatter and sink.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "DDSExport.h"
#include "dds_log.hpp"
#include "quorrel/log_capture.hpp"

namespace {

using quorrel_test::LogCapture;

// Sends log lines through a sink that the whole process shares and checks what comes out. The
// fixture installs the capturing sink and empties it before each test, then puts the default sink
// back, so a test may swap the sink itself without restoring it. Lines enter through the macros,
// write_log or DDS_SetLogCallback and are read back as level and text.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink(&LogCapture::Sink);
    LogCapture::Clear();
  }
  void TearDown() override { set_log_sink(&default_log_sink); }
};

TEST_F(LogTest, LineCarriesFileLineAndFunctionBeforeTheMessage) {
  // The + 1 names the line of the macro call, so nothing may come between the two.
  const int line = __LINE__ + 1;
  QLOG_WARN("value %d of %s", 7, "x");
  auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kLogWarn);
  EXPECT_EQ(lines[0].text, "log_test.cpp:" + std::to_string(line) + " TestBody: value 7 of x");
}

TEST_F(LogTest, LinesThatAreNotDelivered) {
  struct Case {
    const char* name;
    int32_t level;
    const char* message;
  };
  const Case cases[] = {
      {"debug level", kLogDebug, "debug text"},
      {"negative level", -1, "text"},
      {"empty message", kLogInfo, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line delivered in one case would also fail the cases after it.
    LogCapture::Clear();
    write_log(c.level, "f.cpp", 1, "fn", "%s", c.message);
    EXPECT_TRUE(LogCapture::Lines().empty());
  }
}

TEST_F(LogTest, LongMessageIsCutToTheBuffer) {
  const std::string message(2000, 'm');
  write_log(kLogError, "dds_publisher.cpp", 12, "publish", "%s", message.c_str());
  auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The limit covers the whole line: the prefix takes 30 characters, which leaves room for 993 of
  // the 2000.
  EXPECT_EQ(lines[0].text.size(), 1023u);
  EXPECT_EQ(lines[0].text.rfind("dds_publisher.cpp:12 publish: mmm", 0), 0u);
}

TEST_F(LogTest, SetLogCallbackAnnouncesTheVersionThroughTheNewSink) {
  DDS_SetLogCallback(&LogCapture::Sink);
  auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex prefix(R"(DDSExport\.cpp:\d+ DDS_SetLogCallback: )");
  EXPECT_EQ(lines[0].level, kLogInfo);
  EXPECT_EQ(lines[1].level, kLogInfo);
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(DDSExport\.cpp:\d+ DDS_SetLogCallback: Quorrel: v1\.2026\.0310-unknown)")))
      << lines[0].text;
  EXPECT_TRUE(std::regex_match(lines[1].text, std::regex(R"(DDSExport\.cpp:\d+ DDS_SetLogCallback: Git branch: unknown, commit: unknown)")))
      << lines[1].text;
}

TEST_F(LogTest, NullSinkSilencesEverythingIncludingTheVersionLines) {
  // This call's own two version lines and the error after it are dropped; had they been kept, the
  // count below would be 5.
  DDS_SetLogCallback(nullptr);
  QLOG_ERROR("lost");
  DDS_SetLogCallback(&LogCapture::Sink);
  // Only the two version lines of the second call arrive.
  auto lines = LogCapture::Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("Quorrel: v"), std::string::npos);
}

TEST_F(LogTest, DefaultSinkWritesTheLineToStandardOutput) {
  // The capturing sink from the fixture would keep the line from standard output.
  set_log_sink(&default_log_sink);
  testing::internal::CaptureStdout();
  write_log(kLogError, "a.cpp", 3, "f", "hello %s", "there");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a.cpp:3 f: hello there\n");
}

}  // namespace
