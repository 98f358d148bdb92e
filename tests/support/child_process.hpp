// A child program for tests: its standard input and output are pipes read line by line;
// standard error is the test's own. Killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's output without its newline; nothing at end of output or when
  // the wait runs out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one satisfies match; false at end of output or time-out.
  bool WaitForLine(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }

  void WriteLine(const std::string& line);
  void CloseStdin();
  // Waits for the end of the child (reading and keeping its remaining output) and returns its
  // exit status, or -1 when it did not end normally within the time-out (it is killed then).
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace support
