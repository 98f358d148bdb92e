// Thins out repeated lines: per level and message, the first `first` lines of each second are
// written, then one in every `thereafter`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "logger/file_config.hpp"

namespace logger {

class Sampler {
 public:
  Sampler(std::uint64_t first, std::uint64_t thereafter) : first_(first), thereafter_(thereafter) {}
  bool Allow(FileLevel level, std::string_view message, std::chrono::steady_clock::time_point now);

 private:
  struct Counter {
    std::chrono::steady_clock::time_point reset_at{};
    std::uint64_t count = 0;
  };
  // Messages share counters by hash, so the table stays small whatever is logged.
  static constexpr std::size_t kSlots = 4096;
  std::uint64_t first_, thereafter_;
  std::mutex mu_;
  std::array<std::array<Counter, kSlots>, 7> counters_{};
};

}  // namespace logger
