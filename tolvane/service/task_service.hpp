// The agent database's "task" table; no operation of the agent reads or writes its rows yet.
#pragma once

#include <memory>

#include "repository/repository.hpp"

namespace service {

class TaskService {
 public:
  explicit TaskService(std::shared_ptr<repository::Repository> rep) : rep(std::move(rep)) {}

 private:
  std::shared_ptr<repository::Repository> rep;
};

std::shared_ptr<TaskService> NewTaskService(std::shared_ptr<repository::Repository> rep);

// The service of the agent database that InitAgent made; null before.
std::shared_ptr<TaskService> GetTaskService();
void SetTaskService(std::shared_ptr<TaskService> s);

}  // namespace service
