// Uses up a process's descriptors or threads: lowers one of its resource limits so that no new
// one can be had, as when something else holds every one, and puts the old limit back on release.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace support {

// The soft limit `resource` of `pid` (0: this process) lowered to `soft`; the hard limit stays,
// so that the old soft limit can always be put back.
class LimitCap {
 public:
  LimitCap(pid_t pid, int resource, rlim_t soft, const char* what);
  // Releases the cap when it is still held.
  ~LimitCap();
  LimitCap(const LimitCap&) = delete;
  LimitCap& operator=(const LimitCap&) = delete;

  // Puts the old limit back; later calls do nothing. Safe from any thread of the process.
  void Release();
  bool Held() const;

 private:
  pid_t pid_;
  int resource_;
  const char* what_;
  rlimit old_{};
  mutable std::mutex mu_;
  bool held_ = false;
};

class DescriptorCap : public LimitCap {
 public:
  // `pid` 0 is this process. Standard input, output and error stay open (/dev/null fills a
  // closed one), so no open can succeed under the cap.
  explicit DescriptorCap(pid_t pid = 0);
};

// Uses up the threads this process may start: its RLIMIT_NPROC goes to 0, below the count of
// its user's tasks, so that no thread (nor child process) can be made, as when other processes
// of the same user hold all the user may have. The kernel never holds root back, so a process
// running as root first becomes uid and gid 65534 for good: make the cap only in a test's
// bounded child (RanInBoundedChild), and skip the test first when Unavailable says why it
// cannot work here. Threads started before the cap keep running.
class ThreadCap {
 public:
  ThreadCap();
  // Releases the cap and ends its helper.
  ~ThreadCap();
  ThreadCap(const ThreadCap&) = delete;
  ThreadCap& operator=(const ThreadCap&) = delete;

  void Release() { limit_.Release(); }
  // Releases the cap `after` from now, on a helper started before the cap was made.
  void ReleaseAfter(std::chrono::milliseconds after);
  bool Held() const { return limit_.Held(); }

  // Why thread starts cannot be held back in this process (nothing when they can): found once
  // by a child process that makes the cap and tries to start a process of its own.
  static std::optional<std::string> Unavailable();

 private:
  const bool unprivileged_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> release_at_;
  bool ending_ = false;
  std::thread helper_;  // made before the cap
  LimitCap limit_;
};

}  // namespace support
