#include "router/connection_tasks.hpp"

#include <memory>
#include <system_error>

namespace router {

void ConnectionTasks::enqueue(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  std::unique_lock lock(mu_);
  for (Tasks::iterator it : ended_) running_.erase(it);
  ended_.clear();
  Tasks::iterator slot = running_.emplace(running_.end());
  try {
    // The task waits for the lock until its slot holds it.
    *slot = std::jthread([this, slot, task] {
      Run(*task);
      std::lock_guard done(mu_);
      ended_.push_back(slot);
    });
  } catch (const std::system_error& e) {
    running_.erase(slot);
    lock.unlock();
    log_.Error(std::string("cannot start a task for a connection: ") + e.what());
    // Still served (and its socket closed), on the accepting thread.
    Run(*task);
  }
}

void ConnectionTasks::shutdown() {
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
