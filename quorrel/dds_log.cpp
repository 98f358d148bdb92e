#include "dds_log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/log/StdoutErrConsumer.hpp>

namespace {

std::atomic<DDS_LogCallback> sink{&default_log_sink};

constexpr int kLineBuffer = 1024;

// Copies as much of text as fits before last; where the copy ends.
char* append_text(char* out, char* last, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(last - out));
  std::memcpy(out, text.data(), n);
  return out + n;
}
char* append_text(char* out, char* last, const char* text) {
  return append_text(out, last, std::string_view(text != nullptr ? text : ""));
}

}  // namespace

DDS_LogCallback log_sink() { return sink.load(); }

void set_log_sink(DDS_LogCallback s) { sink.store(s); }

void default_log_sink(int32_t /*level*/, const char* text) {
  // One call per line so that lines of concurrent threads do not interleave.
  std::fprintf(stdout, "%s\n", text);
  std::fflush(stdout);
}

void write_log(int32_t level, const char* file, int32_t line, const char* function,
               const char* format, ...) {
  DDS_LogCallback s = sink.load();
  if (s == nullptr || level <= 0 || format == nullptr) return;

  // The prefix "file:line function: " is put together by hand: it is on every line, and
  // snprintf costs as much as the rest of a short line.
  char buffer[kLineBuffer];
  char* const last = buffer + kLineBuffer - 1;
  char* out = append_text(buffer, last, file);
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, line).ptr;
  out = append_text(out, last, ":");
  out = append_text(out, last, std::string_view(digits, end - digits));
  out = append_text(out, last, " ");
  out = append_text(out, last, function);
  out = append_text(out, last, ": ");
  *out = '\0';
  const int prefix = static_cast<int>(out - buffer);

  va_list args;
  va_start(args, format);
  int message =
      std::vsnprintf(buffer + prefix, static_cast<size_t>(kLineBuffer - prefix), format, args);
  va_end(args);
  if (message <= 0) return;
  s(level, buffer);
}

namespace {

// Fast DDS writes its own log to standard output by default, which belongs to the host
// program. Its lines go to standard error instead, through a consumer that lives in Fast DDS
// itself, so nothing dangles once this library is unloaded.
struct FastDdsLogToStderr {
  FastDdsLogToStderr() {
    try {
      using eprosima::fastdds::dds::Log;
      auto consumer = std::make_unique<eprosima::fastdds::dds::StdoutErrConsumer>();
      consumer->stderr_threshold(Log::Kind::Info);
      Log::ClearConsumers();
      Log::RegisterConsumer(std::move(consumer));
    } catch (...) {
      // Logging of the DDS layer stays as it was; nothing else depends on it.
    }
  }
};

const FastDdsLogToStderr fastdds_log_to_stderr;

}  // namespace
