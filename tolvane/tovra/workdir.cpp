/*
 * Changes the process's working directory and prints it before and after, asking the system anew
 * each time so that a failed change shows as an unchanged path.
 */
#include "tovra/workdir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tovra {
namespace {

// The working directory; empty when it cannot be read.
std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // Only a too small buffer is retried, doubling from 4096 bytes up to 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

void ChangeWorkPath(const std::string& path) {
  if (path.empty()) return;
  const std::string before = WorkingDirectory();
  std::printf("before current work path: %s\n", before.c_str());
  if (path != before) (void)::chdir(path.c_str());
  std::printf("after current work path: %s\n", WorkingDirectory().c_str());
  std::fflush(stdout);
}

}  // namespace tovra
