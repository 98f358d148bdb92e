/*
 * Runs a child program with piped standard streams, hands its output on line by line and kills it
 * when a timeout runs out. CreateProcess makes the pipes and starts both reader threads, Start
 * spawns the child, and Wait reaps it and records how it ended. `mu_` covers the pid from spawn to
 * reaping, so that a signal cannot hit a pid already given back to the system; `stdin_mu_` covers
 * the parent's end of the input pipe. Close wakes and joins the readers before it closes the
 * descriptors they use, and sends the child no signal.
 */
#include "tovra/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "logger/log.hpp"

extern char** environ;

namespace tovra {
namespace {

Error ErrnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 never overwrites one of them.
Result<std::pair<int, int>> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  // With descriptor 0 closed in the agent, pipe2 may return 0 and 3; the 0 is then copied to the
  // lowest free number from 3 up, say 4, and closed.
  for (int& fd : fds) {
    if (fd > STDERR_FILENO) continue;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Saved at once, because the close below may overwrite errno.
    int err = errno;
    close(fd);
    fd = high;
    if (high < 0) {
      // The failed end is already closed and holds -1, so this closes just the other one.
      for (int other : fds) {
        if (other >= 0) close(other);
      }
      return Fail(ErrnoError("pipe", err));
    }
  }
  return std::pair{fds[0], fds[1]};
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    default: return nullptr;
  }
}

}  // namespace

// Signal 0 means a normal exit. Status 2 gives "exit status 2", SIGKILL gives "signal: killed",
// and a signal without a name here, such as 50, gives "signal: signal 50".
std::string ExitState::String() const {
  if (Signal == 0) return "exit status " + std::to_string(Status);
  const char* name = SignalName(Signal);
  return std::string("signal: ") + (name ? name : "signal " + std::to_string(Signal));
}

// Takes one line off the front of `data` and says how many bytes it used up. A result with neither
// line nor end asks for more bytes. A newline anywhere in `data` wins over carriage returns, so
// "a\rb\n" is the single line "a\rb".
SplitStep CarriageReturnLineSplitter(std::string_view data, bool eof) {
  if (auto lf = data.find('\n'); lf != std::string_view::npos) {
    std::string_view line = data.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {lf + 1, std::string(line), false};
  }
  // At the end of the stream the rest counts as a line even without a newline; the end is reported
  // at the next call, once nothing is left.
  if (eof) {
    if (data.empty()) return {0, std::nullopt, true};
    std::string_view line = data;
    if (line.back() == '\r') line.remove_suffix(1);
    return {data.size(), std::string(line), false};
  }
  auto cr = data.find('\r');
  // A carriage return that ends the buffer may be the first half of "\r\n": wait for the next
  // byte rather than drop the text before it.
  if (cr == std::string_view::npos || data.size() <= 1 || cr + 1 == data.size()) return {};
  // Without a newline, the text after the first carriage return is the line. "\r10%\r20%" gives
  // "10%" and advances 4, leaving "\r20%", whose return opens the next line.
  auto second = data.find('\r', cr + 1);
  if (second == std::string_view::npos) {
    return {data.size(), std::string(data.substr(cr + 1)), false};
  }
  return {second, std::string(data.substr(cr + 1, second - cr - 1)), false};
}

Process::Process(std::string exec_path, std::vector<std::string> args)
    : ExecPath(std::move(exec_path)), Args(std::move(args)) {}

Process::~Process() {
  // The deadline callback holds a raw pointer to this object, so it goes first, while the members
  // it uses still exist.
  on_deadline_.reset();
  Close();
}

std::optional<ExitState> Process::ExitState() const {
  std::lock_guard lock(mu_);
  return exit_state_;
}

void Process::CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // The -1 makes a repeated call harmless, which Close relies on for the child ends that Start has
  // closed already.
  fd = -1;
}

