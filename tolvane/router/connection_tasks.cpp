#include "router/connection_tasks.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace router {

bool ConnectionTasks::AwaitRoom() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    Reap();
    return stopped_ || running_ < limit_;
  });
  return !stopped_;
}

bool ConnectionTasks::Start(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  for (bool logged = false; !stopped_;) {
    Reap();
    if (!waiting_.empty()) {
      // The one that waited least: its stack is still warm, and the others age out.
      Workers::iterator w = waiting_.back();
      waiting_.pop_back();
      w->task = std::move(fn);
      ++running_;
      lock.unlock();
      // Woken after the lock is let go, so that it need not wait for it. Only Reap and Join
      // erase a worker, and they run on this thread.
      w->woken.notify_one();
      return true;
    }
    Workers::iterator slot = workers_.emplace(workers_.end());
    slot->task = std::move(fn);
    try {
      // The thread waits for the lock until its slot holds it.
      slot->thread = std::jthread([this, slot] { Serve(slot); });
      ++running_;
      return true;
    } catch (const std::system_error& e) {
      fn = std::move(slot->task);
      workers_.erase(slot);
      if (!logged) log_.Error(std::string("cannot start a task for a connection: ") + e.what());
      logged = true;
    }
    // Never served on the caller's thread: that one accepts the connections.
    std::size_t ended = ended_.size();
    changed_.wait_for(lock, std::chrono::milliseconds(100),
                      [&] { return stopped_ || !waiting_.empty() || ended_.size() != ended; });
  }
  return false;
}

bool ConnectionTasks::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, pause, [&] { return stopped_; });
}

void ConnectionTasks::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
  for (Workers::iterator w : waiting_) w->woken.notify_one();
}

void ConnectionTasks::Join() {
  Stop();
  Workers all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), workers_);
    ended_.clear();
  }
  // Joined without the lock: the threads still running take it as they end.
  all.clear();
  std::lock_guard lock(mu_);
  ended_.clear();  // workers of `all`, gone with it
}

std::size_t ConnectionTasks::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ConnectionTasks::Reap() {
  for (Workers::iterator it : ended_) workers_.erase(it);
  ended_.clear();
}

void ConnectionTasks::Serve(Workers::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> task = std::exchange(self->task, nullptr);
    lock.unlock();
    Run(task);
    task = nullptr;  // what the task holds goes before the lock is taken
    lock.lock();
    --running_;
    changed_.notify_all();
    if (stopped_) break;
    waiting_.push_back(self);
    // Start takes it off the list as it hands it a task.
    (void)self->woken.wait_for(lock, idle_, [&] { return stopped_ || self->task; });
    if (!self->task) {
      std::erase(waiting_, self);
      break;
    }
  }
  ended_.push_back(self);
  changed_.notify_all();
}

void ConnectionTasks::Run(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_.Error(std::string("connection task failed: ") + e.what());
  } catch (...) {
    log_.Error("connection task failed: unknown exception");
  }
}

}  // namespace router
