/*
 * Turns the configuration file into the sink behind Log(): the text is read, decoded, composed and
 * only then installed, so a failure at an earlier step leaves the previous sink in place. Build
 * reports its failures through its Result, while NewLogger turns each failed step into one printed
 * line and the end of the process.
 */
#include "logger/new_logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/sinks.hpp"

namespace logger {
namespace {

[[noreturn]] void Fatal(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(2);
}

tovra::Result<std::string> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tovra::Fail("open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return tovra::Fail("read " + path.string() + ": " + std::strerror(errno));
  return text.str();
}

}  // namespace

tovra::Result<std::shared_ptr<Sink>> Build(const Config& config) {
  const ZapConfig& z = config.Zap;
  if (!z.Level) return tovra::Fail("missing Level");
  // The encoder is made before the writers, so a refused encoding returns with no output set up.
  auto encoder = NewEncoder(z.Encoding, z.Encoder);
  if (!encoder) return std::unexpected(encoder.error());
  ZapSinkOptions options;
  options.level = *z.Level;
  options.encoder = std::move(*encoder);
  options.out = Open(z.OutputPaths, config.Rotate);
  options.errors = Open(z.ErrorOutputPaths, config.Rotate);
  options.caller = !z.DisableCaller;
  // Development mode lowers the stack trace threshold from Error to Warn; with DisableStacktrace
  // set, stack_from stays empty and no line carries a trace.
  if (!z.DisableStacktrace) options.stack_from = z.Development ? FileLevel::Warn : FileLevel::Error;
  return std::make_shared<ZapSink>(std::move(options));
}

Logger NewLogger(const std::string& folder) {
  const std::filesystem::path path = folder.empty() ? std::filesystem::path("agent.zaplogger.yml")
                                                    : std::filesystem::path(folder) / "agent.zaplogger.yml";
  auto text = ReadAll(path);
  if (!text) Fatal("Failed to read logger configuration: " + text.error().Text());
  auto config = ParseConfig(*text);
  if (!config) Fatal("Failed to read zap logger configuration: " + config.error().Text());
  auto sink = Build(*config);
  if (!sink) Fatal("Failed to compose zap logger : " + sink.error().Text());
  Install(std::move(*sink));
  // This line goes through the sink just installed and obeys its level: at Warn it is not written.
  Log().Infof("Success to read zap logger configuration: agent.zaplogger.yml");
  Log().Sync();
  return Logger{&Log()};
}

}  // namespace logger
