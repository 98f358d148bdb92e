/*
 * Formats each entry as one JSON line and writes it to standard output under a lock shared by the
 * whole process, flushing at once.
 */
#include "router/http_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "logger/log.hpp"
#include "sys/proc.hpp"
#include "tovra/json.hpp"

namespace router {
namespace {

struct Line {
  std::string time;
  std::string level;
  std::string prefix;
  std::string message;
  static constexpr auto Fields() {
    using Self = Line;
    return std::tuple{TOVRA_FIELD(time, "time"), TOVRA_FIELD(level, "level"), TOVRA_FIELD(prefix, "prefix"),
                      TOVRA_FIELD(message, "message")};
  }
};

// One mutex for all HTTPLog objects, because they share stdout; without it, lines from different
// threads could mix.
std::mutex& OutputLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void HTTPLog::Write(const char* level, const std::string& message) {
  // The text is built before locking, so the lock covers only the output.
  std::string text = tovra::ToString(Line{sys::RFC3339(std::time(nullptr)), level, "http", message}) + "\n";
  std::lock_guard lock(OutputLock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void HTTPLog::Error(const std::string& message) { Write("ERROR", message); }

void HTTPLog::Fatal(const std::string& message) {
  Write("FATAL", message);
  logger::Log().Sync();
  std::fflush(nullptr);
  // Skips destructors and exit handlers and need not flush stdio, hence the explicit flushes
  // before it.
  std::_Exit(1);
}

}  // namespace router
