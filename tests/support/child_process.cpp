/*
 * Starts a program with its standard input and output on pipes, and its standard error too on
 * request, and collects what it prints. A reader thread for each captured stream appends to
 * `lines_` or `errors_` under `mutex_`; ReadLine and Wait sleep on `changed_`. `next_` marks how
 * far ReadLine has come, while Lines copies the whole list. `pid_` is positive until the child is
 * reaped, then -1, so that the destructor cannot kill a stranger that got the same number.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace support {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps the test's ends out of the child, which would otherwise hold its own input
  // open and never see it end. The copies made by dup2 below lose the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (pipe2(out, O_CLOEXEC) != 0 || (options.captureStderr && pipe2(err, O_CLOEXEC) != 0)) {
    const int saved = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw std::system_error(saved, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.captureStderr) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: with a write end left open in this process the readers
  // would never see the end of the output.
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    close(in_);
    close(out_);
    if (err_ >= 0) close(err_);
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }
  reader_ = std::thread([this] { ReadOutput(); });
  if (err_ >= 0) {
    // Set before the thread starts; without capture it stays true and Wait has nothing to wait
    // for.
    err_eof_ = false;
    err_reader_ = std::thread([this] { ReadErrors(); });
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The child is gone, so its output ends and the reader finishes.
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (in_ >= 0) close(in_);
  close(out_);
  if (err_ >= 0) close(err_);
}

void ChildProcess::ReadErrors() {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(err_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Locked after the read, so a silent child does not block the callers of Err.
    std::lock_guard lock(mutex_);
    if (got <= 0) {
      err_eof_ = true;
      changed_.notify_all();
      return;
    }
    errors_.append(chunk, static_cast<size_t>(got));
  }
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void ChildProcess::ReadOutput() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (got <= 0) {
      // A last line without a newline still counts.
      if (!buffer.empty()) lines_.push_back(buffer);
      eof_ = true;
      changed_.notify_all();
      return;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    // A chunk may end inside a line: `ab\ncd` gives `ab`, and `cd` stays in the buffer for the
    // next chunk.
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      lines_.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return next_ < lines_.size() || eof_; });
  // Lines that are already there are handed out even after the end of the output.
  if (next_ < lines_.size()) return lines_[next_++];
  return std::nullopt;
}

bool ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The time-out covers all lines together, so each round gets what is left of it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    std::optional<std::string> line = ReadLine(left);
    if (!line) return false;
    if (match(*line)) return true;
  }
}

std::vector<std::string> ChildProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to child");
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  // Keeps the destructor from closing the descriptor again.
  in_ = -1;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      std::unique_lock lock(mutex_);
      // Output may still be in the pipes when the child is gone. The deadline holds here as well,
      // since a grandchild can keep them open.
      changed_.wait_until(lock, deadline, [&] { return eof_ && err_eof_; });
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    usleep(10000);
  }
}

}  // namespace support
