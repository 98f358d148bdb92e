/*
 * Counts lines by level and message hash in one-second windows and decides from the count whether
 * a line passes.
 */
#include "logger/sampler.hpp"

namespace logger {

bool Sampler::Allow(FileLevel level, std::string_view message, std::chrono::steady_clock::time_point now) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : message) hash = (hash ^ c) * 16777619u;
  std::lock_guard lock(mu_);
  // Debug is -1, so levels are shifted by one to index from zero.
  Counter& counter = counters_[static_cast<int>(level) + 1][hash % kSlots];
  if (now >= counter.reset_at) {
    counter.reset_at = now + std::chrono::seconds(1);
    counter.count = 0;
  }
  const std::uint64_t n = ++counter.count;
  return n <= first_ || (thereafter_ > 0 && (n - first_) % thereafter_ == 0);
}

}  // namespace logger
