// The bounded queue of analysis tasks and its workers.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "llm/types.hpp"
#include "tovra/context.hpp"

namespace llm {

// Processes one task on a worker's task, with the workers' context; exceptions are caught by
// the worker.
using TaskProcessor = std::function<void(const tovra::ContextPtr& ctx, const Task& task)>;

// The waits of the workers, injectable for tests; the defaults are the agent's.
struct QueueWaits {
  std::chrono::nanoseconds SlotWait = std::chrono::milliseconds(100);  // longest wait for a slot
  std::chrono::nanoseconds IdleSleep = std::chrono::milliseconds(100);  // pause when the queue is empty
};

class TaskQueue {
 public:
  // `maxSize` below 1 works as 1, a negative `workers` as 0 (nothing is ever processed).
  TaskQueue(int maxSize, int workers, TaskProcessor processor, QueueWaits waits = {});
  ~TaskQueue();  // stops the workers and waits for them
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends a task; a full queue drops its oldest task first (its image stays on disk).
  void Push(Task task);
  // Removes and returns the oldest task.
  std::optional<Task> Pop();
  std::size_t Len() const;

  // Starts one worker per slot; a second call while they run does nothing. Each task gets
  // `ctx`, so its waits end with it; once `ctx` is cancelled the workers take no further task,
  // as after StopWorkers. A null `ctx` never cancels. While no thread can be made for a worker
  // the calling task waits for one, trying again every second, until `ctx` is done.
  void StartWorkers(tovra::ContextPtr ctx);
  // Ends every worker after the task in hand and waits for all of them; queued tasks stay.
  void StopWorkers();

 private:
  void Work(std::stop_token stop, const tovra::ContextPtr& ctx);

  mutable std::mutex mu_;
  std::deque<Task> queue_;
  const int maxSize_;
  const int slots_;
  std::counting_semaphore<> workerCh_;
  const TaskProcessor processor_;
  const QueueWaits waits_;
  std::mutex workers_mu_;  // guards workers_
  std::vector<std::jthread> workers_;
};

// The process-wide queue, made on first use from `maxTaskQueueSize` and `taskQueueSize`; its
// workers run processTask with the process-wide settings, client and upload pool.
std::shared_ptr<TaskQueue> GetTaskQueue();

}  // namespace llm
