#include "tovra/pool.hpp"

#include <exception>
#include <thread>

#include "logger/log.hpp"
#include "logger/stacktrace.hpp"
#include "tovra/loops.hpp"

namespace tovra {

void DefaultPanicHandler(const std::string& value) {
  logger::Log().Errorf("Worker exits from a panic: %v\nStack trace: %s\n", value, logger::CurrentStack());
}

Pool::Pool(std::int32_t max_worker_num, std::int32_t max_waiting_num, std::chrono::nanoseconds tick)
    : max_worker_num_(max_worker_num), max_waiting_num_(max_waiting_num), tick_(tick) {}

std::shared_ptr<Pool> Pool::NewPool(std::int32_t max_worker_num, std::int32_t max_waiting_num,
                                    std::chrono::nanoseconds tick) {
  return std::shared_ptr<Pool>(new Pool(max_worker_num, max_waiting_num, tick));
}

void Pool::Run(const ContextPtr& ctx) {
  {
    std::lock_guard lock(wait_mu_);
    ++task_pool_wait_;
  }
  std::jthread loop = StartThread(ctx, tick_, "pool loop failed: %s", [self = shared_from_this()](std::stop_token) {
    self->Loop();
  });
  if (loop.joinable()) {
    // Detached: Close waits for the loop through the wait group, and the loop keeps the pool alive.
    loop.detach();
    return;
  }
  logger::Log().Errorf("pool loop not started: %s", ctx->Err());
  {
    std::lock_guard lock(wait_mu_);
    --task_pool_wait_;
  }
  wait_cv_.notify_all();
}

void Pool::Add(std::shared_ptr<Job> job) {
  std::lock_guard lock(lock_);
  // Tested before the new job goes in, so up to max_waiting_num + 1 jobs wait.
  if (max_waiting_num_ > 0 && waiting_task_count_.load() > max_waiting_num_) {
    pending_queue_.pop_front();
    waiting_task_count_.fetch_sub(1);
  }
  pending_queue_.push_back(std::move(job));
  waiting_task_count_.fetch_add(1);
}

void Pool::Close() {
  stop_signal_.TryPush(true);
  std::unique_lock lock(wait_mu_);
  wait_cv_.wait(lock, [&] { return task_pool_wait_ == 0; });
}

void Pool::Loop() {
  logger::Log().Infof("enter pool loop");
  while (true) {
    // A turn that throws (no thread or memory left) must not end the loop: the jobs still
    // waiting start at a later turn.
    try {
      while (waiting_task_count_.load() > 0 && running_task_count_.load() < max_worker_num_) {
        if (!StartTask()) break;
      }
    } catch (...) {
      LogLoopFailure("pool loop failed: %s");
    }
    if (stop_signal_.PopFor(tick_)) {
      logger::Log().Infof("pool loop stop signal");
      break;
    }
  }
  {
    std::lock_guard lock(wait_mu_);
    --task_pool_wait_;
  }
  wait_cv_.notify_all();
  logger::Log().Infof("leave pool loop");
}

bool Pool::StartTask() {
  std::lock_guard lock(lock_);
  if (pending_queue_.empty()) return false;
  std::shared_ptr<Job> job = pending_queue_.front();
  running_queue_.push_back(job);
  pending_queue_.pop_front();
  waiting_task_count_.fetch_sub(1);
  running_task_count_.fetch_add(1);
  try {
    logger::Log().Infof("enter start task waiting task = %d, running task = %d", waiting_task_count_.load(),
                        running_task_count_.load());
    // Detached: Close does not wait for a running job; the task keeps the pool alive.
    std::thread([self = shared_from_this(), job] { self->RunTask(job); }).detach();
  } catch (...) {
    // The job waits again, first in line, for a turn that has a thread for it.
    running_queue_.pop_back();
    running_task_count_.fetch_sub(1);
    pending_queue_.push_front(job);
    waiting_task_count_.fetch_add(1);
    logger::Log().Errorf("cannot start a task for a job: %s", CurrentExceptionText());
    return false;
  }
  return true;
}

void Pool::RunTask(const std::shared_ptr<Job>& job) {
  auto panic = [&](const std::string& value) {
    try {
      panic_handler_(value);
    } catch (...) {
    }
  };
  try {
    (void)job->Execute();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
  std::lock_guard lock(lock_);
  try {
    for (auto it = running_queue_.begin(); it != running_queue_.end(); ++it) {
      if (job->Equal(**it)) {
        running_queue_.erase(it);
        running_task_count_.fetch_sub(1);
        break;
      }
    }
  } catch (const std::exception& e) {
    panic(e.what());
  }
  logger::Log().Infof("leave running task waiting = %d, running task = %d", waiting_task_count_.load(),
                      running_task_count_.load());
}

}  // namespace tovra
