// The two sinks behind Log(): the configured logger and the fallback used before it exists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "logger/encoder.hpp"
#include "logger/log.hpp"
#include "logger/sampler.hpp"
#include "logger/writer.hpp"

namespace logger {

struct ZapSinkOptions {
  FileLevel level = FileLevel::Info;
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<Writer> out;
  std::unique_ptr<Writer> errors;       // where failed writes are reported
  bool caller = true;
  std::optional<FileLevel> stack_from;  // lines at this level and above carry a stack trace
};

class ZapSink final : public Sink {
 public:
  explicit ZapSink(ZapSinkOptions options) : o_(std::move(options)) {}
  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(o_.level); }
  void Write(Level level, std::string_view message, const std::source_location& where) override;
  void Sync() override;

 private:
  ZapSinkOptions o_;
};

// JSON lines on standard error at information level and above: level, ts, caller, msg, and
// stacktrace on error lines; repeated lines beyond 100 a second are sampled 1 in 100.
class FallbackSink final : public Sink {
 public:
  // `out` unset: standard error. `now` unset: the steady clock (for the sampling).
  explicit FallbackSink(std::unique_ptr<Writer> out = nullptr,
                        std::function<std::chrono::steady_clock::time_point()> now = nullptr);
  bool Enabled(Level level) const override { return level >= Level::Info; }
  void Write(Level level, std::string_view message, const std::source_location& where) override;
  void Sync() override;

 private:
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<Writer> out_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  Sampler sampler_{100, 100};
};

}  // namespace logger
