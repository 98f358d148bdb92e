// The connections of the HTTP API, each served on a thread of its own, so a slow or idle client
// holds only its own thread; at most `limit` at once, so the API's clients cannot take the
// threads the rest of the agent needs. A thread that has served a connection waits up to `idle`
// for the next one before it ends: making and ending a thread costs more than serving a few
// requests of a kept-alive connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "router/http_log.hpp"

namespace router {

// AwaitRoom, Start and Join are called by one thread, the one that accepts the connections.
class ConnectionTasks {
 public:
  ConnectionTasks(HTTPLog& log, std::size_t limit, std::chrono::milliseconds idle)
      : log_(log), limit_(limit), idle_(idle) {}
  ~ConnectionTasks() { Join(); }
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  // Waits until fewer than the limit run; false once stopped.
  bool AwaitRoom();
  // Runs `fn` on the thread that waits for a task since the shortest time, else on a thread
  // made for it. A thread that cannot be made is tried again as a thread becomes free or ends,
  // or after a short pause; false (and `fn` not run) once stopped first.
  bool Start(std::function<void()> fn);
  // Waits `pause`; false when stopped first.
  bool Pause(std::chrono::milliseconds pause);
  // Ends the waits above and those of the threads waiting for a task, now and from now on.
  void Stop();
  // Stops, then waits until every thread has ended.
  void Join();
  // The threads waiting for a task.
  std::size_t Waiting();

 private:
  struct Worker {
    std::condition_variable woken;  // a task for it, or Stop
    std::function<void()> task;     // set while it has one
    std::jthread thread;
  };
  using Workers = std::list<Worker>;
  void Serve(Workers::iterator self);
  void Run(const std::function<void()>& fn);
  void Reap();  // under mu_

  HTTPLog& log_;
  const std::size_t limit_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable changed_;  // a task ended, a thread ended, or Stop
  bool stopped_ = false;
  std::size_t running_ = 0;  // tasks started and not ended
  Workers workers_;
  std::vector<Workers::iterator> waiting_;  // the one waiting since the shortest time last
  std::vector<Workers::iterator> ended_;    // at their end, joined by the next wait or start
};

}  // namespace router
