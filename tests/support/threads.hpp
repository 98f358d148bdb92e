// The threads of this process as the kernel lists them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace support {

inline std::size_t ThreadCount() {
  // A sanitizer's runtime starts a thread of its own beside the process's first one: one made
  // here first, so that the runtime's is counted from the start, not as the code's.
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)started;
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace support
