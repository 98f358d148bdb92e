// A log file that rotates by size: the full file moves aside under a UTC time-stamped name, old
// backups are pruned by count and age and compressed with gzip on a task of the writer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "logger/writer.hpp"

namespace logger {

class RotatingFile final : public Writer {
 public:
  using Clock = std::chrono::system_clock;
  struct Options {
    std::string filename;
    std::int64_t max_bytes = 100 * 1024 * 1024;
    int max_backups = 0;   // 0: keep all
    int max_age_days = 0;  // 0: no age limit
    bool compress = false;
    std::function<Clock::time_point()> now;  // unset: the system clock
    // While no thread can be made for the pruning and compression task, the first write after
    // this span tries again; the lines themselves never wait for it.
    std::chrono::nanoseconds mill_retry = std::chrono::seconds(1);
  };

  explicit RotatingFile(Options options);
  // Closes the file after the pending pruning and compression are done.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file at the first write; rotates first when `data` would make it exceed the size.
  tovra::Status Write(std::string_view data) override;
  tovra::Status Sync() override;

  // The name a file rotated at `t` gets: app.log -> app-2026-04-27T14-11-34.123.log.
  static std::string BackupName(const std::string& filename, Clock::time_point t);

 private:
  tovra::Status OpenExistingOrNew(std::size_t incoming);
  tovra::Status OpenNew();
  tovra::Status Rotate();
  void RequestMill();
  void StartMill();  // under mill_mu_
  void MillOnce();

  Options options_;
  std::mutex mu_;  // the file
  int fd_ = -1;
  std::int64_t size_ = 0;
  // Under mu_: the task was needed and could not be started; a write tries again from then on.
  bool mill_unstarted_ = false;
  std::chrono::steady_clock::time_point mill_retry_at_;

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ = false;
  std::jthread mill_;
};

}  // namespace logger
