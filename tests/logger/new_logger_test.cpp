// Building the logger from the file's text: levels, composition errors, outputs, decorations.
#include "logger/new_logger.hpp"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Reads one JSON value per line. A line that is not valid JSON makes parse() throw, which fails
// the test that called it.
std::vector<nlohmann::json> JsonLines(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(support::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(ParseConfig, Levels) {
  // An unset want means that parsing must fail. Names match in either case, "warning" is another
  // name for warn, and a quoted empty level means info. That differs from a level that is absent,
  // which parses but is refused by Build().
  struct Case {
    std::string level;
    std::optional<FileLevel> want;
  } cases[] = {{"debug", FileLevel::Debug}, {"INFO", FileLevel::Info}, {"WARN", FileLevel::Warn},
               {"warning", FileLevel::Warn}, {"Error", FileLevel::Error}, {"dpanic", FileLevel::DPanic},
               {"fatal", FileLevel::Fatal}, {"\"\"", FileLevel::Info}, {"verbose", std::nullopt}};
  for (const Case& c : cases) {
    auto cfg = ParseConfig("zap_config:\n  level: " + c.level + "\n");
    if (!c.want) {
      ASSERT_FALSE(cfg.has_value()) << c.level;
      // "verbose" is the one failing case, so its name is written out here. Another failing case
      // would need c.level instead.
      EXPECT_THAT(cfg.error().Text(), HasSubstr("verbose"));
      continue;
    }
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // config that holds a value.
    ASSERT_TRUE(cfg.has_value()) << c.level << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Zap.Level, c.want) << c.level;
  }
}

TEST(ParseConfig, ReadsEverySetting) {
  auto cfg = ParseConfig(R"(
zap_config:
  level: info
  development: true
  disableCaller: true
  disableStacktrace: false
  sampling: {initial: 100, thereafter: 100}
  encoding: console
  encoderConfig:
    messageKey: msg
    levelKey: level
    timeKey: time
    callerKey: caller
    stacktraceKey: stack
    lineEnding: "\r\n"
    levelEncoder: capital
    timeEncoder: {layout: "2006-01-02 15:04:05"}
    durationEncoder: string
    callerEncoder: full
    consoleSeparator: " "
  outputPaths: [stdout, logs/agent.log]
  errorOutputPaths: [stderr]
  initialFields: {app: tolvane}
log_rotate:
  filename: ignored.log
  maxsize: 5
  maxage: 7
  maxbackups: 3
  localtime: true
  compress: true
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_TRUE(cfg->Zap.Development);
  EXPECT_TRUE(cfg->Zap.DisableCaller);
  EXPECT_EQ(cfg->Zap.Encoding, "console");
  // timeEncoder is given here as a map with a layout instead of a name, and its layout ends up in
  // a field of its own.
  EXPECT_EQ(cfg->Zap.Encoder.TimeLayout, "2006-01-02 15:04:05");
  // The raw string hands the backslashes on to YAML, which turns them into CR and LF because the
  // value is in double quotes.
  EXPECT_EQ(cfg->Zap.Encoder.LineEnding, "\r\n");
  EXPECT_EQ(cfg->Zap.Encoder.CallerEncoder, "full");
  EXPECT_EQ(cfg->Zap.OutputPaths, (std::vector<std::string>{"stdout", "logs/agent.log"}));
  EXPECT_EQ(cfg->Zap.ErrorOutputPaths, (std::vector<std::string>{"stderr"}));
  EXPECT_EQ(cfg->Rotate.MaxSize, 5);
  EXPECT_EQ(cfg->Rotate.MaxAge, 7);
  EXPECT_EQ(cfg->Rotate.MaxBackups, 3);
  EXPECT_TRUE(cfg->Rotate.Compress);

  // A second "key: value" on the same line is broken YAML, whereas the next text is valid YAML
  // with a word where a number belongs. Both must be reported by ParseConfig().
  EXPECT_FALSE(ParseConfig("zap_config:\n  outputPaths: stdout: x\n").has_value());
  EXPECT_FALSE(ParseConfig("log_rotate:\n  maxsize: big\n").has_value());
}

// Each of these texts parses, and the error comes from Build(). Empty text and a null document
// give a config without a level, just like a file that leaves the level out.
TEST(Build, CompositionFailures) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "missing Level"},
      {"null\n", "missing Level"},
      {"zap_config:\n  encoding: json\n", "missing Level"},
      {"zap_config:\n  level: info\n  encoding: text\n", "Failed to set encoder"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.text);
    ASSERT_TRUE(cfg.has_value()) << c.text;
    auto sink = Build(*cfg);
    ASSERT_FALSE(sink.has_value()) << c.text;
    EXPECT_EQ(sink.error().Text(), c.want) << c.text;
  }
}

