// Captures the agent's log lines (every level, debug included) while a test runs: installs a
// recording sink as the process-wide logger. Header-only: link the test with the logger.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "logger/log.hpp"

namespace support {

class LogCapture {
 public:
  struct Line {
    logger::Level level;
    std::string message;
  };

  LogCapture() : sink_(std::make_shared<RecordingSink>()) { logger::Install(sink_); }

  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.message);
    return out;
  }
  // Messages at one level.
  std::vector<std::string> Messages(logger::Level level) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  std::size_t Count(const std::string& message) const {
    auto all = Messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  // The next `times` lines that are exactly `message` are recorded and then throw a resource
  // error, as if the task that logs them had run out of descriptors there.
  void ThrowOn(std::string message, std::size_t times = 1) {
    std::lock_guard lock(sink_->mu);
    sink_->throw_on = std::move(message);
    sink_->throws = times;
  }
  // Waits until `message` has been logged `times` times; true when it was in time.
  bool WaitFor(const std::string& message, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(sink_->mu);
    return sink_->cv.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                                    [&](const Line& l) { return l.message == message; })) >= times;
    });
  }

 private:
  struct RecordingSink final : logger::Sink {
    bool Enabled(logger::Level) const override { return true; }
    void Write(logger::Level level, std::string_view message, const std::source_location&) override {
      std::lock_guard lock(mu);
      lines.push_back({level, std::string(message)});
      cv.notify_all();
      // Also shown, so that a failing test still has its log.
      std::fprintf(stderr, "log: %.*s\n", static_cast<int>(message.size()), message.data());
      if (throws > 0 && message == throw_on) {
        --throws;
        throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "injected");
      }
    }
    void Sync() override {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Line> lines;
    std::string throw_on;
    std::size_t throws = 0;
  };
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace support
