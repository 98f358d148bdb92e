// Figures of a process from /proc/<pid>/status, for the agent benchmarks.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace bench_agent {

// "VmRSS:     1234 kB" -> 1234; -1 when the key is not there.
inline long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace bench_agent