class BuiltLogger : public ::testing::Test {
 protected:
  std::shared_ptr<Sink> MustBuild(const std::string& zap_extra, const std::string& rotate = "") {
    return MustBuildIn(dir.Path(), zap_extra, rotate);
  }
  // Outputs one.log (in folders made on first write) and two.log, failed writes to errors.log.
  static std::shared_ptr<Sink> MustBuildIn(const fs::path& dir, const std::string& zap_extra, const std::string& rotate) {
    const std::string text = "zap_config:\n  level: info\n  encoding: json\n"
                             "  encoderConfig: {messageKey: m, levelKey: l, callerKey: c, stacktraceKey: s}\n"
                             "  outputPaths: [\"" + (dir / "a/b/one.log").string() + "\", \"" +
                             (dir / "two.log").string() + "\"]\n"
                             "  errorOutputPaths: [\"" + (dir / "errors.log").string() + "\"]\n" +
                             zap_extra + rotate;
    auto cfg = ParseConfig(text);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    auto sink = Build(*cfg);
    EXPECT_TRUE(sink.has_value()) << sink.error().Text();
    // Null when the build failed. The expectation above does not stop the test, so callers must
    // assert the result before they use it.
    return sink.value_or(nullptr);
  }
  support::TempDir dir;
};

TEST_F(BuiltLogger, FiltersByLevelAndWritesEveryOutput) {
  auto sink = MustBuild("");
  ASSERT_TRUE(sink);
  Printf log(*sink);
  // Below the configured info level, so it reaches neither file and two lines remain.
  log.Debugf("not written");
  // Without arguments, a percent sign must come out unchanged.
  log.Infof("written 100%");
  log.Warnf("warned");
  ASSERT_TRUE(fs::exists(dir / "a/b/one.log"));
  // Both outputs must hold the same bytes, so the checks below need to read only one of them.
  EXPECT_EQ(support::ReadFile(dir / "a/b/one.log"), support::ReadFile(dir / "two.log"));
  auto lines = JsonLines(dir / "two.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["l"], "info");
  EXPECT_EQ(lines[0]["m"], "written 100%");
  EXPECT_THAT(lines[0]["c"].get<std::string>(), HasSubstr("logger/new_logger_test.cpp:"));
  EXPECT_EQ(lines[1]["l"], "warn");
}

TEST_F(BuiltLogger, StackTracesAndCallerFollowTheOptions) {
  // Warnings carry a stack trace only in development mode, errors carry one unless it is disabled.
  // Turning off the caller leaves the stack trace of errors in place.
  struct Case {
    std::string options;
    bool warn_stack, error_stack, caller;
  } cases[] = {
      {"", false, true, true},
      {"  development: true\n", true, true, true},
      {"  disableStacktrace: true\n", false, false, true},
      {"  disableCaller: true\n", false, true, false},
  };
  for (const Case& c : cases) {
    // A new folder for each case: lines left by the case before would upset the count of two.
    support::TempDir fresh;
    auto sink = MustBuildIn(fresh.Path(), c.options, "");
    ASSERT_TRUE(sink);
    sink->Write(Level::Warn, "w", std::source_location::current());
    sink->Write(Level::Error, "e", std::source_location::current());
    // Read while the sink is still open and without a Sync(), so Write() itself must bring the
    // line to the file.
    auto lines = JsonLines(fresh / "two.log");
    ASSERT_EQ(lines.size(), 2u) << c.options;
    EXPECT_EQ(lines[0].contains("s"), c.warn_stack) << c.options;
    EXPECT_EQ(lines[1].contains("s"), c.error_stack) << c.options;
    EXPECT_EQ(lines[1].contains("c"), c.caller) << c.options;
  }
}

TEST_F(BuiltLogger, AnOversizedLineIsReportedAndSmallerOnesGoOn) {
  // maxsize counts units of 1048576 bytes, as the error text below shows, so 1 is less than the 2
  // MiB line written next.
  auto sink = MustBuild("", "log_rotate:\n  maxsize: 1\n");
  ASSERT_TRUE(sink);
  sink->Write(Level::Info, std::string(2 * 1024 * 1024, 'x'), std::source_location::current());
  sink->Write(Level::Info, "small", std::source_location::current());
  // The message alone is 2097152 bytes, and the JSON around it adds some that vary with the
  // caller's path, so only the leading digits are compared.
  EXPECT_THAT(support::ReadFile(dir / "errors.log"),
              HasSubstr("write error: write length 2097"));
  EXPECT_THAT(support::ReadFile(dir / "errors.log"), HasSubstr("exceeds maximum file size 1048576\n"));
  auto lines = JsonLines(dir / "two.log");
  // Nothing of the oversized line may reach the file, not even a part, or parsing it would fail.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["m"], "small");
}

TEST(Build, NoOutputsDiscardsLines) {
  // An empty list of outputs is valid. The level is debug, so the error line below passes the
  // filter and is dropped for want of an output.
  auto cfg = ParseConfig("zap_config:\n  level: debug\n  encoding: console\n  outputPaths: []\n");
  ASSERT_TRUE(cfg.has_value());
  auto sink = Build(*cfg);
  ASSERT_TRUE(sink.has_value());
  (*sink)->Write(Level::Error, "nowhere", std::source_location::current());
  (*sink)->Sync();
}

}  // namespace
}  // namespace logger
