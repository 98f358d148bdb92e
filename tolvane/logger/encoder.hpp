// Line encoders of the configured logger: JSON objects or console lines with the configured
// element names and the forms of time, level and caller.
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "logger/file_config.hpp"
#include "tovra/error.hpp"

namespace logger {

struct Entry {
  FileLevel level = FileLevel::Info;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  const std::source_location* caller = nullptr;  // null: no caller element
  std::string stack;                              // empty: no stack trace element
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // One whole line, its line ending included.
  virtual std::string Encode(const Entry& entry) const = 0;
};

// The encoder of `encoding` ("json" or "console"); anything else fails with "Failed to set encoder".
tovra::Result<std::unique_ptr<Encoder>> NewEncoder(const std::string& encoding, const EncoderConfig& config);

// The forms of single elements, shared with the fallback logger.
std::string LevelText(FileLevel level, const std::string& form);
// The time in the configured form; `quoted` is set when the form is text rather than a number.
std::string TimeText(std::chrono::system_clock::time_point t, const EncoderConfig& config, bool& quoted);
// "folder/file.cpp:12", or the whole path with "full".
std::string CallerText(const std::source_location& where, const std::string& form);
// A time formatted by a reference-time layout ("2006-01-02 15:04:05.000"), in local time.
std::string FormatLayout(std::chrono::system_clock::time_point t, std::string_view layout);
// A JSON string literal.
std::string Quote(std::string_view text);

}  // namespace logger
