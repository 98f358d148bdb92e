// Uses up a process's descriptors: lowers its RLIMIT_NOFILE so that no new descriptor can be
// opened, as when something else holds every one, and puts the old limit back on release.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace support {

class DescriptorCap {
 public:
  // `pid` 0 is this process. Standard input, output and error stay open (/dev/null fills a
  // closed one), so no open can succeed under the cap.
  explicit DescriptorCap(pid_t pid = 0);
  // Releases the cap when it is still held.
  ~DescriptorCap();
  DescriptorCap(const DescriptorCap&) = delete;
  DescriptorCap& operator=(const DescriptorCap&) = delete;

  // Puts the old limit back; later calls do nothing.
  void Release();
  bool Held() const { return held_; }

 private:
  pid_t pid_;
  rlimit old_{};
  bool held_ = false;
};

}  // namespace support
