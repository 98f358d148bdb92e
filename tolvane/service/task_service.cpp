/*
 * Creates TaskService objects over a given repository and keeps one in a process-wide slot, which
 * SetTaskService fills and GetTaskService reads.
 */
#include "service/task_service.hpp"

#include "tovra/shared.hpp"

namespace service {
namespace {

tovra::SharedSlot<TaskService> taskService;

}  // namespace

std::shared_ptr<TaskService> NewTaskService(std::shared_ptr<repository::Repository> rep) {
  return std::make_shared<TaskService>(std::move(rep));
}

std::shared_ptr<TaskService> GetTaskService() { return taskService.load(); }
void SetTaskService(std::shared_ptr<TaskService> s) { taskService.store(std::move(s)); }

}  // namespace service
