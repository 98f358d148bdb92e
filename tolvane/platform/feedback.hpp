// The one upload job pool of the agent: 1 worker, 20 waiting places.
#pragma once

#include <memory>

#include "tovra/pool.hpp"

namespace platform {

class Feedback {
 public:
  explicit Feedback(std::shared_ptr<tovra::Pool> p) : p_(std::move(p)) {}

  // Runs the pool's loop on a task of its own.
  void Start() { p_->Run(); }
  // Stops the loop and waits for it; a running upload goes on, waiting ones never run.
  void Close() { p_->Close(); }
  // Queues an upload job.
  void Push(std::shared_ptr<tovra::Job> job) { p_->Add(std::move(job)); }

 private:
  std::shared_ptr<tovra::Pool> p_;
};

// Makes the process-wide Feedback and returns it.
std::shared_ptr<Feedback> NewFeedback();
// The process-wide Feedback, null before NewFeedback.
std::shared_ptr<Feedback> GetFeedback();

}  // namespace platform
