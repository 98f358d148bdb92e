// A child program for tests: its standard input is a pipe, its standard output is read line
// by line on a thread of its own (so a chatty child never blocks on a full pipe); standard
// error is the test's own unless captured. Killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct SpawnOptions {
  std::filesystem::path cwd;   // empty: the test's own
  bool captureStderr = false;  // collected for Err() instead of going to the test's
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line not yet returned, without its newline; nothing at the end of the output or
  // when the wait runs out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one satisfies match; false at the end of the output or time-out.
  bool WaitForLine(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds timeout);
  // Every line the child has written so far, returned by ReadLine or not.
  std::vector<std::string> Lines() const;
  // Standard error so far, when captured.
  std::string Err() const;

  pid_t Pid() const { return pid_; }
  void WriteLine(const std::string& line);
  void CloseStdin();
  // Waits for the end of the child and its output and returns its exit status, or -1 when it
  // did not end normally within the time-out (it is killed then).
  int Wait(std::chrono::milliseconds timeout);

 private:
  void ReadOutput();
  void ReadErrors();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool eof_ = false;
  std::string errors_;
  bool err_eof_ = true;
  std::thread reader_;
  std::thread err_reader_;
};

}  // namespace support
