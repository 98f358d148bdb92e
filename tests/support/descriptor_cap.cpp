/*
 * Saves a process's descriptor limits, lowers the soft one through prlimit and puts the saved pair
 * back once, reporting a failed step as a test failure.
 */
#include "support/descriptor_cap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace support {
namespace {

// The lowest descriptor number an open may take stays below the cap only while 0 to 2 are open.
void FillStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free number, so going up from 0 fills the closed one.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

}  // namespace

DescriptorCap::DescriptorCap(pid_t pid) : pid_(pid) {
  if (pid_ == 0) FillStandardDescriptors();
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_) != 0) {
    ADD_FAILURE() << "cannot read the descriptor limit";
    return;
  }
  rlimit capped = old_;
  // With 0 to 2 open the next number would be 3, which this limit refuses. The hard limit stays,
  // so restoring needs no privilege.
  capped.rlim_cur = 3;
  held_ = ::prlimit(pid_, RLIMIT_NOFILE, &capped, nullptr) == 0;
  if (!held_) ADD_FAILURE() << "cannot lower the descriptor limit";
}

DescriptorCap::~DescriptorCap() { Release(); }

void DescriptorCap::Release() {
  if (!held_) return;
  held_ = false;
  if (::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr) != 0) ADD_FAILURE() << "cannot restore the descriptor limit";
}

}  // namespace support
