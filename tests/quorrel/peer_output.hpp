// The peer programs' standard output, one whole line at a time: the tests read it line by line
// while several threads print.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace quorrel_test {

inline void Print(const std::string& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quorrel_test
