/*
 * Finds out once per process, by spawning a path meant not to exist, whether posix_spawn fails
 * itself or yields a child to reap.
 */
#include "support/spawn_errors.hpp"

#include <spawn.h>
#include <sys/wait.h>

namespace support {

bool SpawnReportsExecErrors() {
  static const bool reports = [] {
    char name[] = "/nonexistent/tolvane-spawn-probe";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, name, nullptr, nullptr, argv, nullptr) != 0) return true;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
  }();
  return reports;
}

}  // namespace support
