/*
 * Builds cancellation trees from stop tokens: a child registers a callback on its parent's token,
 * and a timeout adds a thread that cancels when time runs out. Cancel, parent and timer all end in
 * CancelWith, which records the reason and wakes the waiters.
 */
#include "tovra/context.hpp"

#include <functional>
#include <thread>

namespace tovra {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    // The callback is stored in the child itself, so a shared pointer here would keep the child
    // alive forever. If the parent is already cancelled, the callback runs during emplace and the
    // child is returned cancelled.
    std::weak_ptr<Context> weak = child;
    child->parent_link_.emplace(parent->Token(), std::function<void()>([weak] {
      if (auto c = weak.lock()) c->CancelWith("context canceled");
    }));
  }
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  ContextPtr child = WithCancel(parent);
  std::weak_ptr<Context> weak = child;
  std::stop_token child_token = child->Token();
  child->timer_ = std::jthread([weak, timeout, child_token](std::stop_token timer_stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Ends early when the context is cancelled or the timer is dropped.
    std::stop_callback wake_on_cancel(child_token, [&] { cv.notify_all(); });
    cv.wait_for(lock, timer_stop, timeout, [&] { return child_token.stop_requested(); });
    if (timer_stop.stop_requested() || child_token.stop_requested()) return;
    if (auto c = weak.lock()) c->CancelWith("context deadline exceeded");
  });
  return child;
}

Context::~Context() {
  // Destroying the link waits for a callback running on another thread, so it goes before the
  // other members.
  parent_link_.reset();
  if (timer_.joinable()) {
    timer_.request_stop();
    // A thread can't join itself, which the jthread destructor would otherwise attempt.
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();  // the timer dropped the last reference itself
    }
  }
}

void Context::Cancel() { CancelWith("context canceled"); }

void Context::CancelWith(const char* reason) {
  {
    std::lock_guard lock(mu_);
    // The first reason stays: a Cancel after the deadline doesn't change Err.
    if (reason_ == nullptr) reason_ = reason;
  }
  // The reason is set before the stop so that whoever sees Done also finds it. The lock is
  // released first because stop callbacks run on this thread and may call Err, which takes the
  // same mutex.
  source_.request_stop();
  cv_.notify_all();
}

std::string Context::Err() const {
  std::lock_guard lock(mu_);
  return reason_ ? reason_ : "";
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate is never true, so spurious wakeups go on waiting and only the stop token ends
  // the wait.
  cv_.wait(lock, Token(), [] { return false; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, Token(), d, [] { return false; });
  return Done();
}

bool CheckCancel(std::chrono::nanoseconds t, const ContextPtr& ctx) { return ctx->WaitFor(t); }

}  // namespace tovra
