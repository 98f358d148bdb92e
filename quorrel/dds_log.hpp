// The library's one way to log: a printf-style line behind a "file:line function: " prefix,
// handed to the replaceable process-wide sink (DDS_SetLogCallback).
#pragma once

#include <cstdint>

#include "DDSExport.h"

inline constexpr int32_t kLogDebug = 0;  // never delivered
inline constexpr int32_t kLogInfo = 1;
inline constexpr int32_t kLogWarn = 3;
inline constexpr int32_t kLogError = 4;

// The longest text a line can show: pass it as the precision of a long "%.*s" argument, so that
// formatting stops there instead of running through a text that the line cuts anyway.
inline constexpr int kLogTextMax = 1023;

// Formats into 1024 bytes (the line is cut at 1023 characters, prefix included) and calls the
// sink once on the calling thread. Nothing happens for level <= 0, a null sink or an empty
// message.
void write_log(int32_t level, const char* file, int32_t line, const char* function,
               const char* format, ...) __attribute__((format(printf, 5, 6)));

// Current sink and its replacement; one atomic pointer, read once per line.
DDS_LogCallback log_sink();
void set_log_sink(DDS_LogCallback sink);

// Writes the text and a newline to standard output, ignoring the level.
void default_log_sink(int32_t level, const char* text);

// Logs from the calling statement: bare file name, line and bare function name (a constructor
// gives its class name, a destructor "~" and its class name).
#define QLOG(level, ...) write_log((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define QLOG_INFO(...) QLOG(kLogInfo, __VA_ARGS__)
#define QLOG_WARN(...) QLOG(kLogWarn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG(kLogError, __VA_ARGS__)

// As QLOG, for a step that logs on behalf of the named function.
#define QLOG_AS(level, function, ...) write_log((level), __FILE_NAME__, __LINE__, (function), __VA_ARGS__)

// The file, line and function a shared step logs for: the statement that called it.
struct LogOrigin {
  const char* file;
  int32_t line;
  const char* function;
};
#define QLOG_ORIGIN (LogOrigin{__FILE_NAME__, __LINE__, __func__})
#define QLOG_FOR(level, origin, ...) \
  write_log((level), (origin).file, (origin).line, (origin).function, __VA_ARGS__)
