/*
 * Decodes YAML text into a Config, starting from the defaults and overwriting only what the text
 * sets. ParseConfig walks the two sections, with Read for single keys, ReadEncoder for the nested
 * encoder mapping and ParseLevel for the level. Type errors surface as yaml-cpp exceptions, which
 * ParseConfig catches and returns as a failed result. Keys that are not asked for are ignored.
 */
#include "logger/file_config.hpp"

#include <cctype>

#include <yaml-cpp/yaml.h>

namespace logger {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required, since tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Readers of one key of a mapping: an absent or null key leaves `out` alone.
template <class T>
void Read(const YAML::Node& map, const char* key, T& out) {
  const YAML::Node node = map[key];
  if (!node || node.IsNull()) return;
  // Throws when the value does not convert to T; ParseConfig catches it.
  out = node.as<T>();
}

void ReadEncoder(const YAML::Node& node, EncoderConfig& e) {
  if (!node || node.IsNull()) return;
  // Thrown instead of returned so that the node's position reaches the error message.
  if (!node.IsMap()) throw YAML::Exception(node.Mark(), "encoderConfig is not a mapping");
  Read(node, "messageKey", e.MessageKey);
  Read(node, "levelKey", e.LevelKey);
  Read(node, "timeKey", e.TimeKey);
  Read(node, "nameKey", e.NameKey);
  Read(node, "callerKey", e.CallerKey);
  Read(node, "functionKey", e.FunctionKey);
  Read(node, "stacktraceKey", e.StacktraceKey);
  Read(node, "skipLineEnding", e.SkipLineEnding);
  Read(node, "lineEnding", e.LineEnding);
  Read(node, "levelEncoder", e.LevelEncoder);
  // `timeEncoder: {layout: "15:04"}` fills TimeLayout, a plain name fills TimeEncoder. Reading the
  // mapping as a string would throw.
  if (const YAML::Node time = node["timeEncoder"]; time && time.IsMap()) {
    Read(time, "layout", e.TimeLayout);
  } else {
    Read(node, "timeEncoder", e.TimeEncoder);
  }
  Read(node, "durationEncoder", e.DurationEncoder);
  Read(node, "callerEncoder", e.CallerEncoder);
  // Unlike the other keys, a value of the wrong kind is skipped here without an error.
  if (const YAML::Node name = node["nameEncoder"]; name && name.IsScalar()) e.NameEncoder = name.Scalar();
  Read(node, "consoleSeparator", e.ConsoleSeparator);
}

}  // namespace

tovra::Result<FileLevel> ParseLevel(std::string_view text) {
  const std::string l = Lower(text);
  if (l == "debug") return FileLevel::Debug;
  if (l == "info" || l.empty()) return FileLevel::Info;
  if (l == "warn" || l == "warning") return FileLevel::Warn;
  if (l == "error") return FileLevel::Error;
  if (l == "dpanic") return FileLevel::DPanic;
  if (l == "panic") return FileLevel::Panic;
  if (l == "fatal") return FileLevel::Fatal;
  return tovra::Fail("unrecognized level: \"" + std::string(text) + "\"");
}

tovra::Result<Config> ParseConfig(const std::string& text) {
  Config cfg;
  try {
    const YAML::Node root = YAML::Load(text);
    // An empty file is valid and yields the defaults.
    if (!root || root.IsNull()) return cfg;
    if (!root.IsMap()) return tovra::Fail("the file is not a mapping");
    if (const YAML::Node zap = root["zap_config"]; zap && !zap.IsNull()) {
      if (!zap.IsMap()) return tovra::Fail("zap_config is not a mapping");
      ZapConfig& z = cfg.Zap;
      // A null level leaves Level unset, whereas an empty string is parsed and becomes info.
      if (const YAML::Node level = zap["level"]; level && !level.IsNull()) {
        auto parsed = ParseLevel(level.as<std::string>());
        if (!parsed) return std::unexpected(parsed.error());
        z.Level = *parsed;
      }
      Read(zap, "development", z.Development);
      Read(zap, "disableCaller", z.DisableCaller);
      Read(zap, "disableStacktrace", z.DisableStacktrace);
      Read(zap, "encoding", z.Encoding);
      ReadEncoder(zap["encoderConfig"], z.Encoder);
      Read(zap, "outputPaths", z.OutputPaths);
      Read(zap, "errorOutputPaths", z.ErrorOutputPaths);
      // sampling and initialFields are accepted and not applied.
    }
    if (const YAML::Node rotate = root["log_rotate"]; rotate && !rotate.IsNull()) {
      if (!rotate.IsMap()) return tovra::Fail("log_rotate is not a mapping");
      LogRotate& r = cfg.Rotate;
      Read(rotate, "filename", r.Filename);
      Read(rotate, "maxsize", r.MaxSize);
      Read(rotate, "maxage", r.MaxAge);
      Read(rotate, "maxbackups", r.MaxBackups);
      Read(rotate, "localtime", r.LocalTime);
      Read(rotate, "compress", r.Compress);
    }
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return tovra::Fail(where + e.msg);
  }
  return cfg;
}

}  // namespace logger
