// A shared_ptr that tasks load and replace beside each other.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tovra {

// Used instead of std::atomic<std::shared_ptr<T>>: g++ 12's library releases that one's lock
// after a load with relaxed order, so the pointer read under it is not ordered before a
// store that follows on another thread (a race on weakly ordered processors such as the
// robot's). A mutex held for the copy alone orders both.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The old value is released after the lock, so its destructor never runs under it.
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace tovra
