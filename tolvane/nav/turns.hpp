// Keeps steps of commands that run on tasks of their own in the order the commands arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace nav {

// Numbered turns 0, 1, 2...: a turn comes once every earlier one has been passed. A command
// that ends before its turn came passes it all the same, so that later ones go on.
class Turns {
 public:
  // Blocks until every turn before `n` has been passed.
  void Wait(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ >= n; });
  }
  // Passing a turn twice does nothing.
  void Pass(std::uint64_t n) {
    std::lock_guard lock(mu_);
    if (n < next_) return;
    passed_.insert(n);
    while (!passed_.empty() && *passed_.begin() == next_) {
      passed_.erase(passed_.begin());
      ++next_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;          // the first turn not yet passed
  std::set<std::uint64_t> passed_;  // later turns passed early
};

}  // namespace nav
