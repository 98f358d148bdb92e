// Child programs with piped standard streams and line readers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/queue.hpp"

namespace tovra {

// Called with each line of one output stream, on that stream's reader task.
using LineHandler = std::function<void(const std::string& line)>;

// How a child ended.
struct ExitState {
  int Status = 0;     // exit status when it exited
  int Signal = 0;     // the signal that ended it, 0 when it exited
  bool Success() const { return Signal == 0 && Status == 0; }
  // "exit status 1", "signal: killed"
  std::string String() const;
};

// Longest output line a reader takes; the rest of a longer line is skipped.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The result of one step of the line splitter.
struct SplitStep {
  std::size_t advance = 0;         // bytes to consume
  std::optional<std::string> line;  // the next line, when one is complete
  bool end = false;                 // the stream has nothing more to give
};

// Cuts a stream into lines at line feeds, and also at carriage returns so that output that
// redraws a progress line still delivers its states: "10%\r20%\r30%" gives "20%" then "30%".
// `data` is the buffered input; `eof` tells whether the stream has ended. A step with neither
// a line nor `end` asks for more data.
SplitStep CarriageReturnLineSplitter(std::string_view data, bool eof);

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the prepared child and sets Pid. Once only.
  Status Start();
  // Blocks until the child has ended; records ExitState and ExitCode, puts true on StopSignal.
  // The error tells an unsuccessful end ("exit status 3", "signal: killed").
  Status Wait();
  // SIGKILL when `kill`, else SIGINT. Never signals a child that was already reaped.
  Status Stop(bool kill);
  // Writes "q" to the child's standard input.
  Status StopEvent();
  // Closes standard input, then standard error and standard output; their readers first hand
  // on what the pipes still hold. Idempotent.
  void Close();
  // Ends the deadline; a child still running then is killed.
  void Cancel();

  const std::string ExecPath;
  const std::vector<std::string> Args;
  pid_t Pid() const { return pid_.load(); }
  std::optional<tovra::ExitState> ExitState() const;
  // -1 until Wait sees an unsuccessful end: then the exit status, or -1 for a signal.
  int ExitCode() const { return exit_code_.load(); }
  // Receives true once Wait has seen the child end.
  BoundedQueue<bool> StopSignal{1};

 private:
  friend Result<std::shared_ptr<Process>> CreateProcess(std::chrono::nanoseconds, const std::string&,
                                                        const std::string&, LineHandler, LineHandler,
                                                        const std::vector<std::string>&);
  struct Pipe {
    int parent = -1;  // our end
    int child = -1;   // the child's end, closed once it runs
  };

  Process(std::string exec_path, std::vector<std::string> args);
  void StartReader(int fd, LineHandler handler, std::jthread& slot);
  void ReadLines(int fd, const LineHandler& handler);
  void SignalLocked(int sig);
  static void CloseFd(int& fd);

  std::string dir_;
  std::string program_;  // what is executed: absolute, or a bare name looked up on PATH
  ContextPtr deadline_;
  std::optional<std::stop_callback<std::function<void()>>> on_deadline_;

  std::atomic<pid_t> pid_{0};
  std::atomic<int> exit_code_{-1};
  mutable std::mutex mu_;  // guards reaped_, exit_state_ and signalling
  bool reaped_ = false;
  std::optional<tovra::ExitState> exit_state_;

  Pipe stdin_, stdout_, stderr_;
  std::mutex stdin_mu_;
  int wake_fd_ = -1;  // eventfd: tells the readers to drain and end
  std::jthread out_reader_, err_reader_;
  bool started_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

// A prepared, not yet started child: it will run `name` (looked up on the search path when it has
// no folder part) with the argument list name, args... in `dir` (empty: the present working
// folder), and is killed once `timeout` (counted from now) has passed. Both output streams are
// read from the start; a stream without a handler has its lines dropped.
Result<std::shared_ptr<Process>> CreateProcess(std::chrono::nanoseconds timeout, const std::string& dir,
                                               const std::string& name, LineHandler out_handler,
                                               LineHandler err_handler, const std::vector<std::string>& args);

// CreateProcess, then the child is started.
Result<std::shared_ptr<Process>> StartProcess(std::chrono::nanoseconds timeout, const std::string& dir,
                                              const std::string& name, LineHandler out_handler,
                                              LineHandler err_handler, const std::vector<std::string>& args);

}  // namespace tovra
