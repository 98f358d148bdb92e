// The one upload job pool of the agent: 1 worker, 20 waiting places.
#pragma once

#include <chrono>
#include <memory>

#include "tovra/pool.hpp"

namespace platform {

class Feedback {
 public:
  explicit Feedback(std::shared_ptr<tovra::Pool> p) : p_(std::move(p)) {}

  // Runs the pool's loop on a task of its own; waits for a thread for it until `ctx` is done.
  void Start(const tovra::ContextPtr& ctx = tovra::Context::Background()) { p_->Run(ctx); }
  // Stops the loop and waits for it; a running upload goes on, waiting ones never run.
  void Close() { p_->Close(); }
  // Queues an upload job.
  void Push(std::shared_ptr<tovra::Job> job) { p_->Add(std::move(job)); }

 private:
  std::shared_ptr<tovra::Pool> p_;
};

// Makes the process-wide Feedback and returns it. `tick`: how often the pool looks for a job to
// start (tests pass less).
std::shared_ptr<Feedback> NewFeedback(std::chrono::nanoseconds tick = std::chrono::seconds(1));
// The process-wide Feedback, null before NewFeedback.
std::shared_ptr<Feedback> GetFeedback();

}  // namespace platform
