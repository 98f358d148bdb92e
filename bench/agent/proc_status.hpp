// Figures of a process from /proc/<pid>/status, for the agent benchmarks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace bench_agent {

// "VmRSS:     1234 kB" -> 1234; -1 when the key is not there.
inline long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The process's threads; 0 once it has gone.
inline long Threads(pid_t pid) {
  std::error_code ec;
  const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  return ec ? 0 : std::distance(begin(tasks), end(tasks));
}

}  // namespace bench_agent
