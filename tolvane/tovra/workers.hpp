// A few threads that run queued jobs oldest first, behind a bounded queue: what a handler's
// waiting commands cost stays bounded while the robot service they wait on does not answer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tovra {

class Workers {
 public:
  // Up to `threads` jobs run at once, each started as soon as a thread is free; up to
  // `capacity` more wait. Threads are started as jobs need them.
  Workers(std::size_t threads, std::size_t capacity);
  // Closes. Running jobs are not waited for.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False, and the job is dropped unrun, when `capacity` jobs already wait or after Close.
  bool Post(std::function<void()> job);
  // Later posts fail; the jobs already queued still run, then the threads end.
  void Close();

  // Threads started and not yet ended.
  std::size_t Threads() const;

  struct State;

 private:
  // Shared with the threads, which are not joined: a job may wait on the robot for days, and
  // the agent ends with _exit without waiting for it.
  std::shared_ptr<State> state_;
};

}  // namespace tovra
