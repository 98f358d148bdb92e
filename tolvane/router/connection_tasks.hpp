// The HTTP library's task queue: each connection is served on a thread of its own, so a slow or
// idle client holds only its own thread and never keeps the others waiting.
#pragma once

#include <httplib.h>

#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "router/http_log.hpp"

namespace router {

class ConnectionTasks final : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(HTTPLog& log) : log_(log) {}
  ~ConnectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  // Waits until every connection's task has ended.
  void shutdown() override;

 private:
  using Tasks = std::list<std::jthread>;
  void Run(const std::function<void()>& fn);

  HTTPLog& log_;
  std::mutex mu_;
  Tasks running_;
  std::vector<Tasks::iterator> ended_;  // at their end, joined by the next enqueue
};

}  // namespace router
