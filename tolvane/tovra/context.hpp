// Cancellation contexts: a tree of stop sources, cancelled from the root down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tovra {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  // A context that is never cancelled unless Cancel is called on it.
  static ContextPtr Background();
  // A child cancelled with its parent or on its own Cancel.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also cancelled once `timeout` has passed.
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Done() const { return source_.stop_requested(); }
  // "context canceled" or "context deadline exceeded" once done, empty before.
  std::string Err() const;
  // The token to hand to queues, condition variables and jthreads.
  std::stop_token Token() const { return source_.get_token(); }

  // Blocks until done.
  void Wait() const;
  // Blocks up to `d`; true when the context was done first.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  Context() = default;
  void CancelWith(const char* reason);

  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  const char* reason_ = nullptr;
  std::jthread timer_;
};

// Waits `t` or until `ctx` is done; true when the context ended first.
bool CheckCancel(std::chrono::nanoseconds t, const ContextPtr& ctx);

}  // namespace tovra
