// The connections of the HTTP API, each served on a thread of its own, so a slow or idle client
// holds only its own thread; at most `limit` at once, so the API's clients cannot take the
// threads the rest of the agent needs.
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

class ConnectionTasks {
 public:
  ConnectionTasks(HTTPLog& log, std::size_t limit) : log_(log), limit_(limit) {}
  ~ConnectionTasks() { Join(); }
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  // Waits until fewer than the limit run; false once stopped.
  bool AwaitRoom();
  // Runs `fn` on a thread of its own. A thread that cannot start is tried again as other tasks
  // end, or after a short pause; false (and `fn` not run) once stopped first.
  bool Start(std::function<void()> fn);
  // Waits `pause`; false when stopped first.
  bool Pause(std::chrono::milliseconds pause);
  // Ends the waits above, now and from now on.
  void Stop();
  // Waits until every task has ended.
  void Join();

 private:
  using Tasks = std::list<std::jthread>;
  void Run(const std::function<void()>& fn);
  void Reap();  // under mu_

  HTTPLog& log_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;  // a task ended, or Stop
  bool stopped_ = false;
  Tasks running_;
  std::vector<Tasks::iterator> ended_;  // at their end, joined by the next wait or start
};

}  // namespace router