Result<std::shared_ptr<Process>> CreateProcess(std::chrono::nanoseconds timeout, const std::string& dir,
                                               const std::string& name, LineHandler out_handler,
                                               LineHandler err_handler, const std::vector<std::string>& args) {
  std::shared_ptr<Process> p(new Process(name, args));
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("getwd: " + ec.message());
  p->dir_ = dir.empty() ? cwd.string() : dir;
  // A program path with a folder part is taken against the agent's folder, not the child's,
  // which the child enters before the program is looked up.
  if (name.find('/') != std::string::npos && !name.starts_with('/')) {
    p->program_ = (cwd / name).string();
  } else {
    p->program_ = name;
  }

  // The timeout counts from here, not from Start, so time spent between the two is part of it.
  p->deadline_ = Context::WithTimeout(Context::Background(), timeout);
  // A raw pointer, since a shared one stored in the object's own member would keep the object
  // alive for good.
  Process* raw = p.get();
  p->on_deadline_.emplace(p->deadline_->Token(), std::function<void()>([raw] {
    std::lock_guard lock(raw->mu_);
    raw->SignalLocked(SIGKILL);
  }));

  for (Process::Pipe* pipe : {&p->stdin_, &p->stdout_, &p->stderr_}) {
    auto fds = MakePipe();
    if (!fds) return Fail(fds.error());
    bool input = pipe == &p->stdin_;
    // The parent writes to the child's stdin and reads the other two, so the ends swap roles for
    // stdin.
    pipe->parent = input ? fds->second : fds->first;
    pipe->child = input ? fds->first : fds->second;
  }
  for (int fd : {p->stdout_.parent, p->stderr_.parent}) {
    // Non-blocking applies to the read ends alone; the child's write ends are separate open files
    // and still block when the pipe is full. The readers need it to notice an emptied pipe while
    // draining.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  p->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (p->wake_fd_ < 0) return Fail(ErrnoError("eventfd", errno));

  // Both streams are always read: a pipe nobody reads would block the child once full.
  p->StartReader(p->stdout_.parent, std::move(out_handler), p->out_reader_);
  // Started after `wake_fd_` exists, because each reader polls it.
  p->StartReader(p->stderr_.parent, std::move(err_handler), p->err_reader_);
  return p;
}

Result<std::shared_ptr<Process>> StartProcess(std::chrono::nanoseconds timeout, const std::string& dir,
                                              const std::string& name, LineHandler out_handler,
                                              LineHandler err_handler, const std::vector<std::string>& args) {
  auto p = CreateProcess(timeout, dir, name, std::move(out_handler), std::move(err_handler), args);
  if (!p) return p;
  if (auto started = (*p)->Start(); !started) {
    (*p)->Close();
    return Fail(started.error());
  }
  return p;
}

Status Process::Start() {
  // Held across the whole spawn: a deadline that fires meanwhile waits for the lock and then finds
  // the new pid to kill. One that has already fired had no pid, hence the Done check below.
  std::lock_guard lock(mu_);
  if (started_ || closed_) return Fail("process already started");
  if (deadline_->Done()) return Fail(deadline_->Err());
  started_ = true;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in the order added, so the pipe ends are copied to 0, 1 and 2 before the
  // closing action drops the originals.
  posix_spawn_file_actions_adddup2(&actions, stdin_.child, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_.child, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_.child, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  // Nothing of the agent beyond the three streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Default dispositions (an ignored SIGPIPE would otherwise be inherited) and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The child sees the name as the caller gave it, while `program_` may hold the path joined to
  // the agent's folder.
  argv.push_back(const_cast<char*>(ExecPath.c_str()));
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A name without a slash is looked up in PATH.
  bool search = program_.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), environ)
                  : posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the write ends, or the readers would never see the end of
  // the stream after the child exits.
  CloseFd(stdin_.child);
  CloseFd(stdout_.child);
  CloseFd(stderr_.child);
  if (rc != 0) {
    // The spawn reports one error code for a failed folder change and a failed program start
    // alike, so the folder is tested afterwards to choose the message.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_, ec)) return Fail(ErrnoError("chdir " + dir_, rc));
    return Fail(ErrnoError("start " + ExecPath, rc));
  }
  pid_ = pid;
  return {};
}

// Blocks until the child ends, without holding `mu_` during that time, so Stop and the deadline
// can still signal it. A later call finds `reaped_` set and reports the stored state again.
Status Process::Wait() {
  pid_t pid = pid_.load();
  if (pid == 0) return Fail("process not started");
  siginfo_t info{};
  // Wait without reaping, so that the pid stays ours until reaped under the lock below.
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  tovra::ExitState state;
  {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      if (WIFSIGNALED(status)) {
        state.Signal = WTERMSIG(status);
      } else {
        state.Status = WEXITSTATUS(status);
      }
      exit_state_ = state;
    }
    state = *exit_state_;
  }
  // A child ended by a signal has no exit status and is recorded as -1.
  if (!state.Success()) exit_code_ = state.Signal != 0 ? -1 : state.Status;
  StopSignal.TryPush(true);
  // Called after the lock is released, because the deadline callback takes `mu_` itself. It finds
  // `reaped_` set and sends nothing.
  Cancel();
  if (!state.Success()) return Fail(state.String());
  return {};
}

// The caller holds `mu_`, which keeps Wait from reaping between the test and the kill; a reaped
// pid may belong to another process.
void Process::SignalLocked(int sig) {
  pid_t pid = pid_.load();
  if (pid != 0 && !reaped_) kill(pid, sig);
}

