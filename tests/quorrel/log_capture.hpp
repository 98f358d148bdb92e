// The library's log sink in tests: keeps every line with its level, lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel_test {

struct LogLine {
  int32_t level;
  std::string text;
};

class LogCapture {
 public:
  // A DDS_LogCallback.
  static void Sink(int32_t level, const char* text) {
    State& s = state();
    {
      std::lock_guard lock(s.mutex);
      s.lines.push_back({level, text});
    }
    s.changed.notify_all();
  }

  static void Clear() {
    std::lock_guard lock(state().mutex);
    state().lines.clear();
  }

  static std::vector<LogLine> Lines() {
    std::lock_guard lock(state().mutex);
    return state().lines;
  }

  // Lines whose text holds needle.
  static std::vector<LogLine> Matching(std::string_view needle) {
    std::vector<LogLine> found;
    for (const LogLine& l : Lines()) {
      if (l.text.find(needle) != std::string::npos) found.push_back(l);
    }
    return found;
  }

  // Waits until at least count lines hold needle.
  static bool WaitFor(std::string_view needle, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const LogLine& l : s.lines) n += l.text.find(needle) != std::string::npos;
      return n >= count;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogLine> lines;
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace quorrel_test
