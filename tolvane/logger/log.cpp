#include "logger/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

namespace logger {
namespace {

// Stand-in until the configured logger lands: JSON lines on standard error at info and above.
class FallbackSink final : public Sink {
 public:
  bool Enabled(Level level) const override { return level >= Level::Info; }
  void Write(Level level, std::string_view message, const std::source_location& where) override {
    static const char* names[] = {"debug", "info", "warn", "error"};
    double ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::ordered_json line{{"level", names[static_cast<int>(level) + 1]},
                                {"ts", ts},
                                {"caller", std::string(where.file_name()) + ":" + std::to_string(where.line())},
                                {"msg", std::string(message)}};
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  void Sync() override { std::fflush(stderr); }

 private:
  std::mutex mu_;
};

}  // namespace

Printf& Log() {
  static FallbackSink sink;
  static Printf log(sink);
  return log;
}

}  // namespace logger
