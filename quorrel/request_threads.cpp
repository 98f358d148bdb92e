#include "request_threads.hpp"

#include <utility>

RequestThreads::RequestThreads(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

RequestThreads::~RequestThreads() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (Thread& t : threads) t.thread.join();
}

void RequestThreads::run(Job job) {
  std::unique_lock lock(mutex_);
  reap(lock);
  // Every queued job has an idle thread of its own that will take it.
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return;
  }
  auto self = threads_.emplace(threads_.end());
  try {
    self->thread = std::thread(&RequestThreads::serve, this, self, std::move(job));
  } catch (...) {
    threads_.erase(self);
    throw;
  }
}

std::size_t RequestThreads::size() {
  std::lock_guard lock(mutex_);
  std::size_t alive = 0;
  for (const Thread& t : threads_) alive += t.finished ? 0 : 1;
  return alive;
}

std::size_t RequestThreads::idle() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void RequestThreads::serve(std::list<Thread>::iterator self, Job job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before the thread idles
    std::unique_lock lock(mutex_);
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_time_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken || jobs_.empty()) {
      // The destructor joins every thread it took; otherwise the next run joins this one.
      if (!stopping_) self->finished = true;
      return;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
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
