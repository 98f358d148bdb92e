#include "service/task_service.hpp"

#include <atomic>

namespace service {
namespace {

std::atomic<std::shared_ptr<TaskService>> taskService;

}  // namespace

std::shared_ptr<TaskService> NewTaskService(std::shared_ptr<repository::Repository> rep) {
  return std::make_shared<TaskService>(std::move(rep));
}

std::shared_ptr<TaskService> GetTaskService() { return taskService.load(); }
void SetTaskService(std::shared_ptr<TaskService> s) { taskService.store(std::move(s)); }

}  // namespace service
