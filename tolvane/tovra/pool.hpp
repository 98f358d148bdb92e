// A job pool: queued jobs run in the background, each on a task of its own, oldest first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tovra/context.hpp"
#include "tovra/error.hpp"
#include "tovra/queue.hpp"

namespace tovra {

class Job {
 public:
  virtual ~Job() = default;
  // Whether `other` is this same job; finds a finished job in the running list.
  virtual bool Equal(const Job& other) const = 0;
  // The job's work, called once on the job's own task; the pool ignores the result.
  virtual Status Execute() = 0;
  // Never called by the pool.
  virtual Status Stop() = 0;
};

// Called on the failing job's task with the text of a job's unexpected failure.
using PanicHandler = std::function<void(const std::string& value)>;

// Logs "Worker exits from a panic: ..." with the value and the failing task's stack.
void DefaultPanicHandler(const std::string& value);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `tick` is how often the loop looks for a job to start.
  static std::shared_ptr<Pool> NewPool(std::int32_t max_worker_num, std::int32_t max_waiting_num,
                                       std::chrono::nanoseconds tick = std::chrono::seconds(1));

  // Starts the scheduler loop on a task of its own. Once. While no thread can be made the
  // calling task logs the failure and tries again every tick; once `ctx` is done first the pool
  // has no loop (no job runs, Close returns at once).
  void Run(const ContextPtr& ctx = Context::Background());
  // Queues a job; when more than max_waiting_num wait, the oldest waiting job is dropped first.
  void Add(std::shared_ptr<Job> job);
  // Stops the loop and waits until it has ended; running jobs go on, waiting ones never run.
  void Close();

  std::int32_t WaitingTasks() const { return waiting_task_count_.load(); }
  std::int32_t RunningTasks() const { return running_task_count_.load(); }

  // For tests and special pools; set before Run.
  void SetPanicHandler(PanicHandler handler) { panic_handler_ = std::move(handler); }

 private:
  Pool(std::int32_t max_worker_num, std::int32_t max_waiting_num, std::chrono::nanoseconds tick);
  void Loop();
  // False when no job was started: none waits, or its task could not start.
  bool StartTask();
  void RunTask(const std::shared_ptr<Job>& job);

  std::mutex lock_;
  std::list<std::shared_ptr<Job>> pending_queue_;
  std::list<std::shared_ptr<Job>> running_queue_;
  const std::int32_t max_worker_num_;
  const std::int32_t max_waiting_num_;
  std::atomic<std::int32_t> waiting_task_count_{0};
  std::atomic<std::int32_t> running_task_count_{0};
  BoundedQueue<bool> stop_signal_{1};
  // The wait group of the loop: 1 while it runs.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  int task_pool_wait_ = 0;
  PanicHandler panic_handler_ = DefaultPanicHandler;
  const std::chrono::nanoseconds tick_;
};

}  // namespace tovra
