// The fallback logger used before the configured one exists.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/sinks.hpp"

namespace logger {
namespace {

using ::testing::HasSubstr;

// Stores each write as one element of a vector owned by the test, so the vector must outlive the
// sink that holds this writer.
class Capture final : public Writer {
 public:
  explicit Capture(std::vector<std::string>& lines) : lines_(lines) {}
  tovra::Status Write(std::string_view data) override {
    lines_.emplace_back(data);
    return {};
  }
  tovra::Status Sync() override { return {}; }

 private:
  std::vector<std::string>& lines_;
};

TEST(Fallback, JsonLinesOnInfoAndAbove) {
  std::vector<std::string> lines;
  FallbackSink sink(std::make_unique<Capture>(lines));
  Printf log(sink);
  log.Debugf("hidden");
  const auto where = std::source_location::current();
  // The location is handed in through Fmt, so the caller element names the line where it was
  // taken, not the line of this call.
  log.Infof(Fmt("hello", where));
  log.Errorf("broken");

  ASSERT_EQ(lines.size(), 2u);
  auto info = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(info["level"], "info");
  // Seconds since the epoch with a fraction. The 60 s below allow for a slow run.
  EXPECT_TRUE(info["ts"].is_number_float());
  EXPECT_NEAR(info["ts"].get<double>(),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);
  EXPECT_EQ(info["caller"], "logger/fallback_test.cpp:" + std::to_string(where.line()));
  EXPECT_EQ(info["msg"], "hello");
  EXPECT_FALSE(info.contains("stacktrace"));
  // The parsed object does not keep the order of its keys, so the order is checked on the raw
  // text.
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"info","ts":)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("}\n"));

  auto error = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(error["level"], "error");
  EXPECT_THAT(error["stacktrace"].get<std::string>(), HasSubstr("\n\t"));
}

TEST(Fallback, RepeatedLinesAreSampledPerSecond) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The clock is captured by reference, so the test moves the second on by changing now.
  FallbackSink sink(std::make_unique<Capture>(lines), [&] { return now; });
  Printf log(sink);
  for (int i = 0; i < 250; ++i) log.Infof("same");
  EXPECT_EQ(lines.size(), 101u) << "the first 100, then the 200th";
  // The sampling counts by level and message together: this line and "other" are each the first of
  // their kind, so 101 becomes 103.
  log.Warnf("same");  // another level counts apart
  log.Infof("other");
  EXPECT_EQ(lines.size(), 103u);
  now += std::chrono::seconds(1);
  log.Infof("same");
  EXPECT_EQ(lines.size(), 104u) << "a new second starts afresh";
}

TEST(Fallback, LogGivesTheFallbackUntilASinkIsInstalled) {
  // Log() before anything is installed writes JSON lines on standard error.
  ::testing::internal::CaptureStderr();
  Log().Infof("before install");
  // Flushes before the captured text is read.
  Log().Sync();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(R"("msg":"before install")"));

  std::vector<std::string> lines;
  Install(std::make_shared<FallbackSink>(std::make_unique<Capture>(lines)));
  Log().Infof("after install");
  // One line only: what was logged before the install is not passed on to the new sink.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("after install"));
}

}  // namespace
}  // namespace logger
