// "agent.zaplogger.yml": the logger's own settings (section zap_config) and those of its rotating
// log files (section log_rotate).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.hpp"

namespace logger {

// Levels as the file names them; the agent's calls use the first four.
enum class FileLevel { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

struct EncoderConfig {
  std::string MessageKey, LevelKey, TimeKey, NameKey, CallerKey, FunctionKey, StacktraceKey;
  bool SkipLineEnding = false;
  std::string LineEnding;
  std::string LevelEncoder;
  std::string TimeEncoder;  // a named form
  std::string TimeLayout;   // or a layout (the mapping form {layout: ...})
  std::string DurationEncoder;
  std::string CallerEncoder;
  std::string NameEncoder;
  std::string ConsoleSeparator;
};

struct ZapConfig {
  std::optional<FileLevel> Level;  // unset: the file has none
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::string Encoding;
  EncoderConfig Encoder;
  std::vector<std::string> OutputPaths;
  std::vector<std::string> ErrorOutputPaths;
};

struct LogRotate {
  std::string Filename;  // not used: the output lists name each file
  int MaxSize = 0;       // megabytes; 0 means 100
  int MaxAge = 0;        // days; 0 means no limit
  int MaxBackups = 0;    // 0 means all
  bool LocalTime = false;  // not used: rotated names are in UTC
  bool Compress = false;
};

struct Config {
  ZapConfig Zap;
  LogRotate Rotate;
};

// A level name in any letter case ("warning" is warn); empty is info.
tovra::Result<FileLevel> ParseLevel(std::string_view text);

// Decodes the file's text. A level that is no level fails here; a missing one only when built.
tovra::Result<Config> ParseConfig(const std::string& text);

}  // namespace logger
