#include "router/connection_tasks.hpp"

#include <memory>
#include <system_error>

namespace router {

bool ConnectionTasks::AwaitRoom() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    Reap();
    return stopped_ || running_.size() < limit_;
  });
  return !stopped_;
}

bool ConnectionTasks::Start(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  std::unique_lock lock(mu_);
  for (bool logged = false; !stopped_;) {
    Reap();
    Tasks::iterator slot = running_.emplace(running_.end());
    try {
      // The task waits for the lock until its slot holds it.
      *slot = std::jthread([this, slot, task] {
        Run(*task);
        std::lock_guard done(mu_);
        ended_.push_back(slot);
        changed_.notify_all();
      });
      return true;
    } catch (const std::system_error& e) {
      running_.erase(slot);
      if (!logged) log_.Error(std::string("cannot start a task for a connection: ") + e.what());
      logged = true;
    }
    // Never served on the caller's thread: that one accepts the connections.
    std::size_t ended = ended_.size();
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopped_ || ended_.size() != ended; });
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
}

void ConnectionTasks::Join() {
  Tasks all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), running_);
    ended_.clear();
  }
  // Joined without the lock: the tasks still running take it as they end.
  all.clear();
  std::lock_guard lock(mu_);
  ended_.clear();  // slots of `all`, gone with it
}

void ConnectionTasks::Reap() {
  for (Tasks::iterator it : ended_) running_.erase(it);
  ended_.clear();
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
