/*
 * Runs the current test a second time in a bounded copy of the test program and turns the way that
 * copy ends into a failure of the test in the parent. RanInBoundedChild is entered in both
 * processes; an environment variable with a pipe's descriptor number tells the child what it is.
 * The child sends one byte through that pipe before its test goes on, so the parent can tell a
 * failed test from one that was never reached. Arguments and environment are built before the
 * fork, since allocating after it could deadlock.
 */
#include "support/bounded_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace support {
namespace {

using namespace std::chrono_literals;

// Names the descriptor on which the child tells that it reached the test.
constexpr std::string_view kStartedFd = "TOLVANE_BOUNDED_CHILD_FD";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The test program's environment, less gtest's report file and sharding (the child would
// overwrite the report or shard its one test away). Under a sanitizer the runtime's own bounds
// are added: AddressSanitizer's RSS limit, and for both a limit on one allocation, which is
// what a reader that grows one buffer runs into.
std::vector<std::string> ChildEnvironment(int startedFd, std::size_t memoryBytes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    // An inherited marker goes too, or getenv could find it before the new one.
    if (var.starts_with("GTEST_") || var.starts_with(kStartedFd)) continue;
    if (kSanitized && (var.starts_with("ASAN_OPTIONS=") || var.starts_with("TSAN_OPTIONS="))) continue;
    env.emplace_back(var);
  }
  env.push_back(std::string(kStartedFd) + "=" + std::to_string(startedFd));
  if (kSanitized) {
    // Bytes become MiB, and half of that for one allocation: the default 768 MiB gives 768 and
    // 384.
    const std::string limit = "hard_rss_limit_mb=" + std::to_string(memoryBytes >> 20) +
                              ":max_allocation_size_mb=" + std::to_string(memoryBytes >> 21);
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* old = std::getenv(name);
      // The limit comes after the old options because the last setting of a flag counts.
      env.push_back(std::string(name) + "=" + (old != nullptr ? std::string(old) + ":" : "") + limit);
    }
  }
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the exec.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: system calls only.
[[noreturn]] void ExecBounded(const ChildBounds& bounds, int startedFd, char* const* argv, char* const* envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::fcntl(startedFd, F_SETFD, 0);
  if (!kSanitized) {
    // With the hard limit equal to the soft one, the child cannot raise it again.
    const rlimit data{bounds.memoryBytes, bounds.memoryBytes};
    ::setrlimit(RLIMIT_DATA, &data);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

bool RanInBoundedChild(const ChildBounds& bounds) {
  if (const char* fd = std::getenv(std::string(kStartedFd).c_str())) {
    const int started = std::atoi(fd);
    (void)!::write(started, "s", 1);
    ::close(started);
    return false;
  }

  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                   std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                                   "--gtest_brief=1"};
  int started[2];
  // Close-on-exec is lifted for the write end in the child alone. Non-blocking lets the parent's
  // later read return at once when no byte came.
  if (::pipe2(started, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return true;
  }
  std::vector<std::string> env = ChildEnvironment(started[1], bounds.memoryBytes);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  const pid_t pid = ::fork();
  if (pid == 0) ExecBounded(bounds, started[1], argv.data(), envp.data());
  ::close(started[1]);
  if (pid < 0) {
    ::close(started[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return true;
  }

  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + bounds.time;
  pid_t ended = 0;
  // `ended` is 0 while the child runs, its pid once reaped and negative on failure; the reports
  // below rest on these three.
  while ((ended = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Kept because the read and close that follow may change errno.
  const int waitError = errno;
  char byte = 0;
  const bool reached = ::read(started[0], &byte, 1) == 1;
  ::close(started[0]);
  // The blocking wait after the kill reaps the child and fills `usage`; `ended` stays 0, which
  // selects the time-out message.
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
  }
  const std::string rss = "; its peak RSS " + std::to_string(usage.ru_maxrss / 1024) + " MB";
  if (ended < 0) {
    ADD_FAILURE() << "wait: " << std::strerror(waitError);
  } else if (ended == 0) {
    ADD_FAILURE() << "the test did not end within " << bounds.time.count() << " s in its bounded child, killed" << rss;
  } else if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the test's bounded child ended by signal " << WTERMSIG(status) << " ("
                  << ::strsignal(WTERMSIG(status)) << ")" << rss;
  } else if (!reached) {
    // Status 127 can come from ExecBounded, when execve failed.
    ADD_FAILURE() << "the bounded child never reached the test (exit status " << WEXITSTATUS(status) << ")";
  } else if (WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test failed in its bounded child (its messages are above)" << rss;
  }
  return true;
}

}  // namespace support
