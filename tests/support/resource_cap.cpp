/*
 * Lowers a soft resource limit with prlimit, remembers the old pair of limits and writes it back
 * once, whether from an explicit release, the helper's timer or a destructor. Order matters
 * throughout. The descriptor cap fills descriptors 0 to 2 before it sets the limit to 3; the
 * thread cap gives up root, then starts its helper, then sets the limit to 0. Unavailable tries
 * the same drop and limit in a forked child and turns the child's exit status into a reason to
 * skip.
 */
#include "support/resource_cap.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace support {
namespace {

constexpr uid_t kUnprivileged = 65534;

// The lowest descriptor number an open may take stays below the cap only while 0 to 2 are open.
pid_t FillStandardDescriptors(pid_t pid) {
  // Another process's descriptor table cannot be filled from here, so its pid passes through
  // unchanged.
  if (pid != 0) return pid;
  for (int fd = 0; fd < 3; ++fd) {
    // Open takes the lowest free number, so going upward fills each gap exactly: with 0 open and 1
    // closed, it returns 1, which stays open.
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) ::close(opened);
  }
  return pid;
}

// Root becomes uid and gid 65534 for good; any other user stays as it is. The change of user
// clears the parent-death signal and makes the process undumpable: both are set again.
bool BecomeUnprivileged() {
  if (::geteuid() != 0) return true;
  // Groups and gid go first, since after setresuid the process no longer has the privilege to
  // change them. Setting the saved ids too leaves no way back to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
      ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
    ADD_FAILURE() << "cannot become uid " << kUnprivileged << ": " << std::strerror(errno);
    return false;
  }
  ::prctl(PR_SET_DUMPABLE, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return true;
}

// The probe of ThreadCap::Unavailable, in a forked child: system calls only.
[[noreturn]] void Probe() {
  if (::geteuid() == 0) {
    // Raw calls change only the calling thread, the one thread a forked child has; the library
    // wrappers would also try to coordinate with other threads.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
        ::syscall(SYS_setresuid, kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
      ::_exit(2);
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(3);
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(3);
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  if (pid == 0) ::_exit(0);
  if (pid > 0) {
    ::waitpid(pid, nullptr, 0);
    ::_exit(4);
  }
  ::_exit(errno == EAGAIN ? 0 : 5);
}

}  // namespace

LimitCap::LimitCap(pid_t pid, int resource, rlim_t soft, const char* what)
    : pid_(pid), resource_(resource), what_(what) {
  // On failure held_ stays false, so Release never writes back the zeroed old_.
  if (::prlimit(pid_, static_cast<__rlimit_resource>(resource_), nullptr, &old_) != 0) {
    ADD_FAILURE() << "cannot read the " << what_ << " limit";
    return;
  }
  rlimit capped = old_;
  capped.rlim_cur = soft;
  held_ = ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &capped, nullptr) == 0;
  if (!held_) ADD_FAILURE() << "cannot lower the " << what_ << " limit";
}

LimitCap::~LimitCap() { Release(); }

void LimitCap::Release() {
  // Testing and clearing held_ under one lock lets the helper and the owner release at the same
  // time while only one restores the limit.
  std::lock_guard lock(mu_);
  if (!held_) return;
  held_ = false;
  if (::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &old_, nullptr) != 0) {
    ADD_FAILURE() << "cannot restore the " << what_ << " limit";
  }
}

bool LimitCap::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The base's argument is evaluated before the base is built, so /dev/null is opened while opens
// still work.
DescriptorCap::DescriptorCap(pid_t pid) : LimitCap(FillStandardDescriptors(pid), RLIMIT_NOFILE, 3, "descriptor") {}

// Members are built in declaration order, so the helper runs before limit_ exists. It touches
// limit_ only once release_at_ is set, which needs a finished object.
ThreadCap::ThreadCap()
    : unprivileged_(BecomeUnprivileged()),
      helper_([this] {
        std::unique_lock lock(mu_);
        // State is read again after each wake, so a spurious wake or a new release time simply
        // leads to another wait.
        while (!ending_) {
          if (!release_at_) {
            cv_.wait(lock);
          } else if (cv_.wait_until(lock, *release_at_) == std::cv_status::timeout) {
            release_at_.reset();
            limit_.Release();
          }
        }
      }),
      limit_(0, RLIMIT_NPROC, 0, "thread") {
  if (!unprivileged_) limit_.Release();  // root is never held back: no cap at all
}

ThreadCap::~ThreadCap() {
  limit_.Release();
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  // The helper uses limit_, mu_ and cv_, so it must end before the members are destroyed.
  helper_.join();
}

void ThreadCap::ReleaseAfter(std::chrono::milliseconds after) {
  {
    std::lock_guard lock(mu_);
    // A later call replaces a pending time; the notification makes the helper wait for the new
    // one.
    release_at_ = std::chrono::steady_clock::now() + after;
  }
  cv_.notify_all();
}

std::optional<std::string> ThreadCap::Unavailable() {
  // A static initializer runs once even with concurrent callers, so the process forks at most one
  // probe and later calls reuse its answer.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const pid_t pid = ::fork();
    if (pid == 0) Probe();
    if (pid < 0) return std::string("cannot fork the probe: ") + std::strerror(errno);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::string("the probe did not end normally");
    switch (WEXITSTATUS(status)) {
      case 0:
        return std::nullopt;
      case 2:
        return "cannot drop privileges to uid 65534 here (root is not held back by RLIMIT_NPROC)";
      case 3:
        return std::string("cannot lower RLIMIT_NPROC");
      case 4:
        return "RLIMIT_NPROC does not hold this process back (it has CAP_SYS_RESOURCE or CAP_SYS_ADMIN)";
      default:
        return std::string("a process start under RLIMIT_NPROC 0 failed otherwise than for want of threads");
    }
  }();
  return why;
}

}  // namespace support
