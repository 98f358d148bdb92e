#include "request_threads.hpp"

#include <utility>

RequestThreads::RequestThreads(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

RequestThreads::~RequestThreads() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Thread* t : idle_) t->wake.notify_one();
    if (ahead_ != nullptr) ahead_->wake.notify_one();
    threads.swap(threads_);
  }
  for (Thread& t : threads) t.thread.join();
}

void RequestThreads::run(Job job) {
  std::unique_lock lock(mutex_);
  reap(lock);
  Thread* next = std::exchange(ahead_, nullptr);
  if (next == nullptr && !idle_.empty()) {
    next = idle_.back();
    idle_.pop_back();
  }
  if (next != nullptr) {
    next->job = std::move(job);
    // Woken under the mutex: once it runs, the thread may end and take its wake with it. One
    // woken ahead has often not run yet and needs no second wake.
    next->wake.notify_one();
    return;
  }
  auto self = threads_.emplace(threads_.end());
  try {
    self->thread = std::thread(&RequestThreads::serve, this, &*self, std::move(job));
  } catch (...) {
    threads_.erase(self);
    throw;
  }
}

void RequestThreads::wake_ahead() {
  std::lock_guard lock(mutex_);
  if (ahead_ != nullptr || idle_.empty() || stopping_) return;
  ahead_ = idle_.back();
  idle_.pop_back();
  ahead_->wake.notify_one();
}

void RequestThreads::end_wake_ahead() {
  std::lock_guard lock(mutex_);
  if (ahead_ == nullptr) return;
  idle_.push_back(std::exchange(ahead_, nullptr));  // still the latest to become idle
}

std::size_t RequestThreads::size() {
  std::lock_guard lock(mutex_);
  std::size_t alive = 0;
  for (const Thread& t : threads_) alive += t.finished ? 0 : 1;
  return alive;
}

std::size_t RequestThreads::idle() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void RequestThreads::serve(Thread* self, Job job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before the thread idles
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    idle_.push_back(self);
    self->wake.wait_for(lock, idle_time_, [&] { return self->job != nullptr || stopping_; });
    // A job handed over runs, even once stopping has begun.
    if (self->job == nullptr) {
      std::erase(idle_, self);
      if (ahead_ == self) ahead_ = nullptr;  // the next job starts a thread instead
      // The destructor joins every thread it took; otherwise the next run joins this one.
      if (!stopping_) self->finished = true;
      return;
    }
    job = std::exchange(self->job, nullptr);
  }
}

void RequestThreads::reap(std::unique_lock<std::mutex>& lock) {
  std::list<Thread> finished;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  if (finished.empty()) return;
  lock.unlock();
  for (Thread& t : finished) t.thread.join();
  lock.lock();
}
