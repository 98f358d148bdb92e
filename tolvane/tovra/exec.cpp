/*
 * Runs a program with a time limit and returns its standard output. ExecCmd creates a pipe, has
 * Spawn start the child on it, reads to the end of output and then collects the exit status, all
 * against one deadline. The child leads its own process group, so that a kill at the deadline
 * reaches its descendants in that group too.
 */
#include "tovra/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tovra/process.hpp"

extern char** environ;

namespace tovra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Rounds up so that a remaining 0.3 ms waits 1 ms instead of spinning on a zero timeout. A passed
// deadline gives 0, and longer waits are cut to a minute, after which the caller's loop polls
// again.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The child's exit, or nullopt when waiting failed.
std::optional<int> WaitBlocking(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt waitpid without the child having ended, so
  // EINTR tries again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Waits for the child until the deadline; kills its process group there.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  // Pauses grow as 1, 2, 4, 8, 16 and then 20 ms: a quick exit is noticed at once, and a long wait
  // costs few wakeups.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    // The child has not been reaped yet, so its pid can't belong to another process; the blocking
    // wait afterwards collects it and leaves no zombie.
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      return WaitBlocking(pid);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Starts the child in a process group of its own, with standard output on `out_fd`.
Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& arg, int out_fd) {
  // argv borrows the characters of name and arg, which both outlive the spawn call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : arg) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe is close-on-exec, but the copy made by dup2 is not, so only descriptor 1 carries it
  // into the new program.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors other tasks opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Blocked and ignored signals would be inherited across exec; the child starts with none blocked
  // and default actions instead.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, which is what the kill calls with a
  // negative pid rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) return pid;
  // PATH is searched only for names without a slash; with a slash, ENOENT concerns that path and
  // gets the general message.
  if (rc == ENOENT && name.find('/') == std::string::npos) {
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  }
  return Fail("fork/exec " + name + ": " + std::strerror(rc));
}

}  // namespace

Result<std::string> ExecCmd(std::chrono::nanoseconds timeout, const std::string& name,
                            const std::vector<std::string>& arg) {
  // Taken before the spawn, so starting the program counts against the limit as well.
  const Clock::time_point deadline = Clock::now() + timeout;
  if (timeout <= std::chrono::nanoseconds::zero()) return Fail(kDeadlineExceeded);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  // The parent closes its write end right after this, even on failure: while it stayed open, read
  // would never report the end of output.
  Result<pid_t> pid = Spawn(name, arg, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return Fail(pid.error());
  }

  // Read until end of output or the deadline. At the deadline the whole group is killed and
  // reading stops, so a grandchild that keeps the pipe open cannot hold the caller.
  std::string out;
  bool killed = false;
  char buf[16 * 1024];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ends before the deadline, as after the one-minute cut, just goes round again.
    if (ready == 0 && Clock::now() >= deadline) {
      ::kill(-*pid, SIGKILL);
      killed = true;
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);

  // The end of output is not the end of the child, which may close its output and run on, so the
  // remaining time also limits this wait.
  std::optional<int> status = killed ? WaitBlocking(*pid) : WaitUntil(*pid, deadline);
  if (!status) return Fail(std::string("wait: ") + std::strerror(errno));
  ExitState state;
  if (WIFEXITED(*status)) state.Status = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) state.Signal = WTERMSIG(*status);
  // On failure the output read so far is dropped and the error carries only the exit state.
  if (!state.Success()) return Fail(state.String());
  // A command that succeeds but is collected after the deadline still counts as timed out.
  if (Clock::now() >= deadline) {
    std::fputs("Command timed out\n", stdout);
    std::fflush(stdout);
    return Fail(kDeadlineExceeded);
  }
  return out;
}

// Lets bash interpret the text, so pipes and redirections work, with ten seconds for the whole
// command. Standard error is discarded by Spawn.
Result<std::string> RunBash(std::string_view c) {
  return ExecCmd(std::chrono::seconds(10), "bash", {"-c", std::string(c)});
}

}  // namespace tovra
