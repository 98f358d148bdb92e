// The HTTP layer's own logger: JSON lines on standard output, apart from the agent's logger.
#pragma once

#include <string>

namespace router {

class HTTPLog {
 public:
  void Error(const std::string& message);
  // Writes the line at fatal level, flushes every log and ends the process with status 1.
  [[noreturn]] void Fatal(const std::string& message);

 private:
  void Write(const char* level, const std::string& message);
};

}  // namespace router
