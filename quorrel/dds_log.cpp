#include "dds_log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/log/StdoutErrConsumer.hpp>

namespace {

std::atomic<DDS_LogCallback> sink{&default_log_sink};

constexpr int kLineBuffer = 1024;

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

  char buffer[kLineBuffer];
  int prefix = std::snprintf(buffer, sizeof buffer, "%s:%d %s: ", file ? file : "", line,
                             function ? function : "");
  if (prefix < 0) return;
  if (prefix > kLineBuffer - 1) prefix = kLineBuffer - 1;

  va_list args;
  va_start(args, format);
  int message = std::vsnprintf(buffer + prefix, static_cast<size_t>(kLineBuffer - prefix),
                               format, args);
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
