#include "llm/queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <string>

#include "logger/log.hpp"
#include "tovra/loops.hpp"

namespace llm {
namespace {

// How often a worker that cannot get a thread is tried again.
constexpr std::chrono::seconds kStartRetry{1};

// Gives a taken slot back on every way out of a turn.
class SlotGuard {
 public:
  explicit SlotGuard(std::counting_semaphore<>& slots) : slots_(slots) {}
  ~SlotGuard() { slots_.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::counting_semaphore<>& slots_;
};

}  // namespace

TaskQueue::TaskQueue(int maxSize, int workers, TaskProcessor processor, QueueWaits waits)
    : maxSize_(std::max(maxSize, 1)),
      slots_(std::max(workers, 0)),
      workerCh_(slots_),
      processor_(std::move(processor)),
      waits_(waits) {}

TaskQueue::~TaskQueue() { StopWorkers(); }

void TaskQueue::Push(Task task) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(queue_.size()) >= maxSize_) {
    logger::Log().Infof("任务队列已满(%d), 删除最早的任务", maxSize_);
    queue_.pop_front();
  }
  queue_.push_back(std::move(task));
  if (queue_.size() > 5) logger::Log().Infof("添加任务到队列, 当前队列长度: %d", queue_.size());
}

std::optional<Task> TaskQueue::Pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Task task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

std::size_t TaskQueue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TaskQueue::StartWorkers(tovra::ContextPtr ctx) {
  std::lock_guard lock(workers_mu_);
  if (!workers_.empty()) return;
  const tovra::ContextPtr until = ctx ? ctx : tovra::Context::Background();
  for (int i = 0; i < slots_; ++i) {
    std::jthread worker = tovra::StartThread(until, kStartRetry, "analysis worker not started: %s",
                                             [this, ctx](std::stop_token stop) { Work(stop, ctx); });
    if (!worker.joinable()) return;  // cancelled first: no further worker either
    workers_.push_back(std::move(worker));
  }
}

void TaskQueue::StopWorkers() {
  std::lock_guard lock(workers_mu_);
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins each
}

void TaskQueue::Work(std::stop_token stop, const tovra::ContextPtr& ctx) {
  const auto ended = [&] { return stop.stop_requested() || (ctx && ctx->Done()); };
  while (!ended()) {
    if (!workerCh_.try_acquire_for(waits_.SlotWait)) continue;
    {
      SlotGuard slot(workerCh_);
      // A cancelled task would fail at once and lose its image: after the cancellation the
      // queued ones stay.
      if (ended()) return;
      std::optional<Task> task = Pop();
      if (task) {
        logger::Log().Debugf("开始处理任务, fileName: %s", task->FileName);
        try {
          processor_(ctx, *task);
        } catch (const std::exception& e) {
          logger::Log().Errorf("处理任务panic: %v", std::string(e.what()));
        } catch (...) {
          logger::Log().Errorf("处理任务panic: %v", std::string("unknown failure"));
        }
        continue;
      }
    }
    // Nothing queued: the slot is back, wait a moment (a stop ends the wait early).
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable_any().wait_for(lock, stop, waits_.IdleSleep, [] { return false; });
  }
}

}  // namespace llm