// Sends SIGKILL or SIGINT and returns without waiting for the child to end; Wait collects the
// result.
Status Process::Stop(bool kill_it) {
  std::lock_guard lock(mu_);
  pid_t pid = pid_.load();
  if (pid == 0) return Fail("process not started");
  if (reaped_) return Fail("process already finished");
  if (kill(pid, kill_it ? SIGKILL : SIGINT) != 0) return Fail(ErrnoError("kill", errno));
  return {};
}

Status Process::StopEvent() {
  // A separate lock from `mu_`, so a write blocked on a full pipe does not hold up Stop, Wait or
  // the deadline.
  std::lock_guard lock(stdin_mu_);
  if (stdin_.parent < 0) return Fail("write stdin: file already closed");
  // A child that closed its input would raise SIGPIPE: hold it back on this thread and take it.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = write(stdin_.parent, "q", 1);
  } while (n < 0 && errno == EINTR);
  // Kept before the signal calls below, which may change errno.
  int err = errno;
  if (n < 0 && err == EPIPE) {
    // The zero timeout takes a pending SIGPIPE without blocking, so that none is left to strike
    // when the old mask returns.
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return Fail(ErrnoError("write stdin", err));
  return {};
}

void Process::Cancel() {
  if (deadline_) deadline_->Cancel();
}

void Process::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::lock_guard lock(stdin_mu_);
    CloseFd(stdin_.parent);
  }
  // The readers never read this counter back to zero, so one write stays visible to both of them.
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  // The descriptors are closed after both joins; closed earlier, their numbers could be reused
  // while a reader still polls or reads them.
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
  CloseFd(stderr_.parent);
  CloseFd(stdout_.parent);
  CloseFd(stdin_.child);
  CloseFd(stdout_.child);
  CloseFd(stderr_.child);
  CloseFd(wake_fd_);
}

void Process::StartReader(int fd, LineHandler handler, std::jthread& slot) {
  slot = std::jthread([this, fd, handler = std::move(handler)] { ReadLines(fd, handler); });
}

void Process::ReadLines(int fd, const LineHandler& handler) {
  std::string buf;
  bool skipping = false;  // inside a line over the limit: drop bytes up to its end
  bool draining = false;  // Close was called: take what the pipe holds, then end
  char chunk[16 * 1024];

  auto deliver = [&](std::string line) {
    if (!handler) return;
    // An exception leaving the thread function would end the whole program, so a failing handler
    // costs just its own line.
    try {
      handler(line);
    } catch (const std::exception& e) {
      logger::Log().Errorf("output handler of %s failed: %s", ExecPath, e.what());
    } catch (...) {
      logger::Log().Errorf("output handler of %s failed", ExecPath);
    }
  };
  // Hands on every complete line in `buf`; false once the stream is over.
  auto feed = [&](bool eof) {
    // `pos` marks the bytes used so far. `rest` is a view into `buf`, so the erase waits until the
    // loop is over.
    std::size_t pos = 0;
    bool more = true;
    while (true) {
      std::string_view rest = std::string_view(buf).substr(pos);
      if (skipping) {
        auto end = rest.find_first_of("\r\n");
        if (end == std::string_view::npos) {
          pos = buf.size();
          if (eof) more = false;
          break;
        }
        // A newline is consumed with the skipped line, while a carriage return stays, since the
        // splitter takes it as the start of the next line.
        pos += rest[end] == '\n' ? end + 1 : end;
        skipping = false;
        continue;
      }
      SplitStep step = CarriageReturnLineSplitter(rest, eof);
      if (step.line) {
        pos += step.advance;
        deliver(std::move(*step.line));
        continue;
      }
      if (step.end) {
        more = false;
        break;
      }
      // Reached when the splitter found no line in the buffer; dropping it here bounds the memory
      // that output without line ends can take.
      if (rest.size() >= kMaxLineBytes) {
        // Ending the reader here would leave the child blocked on a full pipe for good.
        logger::Log().Warnf("output line of %s longer than %d bytes skipped", ExecPath,
                            static_cast<int>(kMaxLineBytes));
        skipping = true;
        pos = buf.size();
        continue;
      }
      break;
    }
    buf.erase(0, pos);
    return more;
  };

  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    if (!draining) {
      // No timeout: output, the end of the stream or the wake-up from Close ends the wait.
      int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Draining reads without polling until the pipe is empty. Waiting for the end of the stream
      // could last as long as some process still holds the write end.
      if (fds[1].revents != 0) draining = true;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      if (!feed(false)) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet, so go back to poll; while draining, the same error means the pipe is
    // empty and falls through to the end.
    if (n < 0 && errno == EAGAIN && !draining) continue;
    // End of stream, a read error, or nothing left to drain.
    while (feed(true)) {
    }
    return;
  }
}

}  // namespace tovra
